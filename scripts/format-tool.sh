# The one clang-format the style is kept with: another major version lays out the same file
# differently, so the check and the formatting would disagree between machines.
ACQ_CLANG_FORMAT=${ACQ_CLANG_FORMAT:-clang-format-14}
if ! command -v "$ACQ_CLANG_FORMAT" >/dev/null; then
  echo "$ACQ_CLANG_FORMAT is missing (Debian package clang-format-14)" >&2
  exit 2
fi

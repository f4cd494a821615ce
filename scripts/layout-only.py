"""Checks that the working tree's C and C++ sources differ from a revision (default HEAD) in layout
only: for every file that changed, the tokens (comments and whitespace left out, a backslash-newline
taken as whitespace) are the same. For a reformat with scripts/format, before it is committed.
Run as scripts/layout-only [REV], which installs Python 3 where it is missing. Exits 1, naming the
files, when a change is more than layout."""
import os
import re
import subprocess
import sys

RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\v\f\n]{0,16})\(')
WORD = re.compile(r'[A-Za-z_0-9.]+')


def tokens(text):
    text = text.replace('\\\n', ' ')
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif text.startswith('//', i):
            end = text.find('\n', i)
            i = n if end < 0 else end
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            i = n if end < 0 else end + 2
        elif RAW_STRING.match(text, i):
            match = RAW_STRING.match(text, i)
            close = ')' + match.group(1) + '"'
            end = text.find(close, match.end())
            end = n if end < 0 else end + len(close)
            out.append(text[i:end])
            i = end
        elif c in '"\'':
            end = i + 1
            while end < n and text[end] != c:
                end += 2 if text[end] == '\\' else 1
            out.append(text[i:end + 1])
            i = end + 1
        elif WORD.match(text, i):
            word = WORD.match(text, i).group(0)
            out.append(word)
            i += len(word)
        else:
            # One character at a time: "> >" and ">>" closing templates are the same tokens.
            out.append(c)
            i += 1
    return out


def main():
    revision = sys.argv[1] if len(sys.argv) > 1 else 'HEAD'
    root = subprocess.check_output(['git', 'rev-parse', '--show-toplevel'], text=True).strip()
    # The sources scripts/format lays out, as scripts/format-files lists them.
    lister = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'format-files')
    files = subprocess.check_output([lister, root], text=True).splitlines()
    changed, other = 0, []
    for name in files:
        path = os.path.join(root, name)
        if not os.path.exists(path):
            other.append(name)
            continue
        shown = subprocess.run(['git', '-C', root, 'show', f'{revision}:{name}'], capture_output=True)
        before = shown.stdout.decode(errors='replace') if shown.returncode == 0 else None
        with open(path, errors='replace') as file:
            after = file.read()
        if before == after:
            continue
        changed += 1
        if before is None or tokens(before) != tokens(after):
            other.append(name)
    print(f'{len(files)} files, {changed} changed, {len(other)} in more than layout')
    for name in other:
        print('  ' + name)
    return 1 if other else 0


if __name__ == '__main__':
    sys.exit(main())

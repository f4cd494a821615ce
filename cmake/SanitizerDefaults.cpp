// Linked into every executable of a sanitizer build: the sanitizers' default options name the
// suppression files of scripts/sanitizer-suppressions/ (reports of code that is not ours, each line
// with its reason), so that a program or a test finds them however it is started, by
// scripts/test-sanitizers or by hand. The environment's options (ASAN_OPTIONS, LSAN_OPTIONS,
// TSAN_OPTIONS) are read after these and add to them.
extern "C" {

#if defined(ACQ_LSAN_SUPPRESSIONS)
const char* __lsan_default_options() { return "suppressions=" ACQ_LSAN_SUPPRESSIONS ":print_suppressions=0"; }
#endif

#if defined(ACQ_TSAN_SUPPRESSIONS)
const char* __tsan_default_options() { return "suppressions=" ACQ_TSAN_SUPPRESSIONS; }
#endif

}  // extern "C"

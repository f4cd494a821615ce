// Linked into every executable of a sanitizer build: the sanitizers' default options name the
// suppression files of scripts/sanitizer-suppressions/ (reports of code that is not ours, each line
// with its reason), so that a program or a test finds them however it is started, by
// scripts/test-sanitizers or by hand. The environment's options (ASAN_OPTIONS, LSAN_OPTIONS,
// TSAN_OPTIONS) are read after these and add to them. Weak: a test that needs options of its own
// (allocation failures returned as null) defines the function itself.
extern "C"
{
#if defined(ACQ_LSAN_SUPPRESSIONS)
    __attribute__((weak)) const char* __lsan_default_options()
    {
        return "suppressions=" ACQ_LSAN_SUPPRESSIONS ":print_suppressions=0";
    }
#endif

#if defined(ACQ_TSAN_SUPPRESSIONS)
    __attribute__((weak)) const char* __tsan_default_options()
    {
        return "suppressions=" ACQ_TSAN_SUPPRESSIONS;
    }
#endif

}  // extern "C"

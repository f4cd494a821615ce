// A tiny shared library for the dynamic-loading tests.
extern "C" __attribute__((visibility("default"))) int SysportTestLibraryValue(void)
{
    return 4242;
}

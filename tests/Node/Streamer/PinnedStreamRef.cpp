// For test programs that load libstream_ref through a stream front-end: the plugin and the codec
// libraries under it stay mapped until the process ends, so that LeakSanitizer can name libx265
// (which leaks a few blocks of every encoder it opens) after the front-end unloaded the plugin, and
// LeakSanitizer is told about those blocks while it still reports every other leak.
#include <dlfcn.h>

#include "TestSupport.h"

namespace {

[[maybe_unused]] const bool g_streamRefPinned = [] {
    return dlopen((acqtest::OutputDir() / "libstream_ref.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}();

}  // namespace

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

// The whole-word test that decides between an OpenGL 3.0 context and the old-style one.
#include <gtest/gtest.h>

#include "configurator/GlxExtension.h"

namespace
{

// Each row passes through HasExtension with the same name. A match counts only where a space or an
// end of the string bounds the name on both sides, so a longer name that begins with it, and one
// with a letter in front, must both give false.
TEST(HasExtension, MatchesWholeNamesOnly)
{
    const char* name = "GLX_ARB_create_context";
    const struct
    {
        const char* extensions;
        bool found;
    } rows[] = {
        {"GLX_ARB_create_context", true},
        {"GLX_ARB_create_context GLX_EXT_visual_info", true},
        {"GLX_EXT_visual_info GLX_ARB_create_context", true},
        {"GLX_EXT_a GLX_ARB_create_context GLX_EXT_b", true},
        {"GLX_ARB_create_context_profile", false},
        {"GLX_ARB_create_context_profile GLX_EXT_visual_info", false},
        {"GLX_ARB_create_context_profile GLX_ARB_create_context", true},  // the search goes on
        {"XGLX_ARB_create_context", false},
        {"GLX_ARB_create_contex", false},
        {"", false},
        {nullptr, false},
    };
    // A null list must behave like an empty one.
    for (const auto& row : rows)
        EXPECT_EQ(HasExtension(row.extensions, name), row.found) << (row.extensions ? row.extensions : "(null)");
}

}  // namespace

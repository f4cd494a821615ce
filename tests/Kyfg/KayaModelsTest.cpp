// Grabber models from product IDs, and the indexed feature names.
#include <gtest/gtest.h>

#include "KYFGDefs.h"
#include "KyfgTestSupport.h"

namespace
{

using kyfgtest::Grabber;
using kyfgtest::KayaFGTest;
using kyfgtest::Logged;

using KayaModels = KayaFGTest;

// Several product IDs share a model, as 0x221 and 0x321 do. An unknown ID is logged but still
// takes its place in the detected list, so the count is 5 and the indexes match the scenario.
TEST_F(KayaModels, ProductIdsGiveTheirModelAndUnknownIdsAreLogged)
{
    struct Case
    {
        uint32_t productId;
        _FG_MODEL model;
    };
    const Case cases[] = {{0x221, FG_MODEL_221},
                          {0x321, FG_MODEL_221},
                          {0x210, FG_MODEL_210},
                          {0x250, FG_MODEL_210},
                          {0xABC, FG_MODEL_UNSUPPORTED}};
    std::string text;
    for (const Case& c : cases)
        text += Grabber(c.productId);
    // Create without Init is enough here: the models are already known once the object exists.
    KayaFG* fg = Create(text);
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->DetectedCount(), 5u);
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(fg->DetectedModel(i), cases[i].model) << "product " << std::hex << cases[i].productId;
    EXPECT_TRUE(Logged("Unknown Frame Grabber (abc)", LOG_LEVEL_ERROR));
    EXPECT_EQ(kyfgtest::LoggedCount("Unknown Frame Grabber (abc)"), 1u);
}

TEST_F(KayaModels, TablesMatchTheGrabberFamilies)
{
    struct Case
    {
        uint32_t productId;
        unsigned timers;
        unsigned lines;
        // The second entry is 3 for 0x200 and 7 for 0x210, in line with KY_TTL_3 and KY_TTL_7 in
        // the plugin test.
        unsigned pinout[4];
        bool power;
    };
    // The whole ID has to match: 0xFACED200 ends in the digits of 0x200 and yet gets the empty
    // row.
    const Case cases[] = {
        {0x12345678, 0, 0, {0, 0, 0, 0}, false}, {0xFACED200, 0, 0, {0, 0, 0, 0}, false},
        {0x200, 4, 4, {1, 3, 1, 0}, true},       {0x210, 8, 8, {5, 7, 5, 0}, true},
        {0x220, 8, 4, {1, 3, 1, 0}, false},      {0x222, 8, 4, {1, 3, 1, 0}, false},
        {0x400, 4, 4, {1, 3, 1, 0}, true},       {0x410, 8, 4, {1, 3, 1, 0}, true},
        {0x420, 8, 4, {1, 3, 1, 0}, false},      {0x421, 8, 4, {1, 3, 1, 0}, false},
        {0x999, 0, 0, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases)
    {
        const _FG_MODEL model = ModelFromProductID(c.productId);
        SCOPED_TRACE(c.productId);
        EXPECT_EQ(g_Timer_Count[model], c.timers);
        // The cast comes before the subtraction because a model without timers must give -1, and
        // unsigned 0 - 1 would wrap to a huge value.
        EXPECT_EQ(LastTimer(model), static_cast<int>(c.timers) - 1);
        EXPECT_EQ(g_GPIO_Count[model], c.lines);
        for (unsigned pin = 0; pin < 4; ++pin)
            EXPECT_EQ(g_GPIO_SyncPinout[model][pin], c.pinout[pin]);
        EXPECT_EQ(g_PoCXP_Switched[model], c.power);
    }
}

// Uses plain TEST, as these functions need neither a scenario nor a grabber.
TEST(KayaVocabulary, IndexedNamesStopAtTheirLastIndex)
{
    struct Case
    {
        const char* (*name)(unsigned);
        const char* first;
        const char* last;
        // Number of valid indexes, so count - 1 is the last name and count is the first index out
        // of range. For KY_TIMER_SELECTOR, 7 gives "Timer7" and 8 gives an empty string.
        unsigned count;
    };
    const Case cases[] = {
        {KY_TIMER_SELECTOR, "Timer0", "Timer7", 8},
        {KY_TRIGGER_TIMER_ACTIVE, "KY_TIMER_ACTIVE_0", "KY_TIMER_ACTIVE_7", 8},
        {KY_GPIO_TTL, "KY_TTL_0", "KY_TTL_7", 8},
        {KY_GPIO_LVTTL, "KY_LVTTL_0", "KY_LVTTL_7", 8},
        {KY_GPIO_OPTO_IN, "KY_OPTO_IN_0", "KY_OPTO_IN_7", 8},
        {KY_GPIO_OPTO_OUT, "KY_OPTO_OUT_0", "KY_OPTO_OUT_7", 8},
        {KY_GPIO_USER_OUT, "KY_USER_OUT_0", "KY_USER_OUT_7", 8},
        {KY_CXP_POWER, "PoCXP0", "PoCXP7", 8},
        {KY_CXP_POWER_LINK_SELECTOR_LINK, "Link0", "Link7", 8},
        {KY_GPIO_LVDS_IN, "KY_LVDS_IN_0", "KY_LVDS_IN_7", 8},
        {KY_GPIO_LVDS_OUT, "KY_LVDS_OUT_0", "KY_LVDS_OUT_7", 8},
        {KY_GPIO_ENCODER, "KY_ENCODER_OUT_0", "KY_ENCODER_OUT_7", 8},
        {KY_IMAGE_CTRL_CTM_PARAM, "ColorTransformationRR", "ColorTransformationB0", 12},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(c.name(0), c.first);
        EXPECT_STREQ(c.name(c.count - 1), c.last);
        // Out of range, also an index of -1 passed as unsigned: an empty name, never a stray pointer.
        EXPECT_STREQ(c.name(c.count), "");
        EXPECT_STREQ(c.name(static_cast<unsigned>(-1)), "");
    }
    // The names run row by row with four columns, so the index is row * 4 + column: 5 is "GG" and
    // 11 is "B0".
    const char* matrix[] = {"RR", "RG", "RB", "R0", "GR", "GG", "GB", "G0", "BR", "BG", "BB", "B0"};
    for (unsigned i = 0; i < 12; ++i)
        EXPECT_EQ(std::string(KY_IMAGE_CTRL_CTM_PARAM(i)), std::string("ColorTransformation") + matrix[i]);
}

// Unlike the indexed names, an unsupported bit depth gives the text "Unknown" and not an empty
// string.
TEST(KayaVocabulary, RgbPixelFormatByBits)
{
    const std::pair<unsigned, const char*> cases[] = {{8, "RGB8"},   {10, "RGB10"},  {12, "RGB12"},  {14, "RGB14"},
                                                      {16, "RGB16"}, {9, "Unknown"}, {0, "Unknown"}, {24, "Unknown"}};
    for (const auto& [bits, name] : cases)
        EXPECT_STREQ(KY_IMAGE_CTRL_PIXEL_FORMAT_RGB(bits), name) << bits;
}

}  // namespace

/*
 * Answers an index or a bit depth with the matching feature or signal name, taken from constant
 * tables. The indexed functions each pass their own table to one bounds-checked lookup, so they
 * differ only in the table; the RGB pixel format goes through a switch instead, since bit depths
 * are not consecutive. The returned pointers refer to string literals, which stay valid for the
 * whole run and must not be freed.
 */
#include "KYFGDefs.h"

#include <cstddef>

namespace
{

// The bound N is deduced from the table passed in, so it cannot disagree with the table's real
// size. The index is unsigned: a caller's -1 arrives as a very large number and gets the empty
// string like any other index out of range.
template <size_t N>
const char* NameAt(const char* const (&names)[N], unsigned index)
{
    return index < N ? names[index] : "";
}

// The position in the list is the index, so the order must stay. With the size fixed by the
// constant, too many names do not compile, but too few leave null pointers at the end, which
// NameAt would hand out as names. The same holds for the tables below.
constexpr const char* kTimerSelector[KY_INDEXED_NAME_COUNT] = {"Timer0", "Timer1", "Timer2", "Timer3",
                                                               "Timer4", "Timer5", "Timer6", "Timer7"};
constexpr const char* kTimerActive[KY_INDEXED_NAME_COUNT] = {
    "KY_TIMER_ACTIVE_0", "KY_TIMER_ACTIVE_1", "KY_TIMER_ACTIVE_2", "KY_TIMER_ACTIVE_3",
    "KY_TIMER_ACTIVE_4", "KY_TIMER_ACTIVE_5", "KY_TIMER_ACTIVE_6", "KY_TIMER_ACTIVE_7"};
constexpr const char* kTtl[KY_INDEXED_NAME_COUNT] = {"KY_TTL_0", "KY_TTL_1", "KY_TTL_2", "KY_TTL_3",
                                                     "KY_TTL_4", "KY_TTL_5", "KY_TTL_6", "KY_TTL_7"};
constexpr const char* kLvttl[KY_INDEXED_NAME_COUNT] = {"KY_LVTTL_0", "KY_LVTTL_1", "KY_LVTTL_2", "KY_LVTTL_3",
                                                       "KY_LVTTL_4", "KY_LVTTL_5", "KY_LVTTL_6", "KY_LVTTL_7"};
constexpr const char* kOptoIn[KY_INDEXED_NAME_COUNT] = {"KY_OPTO_IN_0", "KY_OPTO_IN_1", "KY_OPTO_IN_2", "KY_OPTO_IN_3",
                                                        "KY_OPTO_IN_4", "KY_OPTO_IN_5", "KY_OPTO_IN_6", "KY_OPTO_IN_7"};
constexpr const char* kOptoOut[KY_INDEXED_NAME_COUNT] = {"KY_OPTO_OUT_0", "KY_OPTO_OUT_1", "KY_OPTO_OUT_2",
                                                         "KY_OPTO_OUT_3", "KY_OPTO_OUT_4", "KY_OPTO_OUT_5",
                                                         "KY_OPTO_OUT_6", "KY_OPTO_OUT_7"};
constexpr const char* kUserOut[KY_INDEXED_NAME_COUNT] = {"KY_USER_OUT_0", "KY_USER_OUT_1", "KY_USER_OUT_2",
                                                         "KY_USER_OUT_3", "KY_USER_OUT_4", "KY_USER_OUT_5",
                                                         "KY_USER_OUT_6", "KY_USER_OUT_7"};
constexpr const char* kCxpPower[KY_INDEXED_NAME_COUNT] = {"PoCXP0", "PoCXP1", "PoCXP2", "PoCXP3",
                                                          "PoCXP4", "PoCXP5", "PoCXP6", "PoCXP7"};
constexpr const char* kLinkSelector[KY_INDEXED_NAME_COUNT] = {"Link0", "Link1", "Link2", "Link3",
                                                              "Link4", "Link5", "Link6", "Link7"};
constexpr const char* kLvdsIn[KY_INDEXED_NAME_COUNT] = {"KY_LVDS_IN_0", "KY_LVDS_IN_1", "KY_LVDS_IN_2", "KY_LVDS_IN_3",
                                                        "KY_LVDS_IN_4", "KY_LVDS_IN_5", "KY_LVDS_IN_6", "KY_LVDS_IN_7"};
constexpr const char* kLvdsOut[KY_INDEXED_NAME_COUNT] = {"KY_LVDS_OUT_0", "KY_LVDS_OUT_1", "KY_LVDS_OUT_2",
                                                         "KY_LVDS_OUT_3", "KY_LVDS_OUT_4", "KY_LVDS_OUT_5",
                                                         "KY_LVDS_OUT_6", "KY_LVDS_OUT_7"};
constexpr const char* kEncoder[KY_INDEXED_NAME_COUNT] = {"KY_ENCODER_OUT_0", "KY_ENCODER_OUT_1", "KY_ENCODER_OUT_2",
                                                         "KY_ENCODER_OUT_3", "KY_ENCODER_OUT_4", "KY_ENCODER_OUT_5",
                                                         "KY_ENCODER_OUT_6", "KY_ENCODER_OUT_7"};
// Four names per row, so the index is row * 4 + column: row 1 (G) and column 2 (B) give 6,
// "ColorTransformationGB".
constexpr const char* kColorTransformation[KY_CTM_ENTRY_COUNT] = {
    "ColorTransformationRR", "ColorTransformationRG", "ColorTransformationRB", "ColorTransformationR0",
    "ColorTransformationGR", "ColorTransformationGG", "ColorTransformationGB", "ColorTransformationG0",
    "ColorTransformationBR", "ColorTransformationBG", "ColorTransformationBB", "ColorTransformationB0"};

}  // namespace

// Index 7 gives "Timer7", while 8 already gives the empty string.
const char* KY_TIMER_SELECTOR(unsigned index)
{
    return NameAt(kTimerSelector, index);
}

// Takes the same timer number as KY_TIMER_SELECTOR: timer 3 is selected as "Timer3" and its signal
// is "KY_TIMER_ACTIVE_3".
const char* KY_TRIGGER_TIMER_ACTIVE(unsigned index)
{
    return NameAt(kTimerActive, index);
}

const char* KY_GPIO_TTL(unsigned index)
{
    return NameAt(kTtl, index);
}

const char* KY_GPIO_LVTTL(unsigned index)
{
    return NameAt(kLvttl, index);
}

const char* KY_GPIO_OPTO_IN(unsigned index)
{
    return NameAt(kOptoIn, index);
}

const char* KY_GPIO_OPTO_OUT(unsigned index)
{
    return NameAt(kOptoOut, index);
}

const char* KY_GPIO_USER_OUT(unsigned index)
{
    return NameAt(kUserOut, index);
}

const char* KY_CXP_POWER(unsigned index)
{
    return NameAt(kCxpPower, index);
}

const char* KY_CXP_POWER_LINK_SELECTOR_LINK(unsigned index)
{
    return NameAt(kLinkSelector, index);
}

const char* KY_GPIO_LVDS_IN(unsigned index)
{
    return NameAt(kLvdsIn, index);
}

const char* KY_GPIO_LVDS_OUT(unsigned index)
{
    return NameAt(kLvdsOut, index);
}

const char* KY_GPIO_ENCODER(unsigned index)
{
    return NameAt(kEncoder, index);
}

// Accepts 0 to 11, as its table has twelve entries; 11 gives "ColorTransformationB0".
const char* KY_IMAGE_CTRL_CTM_PARAM(unsigned index)
{
    return NameAt(kColorTransformation, index);
}

// Takes the bit count itself, not an index: 12 gives "RGB12". A depth outside the list, such as 9,
// gives "Unknown" and not the empty string of the indexed functions, so a caller testing for an
// empty name would miss it.
const char* KY_IMAGE_CTRL_PIXEL_FORMAT_RGB(unsigned bits)
{
    switch (bits)
    {
    case 8: return "RGB8";
    case 10: return "RGB10";
    case 12: return "RGB12";
    case 14: return "RGB14";
    case 16: return "RGB16";
    default: return "Unknown";
    }
}

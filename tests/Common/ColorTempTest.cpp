// White-balance gains from a colour temperature.
#include <gtest/gtest.h>

#include <cmath>

#include "Common/ColorTemp.h"

namespace
{

// Checks the red, green and blue gains that CalcWBCoefficients writes for a temperature in kelvin,
// and the xyz_to_rgb conversion on the Rec. 709 white point. Temperatures from 1000 to 100000 are
// computed; the values just outside, 999 and 100001, give three gains of 1.
TEST(CommonColorTemp, GainsMatchTheReferenceTemperatures)
{
    struct Case
    {
        unsigned kelvin;
        float red, green, blue;
    };
    const Case cases[] = {
        {6500, 1.000f, 1.062f, 1.008f}, {3000, 1.000f, 2.099f, 6.510f}, {10000, 1.640f, 1.439f, 1.000f},
        {999, 1.0f, 1.0f, 1.0f},        {100001, 1.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases)
    {
        float gains[3] = {0, 0, 0};
        CalcWBCoefficients(c.kelvin, gains);
        EXPECT_NEAR(gains[0], c.red, 0.003f * c.red) << c.kelvin << " K";
        EXPECT_NEAR(gains[1], c.green, 0.003f * c.green) << c.kelvin << " K";
        EXPECT_NEAR(gains[2], c.blue, 0.003f * c.blue) << c.kelvin << " K";
    }
}

TEST(CommonColorTemp, StrongestChannelGetsGainOne)
{
    for (unsigned kelvin : {1000u, 2000u, 4000u, 5500u, 8000u, 20000u, 100000u})
    {
        float gains[3];
        CalcWBCoefficients(kelvin, gains);
        float smallest = std::fmin(gains[0], std::fmin(gains[1], gains[2]));
        // Gains only raise the weaker channels up to the strongest, which stays at 1.
        EXPECT_FLOAT_EQ(smallest, 1.0f) << kelvin << " K";
        // fmin skips a NaN operand, so the minimum alone would hide one.
        for (float gain : gains)
            EXPECT_FALSE(std::isnan(gain)) << kelvin << " K";
    }
}

TEST(CommonColorTemp, BlueHasNoResponseAtVeryLowTemperatures)
{
    float gains[3];
    CalcWBCoefficients(1500, gains);
    EXPECT_FLOAT_EQ(gains[0], 1.0f);
    // A channel without response gets an infinite gain rather than a capped one, so callers must
    // be ready for it.
    EXPECT_TRUE(std::isinf(gains[2]));
}

TEST(CommonColorTemp, WhitePointMapsToEqualChannels)
{
    double r, g, b;
    const double x = Rec709system.xWhite, y = Rec709system.yWhite;
    xyz_to_rgb(&Rec709system, x, y, 1.0 - x - y, &r, &g, &b);
    EXPECT_NEAR(r / g, 1.0, 1e-12);
    EXPECT_NEAR(b / g, 1.0, 1e-12);
}

}  // namespace

// Seeded random settings and reads on several feature-table cameras: whatever the client sends, the
// camera-control object answers with a result, throws nothing and never changes the vector's shape.
// Run under -DACQ_ASAN=ON to have AddressSanitizer and UndefinedBehaviorSanitizer judge it.
#include <cmath>
#include <limits>
#include <random>

#include "CameraFixture.h"

namespace
{

using camtest::CameraFixture;
using camtest::HarnessLog;
using camtest::MonoTable;
using camtest::StartOptions;

// One draw picks among five sources with equal odds: special doubles, boundary integers, numbers
// near the record IDs, ordinary doubles and raw 64-bit patterns. Validity is not considered, so
// range checks and conversions meet values on both sides of their limits.
LongDouble RandomValue(std::mt19937_64& random, unsigned records)
{
    static const double kDoubles[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      1.0e300,
                                      -1.0e300,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::max()};
    // UINT32_MAX stays 4294967295 here because the elements are 64 bits wide; it lies above
    // INT32_MAX, so it exercises any narrowing to 32 bits.
    static const int64_t kInts[] = {0,    1,         -1,        2,         16,        1000,
                                    1008, INT64_MAX, INT64_MIN, INT32_MAX, INT32_MIN, UINT32_MAX};
    switch (random() % 5)
    {
    case 0: return LongDouble(kDoubles[random() % std::size(kDoubles)]);
    case 1: return LongDouble::FromInt64(kInts[random() % std::size(kInts)]);
    case 2: return LongDouble::FromInt64(static_cast<int64_t>(random() % (records + 4)));  // mostly record IDs
    case 3: return LongDouble(std::uniform_real_distribution<double>(-1.0e6, 1.0e6)(random));
    default: return LongDouble::FromInt64(static_cast<int64_t>(random()));
    }
}

// Nine draws in ten give an index inside the vector; the tenth keeps the low 32 bits of a raw
// draw, which is nearly always out of range. `records` is the divisor and must not be 0.
unsigned RandomId(std::mt19937_64& random, unsigned records)
{
    return random() % 10 == 0 ? static_cast<unsigned>(random()) : static_cast<unsigned>(random() % records);
}

TEST(GenericRandomSettings, AnySettingGetsAnAnswer)
{
    struct Camera
    {
        std::string table;
        StartOptions options;
    };
    StartOptions triggered;
    triggered.capability = TRIGGER_ALL;
    triggered.offeredTriggers = TRIGGER_ALL;
    StartOptions coaxpress;
    coaxpress.interfaceType = CAMERA_INTERFACE_CXP;
    const std::string gain =
        "enum GainSelector category=AnalogControl entries=\"AnalogAll=0,AnalogRed=1,AnalogBlue=2\"\n";
    const std::string ratio = "enum BalanceRatioSelector category=AnalogControl entries=\"Red=0,Green=1,Blue=2\"\n"
                              "float BalanceRatio category=AnalogControl value=1 min=0.5 max=4\n";
    const std::string link = "enum CxpLinkConfiguration value=Four entries=\"Four=0x40048,One=0x10028\"\n";
    const Camera cameras[] = {
        {MonoTable("coupling bandwidth=400000000\n"), {}},
        {MonoTable(gain, "BayerRG8=0x01080009,BayerRG12=0x01100011,RGB8=0x02180014,Mono10p=0x010A0046"), {}},
        {MonoTable(ratio), triggered},
        {MonoTable(link), coaxpress},
    };
    // One generator with a fixed seed serves the cameras in turn, so a failure repeats with the
    // same standard library. An extra draw or camera shifts what the later ones receive.
    std::mt19937_64 random(20240611);
    for (size_t c = 0; c < std::size(cameras); ++c)
    {
        SCOPED_TRACE(c);
        CameraFixture f;
        ASSERT_TRUE(f.Start(cameras[c].table, cameras[c].options)) << HarnessLog::Dump();
        // Taken after Start, because generation adds records of its own; the IDs drawn below are
        // indexes into the finished vector.
        const size_t size = f.Parameters().size();
        const unsigned records = static_cast<unsigned>(size);
        for (unsigned round = 0; round < 4000; ++round)
        {
            // Zero to three settings. With none, the call below gets a count of 0 and a pointer
            // that must not be read.
            std::vector<DEVICE_PARAMETER__SETTING> settings(random() % 4);
            for (DEVICE_PARAMETER__SETTING& setting : settings)
                setting = DEVICE_PARAMETER__SETTING{RandomId(random, records), RandomValue(random, records)};
            // Pairs are sent as pairs now and then, so that the paired paths run too.
            if (settings.size() >= 2 && random() % 2)
            {
                static const unsigned kPairs[][2] = {{SEMANTIC_WIDTH, SEMANTIC_HEIGHT},
                                                     {SEMANTIC_FRAME_RATE, SEMANTIC_EXPOSURE},
                                                     {SEMANTIC_PIXEL_FORMAT, SEMANTIC_COMPONENT_SIZE}};
                const auto& pair = kPairs[random() % 3];
                // Only the IDs are replaced, so the pair keeps its arbitrary values and a third
                // setting stays wholly random. A semantic the camera lacks comes back as
                // INVALID_PARAMETER_ID and is sent too.
                settings[0].id = f.SemanticId(pair[0]);
                settings[1].id = f.SemanticId(pair[1]);
            }
            // The result is ignored on purpose of the test: refusing a setting is as good an
            // answer as applying it.
            EXPECT_NO_THROW(f.Camera()->SetDeviceParameters(settings.data(), static_cast<unsigned>(settings.size())));
            DEVICE_PARAMETER__SETTING read{RandomId(random, records), RandomValue(random, records)};
            EXPECT_NO_THROW(f.Camera()->GetDeviceParameter(&read));
            std::vector<unsigned> ids{RandomId(random, records)};
            bool report = false;
            EXPECT_NO_THROW(f.Camera()->ParamUpdateCallback(&ids, &report));
            EXPECT_NO_THROW(f.Camera()->GetMaxDataRate());
            // Fatal, because later rounds would draw IDs from a stale `records` once the size had
            // changed.
            ASSERT_EQ(f.Parameters().size(), size);
        }
    }
}

}  // namespace

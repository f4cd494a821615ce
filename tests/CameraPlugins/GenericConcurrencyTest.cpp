// Node threads read record values while the capture plugin's update path rewrites them: every value
// cell is read and written whole (run under -DACQ_TSAN=ON to have ThreadSanitizer judge it).
#include "CameraFixture.h"

namespace
{

using camtest::CameraFixture;
using camtest::HarnessLog;
using camtest::MonoTable;

TEST(GenericConcurrency, RecordValuesCanBeReadWhileSettingsAreApplied)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable("coupling bandwidth=500000000\n"))) << HarnessLog::Dump();
    camtest::RecordReader reader(f.Parameters());

    const unsigned width = f.SemanticId(SEMANTIC_WIDTH), height = f.SemanticId(SEMANTIC_HEIGHT);
    const unsigned rate = f.SemanticId(SEMANTIC_FRAME_RATE), exposure = f.SemanticId(SEMANTIC_EXPOSURE);
    for (int round = 0; round < 300; ++round)
    {
        std::vector<DEVICE_PARAMETER__SETTING> size{{width, LongDouble::FromInt64(256 + 16 * (round % 100))},
                                                    {height, LongDouble::FromInt64(256 + 2 * (round % 500))}};
        EXPECT_TRUE(f.Set(size));
        std::vector<DEVICE_PARAMETER__SETTING> timing{{rate, LongDouble(10.0 + round % 90)},
                                                      {exposure, LongDouble(1000.0)}};
        EXPECT_TRUE(f.Set(timing));
    }
    reader.Stop();
    EXPECT_EQ(f.Record("Width").value.AsInt64(), 256 + 16 * 99);
}

}  // namespace

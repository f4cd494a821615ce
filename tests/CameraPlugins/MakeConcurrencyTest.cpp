// The make plugins rewrite record values on the control thread and in the update path (frame-rate
// limits, the current preset, exposure in doubles) while node threads read them: every cell is read and
// written whole (run under -DACQ_TSAN=ON to have ThreadSanitizer judge it).
#include <functional>

#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

// Four make plugins each run 200 rounds of settings that rewrite record values, while a
// RecordReader works on the same parameter vector. The rounds vary sizes, presets, rates and
// exposures so that the values keep changing. There is hardly any check on the results, since the
// point is the overlap of reads and writes; a run without ThreadSanitizer mainly shows that the
// steps finish.
TEST(MakeConcurrency, RecordValuesCanBeReadWhileMakeStepsRun)
{
    struct Row
    {
        const char* plugin;
        const char* fixture;
        uint32_t link;
        // One round of work for the make; the round number varies the values so that successive
        // writes differ.
        std::function<void(CameraFixture&, int)> round;
    };
    // Rate and exposure go together because a rate alone can be refused. The result is ignored, so
    // a rejected rate does not fail the test.
    auto frameRate = [](CameraFixture& f, double fps) {
        std::vector<DEVICE_PARAMETER__SETTING> timing{FloatSetting(f.SemanticId(SEMANTIC_FRAME_RATE), fps),
                                                      FloatSetting(f.SemanticId(SEMANTIC_EXPOSURE), 1000.7)};
        f.Set(timing);
    };
    const Row rows[] = {
        {"camctl_basler", "basler", CAMERA_INTERFACE_U3V,
         [&](CameraFixture& f, int round) {
             std::vector<DEVICE_PARAMETER__SETTING> size{IntSetting(f.Id("Width"), round % 2 ? 960 : 1920),
                                                         IntSetting(f.Id("Height"), 1200)};
             EXPECT_TRUE(f.Set(size));
             frameRate(f, 20 + round % 60);
             LongDouble value;
             f.Get(f.Id("AcquisitionFrameRate"), &value);
         }},
        {"camctl_cis", "cis", CAMERA_INTERFACE_CXP,
         [&](CameraFixture& f, int round) {
             const unsigned resolution = f.Id("_Resolution_");
             // The preset entries directly follow their parent record, so the IDs run from
             // resolution + 1 to resolution + 8 and then repeat.
             std::vector<DEVICE_PARAMETER__SETTING> preset{IntSetting(resolution, resolution + 1 + round % 8)};
             EXPECT_TRUE(f.Set(preset));
             frameRate(f, 50 + round % 700);
         }},
        {"camctl_isvi", "isvi", CAMERA_INTERFACE_CXP,
         [&](CameraFixture& f, int round) {
             frameRate(f, 20 + round % 200);
             f.Table().SetInt("ExposureTime", 100 + round);
         }},
        {"camctl_optronis", "optronis", CAMERA_INTERFACE_CXP,
         [&](CameraFixture& f, int round) {
             f.Table().SetFloatValueAndMax("AcquisitionFrameRate", 100 + round, 2000);
             frameRate(f, 100 + round % 1000);
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.plugin);
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable(row.fixture), MakeOptions(row.plugin, SYNC_NONE, row.link)))
            << HarnessLog::Dump();
        // Declared after the fixture, so it is destroyed first and does not outlive the records it
        // reads, even on an early exit.
        RecordReader reader(f.Parameters());
        for (int round = 0; round < 200; ++round)
            row.round(f, round);
        reader.Stop();
    }
}

}  // namespace

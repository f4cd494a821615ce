// The node's check of a GenTL producer in a process of its own: the plugin's loader's verdict when the
// producer's load comes back, and what became of the check when it does not (it hangs, ends the
// process or aborts), with no process of the check left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "Common/GenTLProducer.h"
#include "ConfigTestSupport.h"
#include "Node/Config/ProducerCheck.h"

namespace
{

namespace fs = std::filesystem;

TEST(ProducerCheck, GivesTheLoadersVerdictOrWhatTheProducerDidToTheCheck)
{
    acqtest::TempDir producers("acq-producers");
    for (const char* name : {"libsimgentl.cti", "libsimgentl_incomplete.cti", "libsimgentl_hangs.cti",
                             "libsimgentl_exits.cti", "libsimgentl_aborts.cti"})
        fs::copy_file(acqtest::OutputDir() / name, producers.path() / name);
    acqtest::WriteFile(producers.path() / "empty.cti", "");
    configtest::EnvSetting path("GENICAM_GENTL64_PATH", producers.str().c_str());
    configtest::EnvSetting sdk("BGAPI2_SDK_PATH", nullptr);
    configtest::EnvSetting other("Path", nullptr);

    const struct
    {
        const char* producer;
        uint32_t options;
        PRODUCER_CHECK outcome;
        const char* reason;  // in "Failed to load '<producer>' (<reason>)"
    } cases[] = {
        {"libsimgentl.cti", 0, PRODUCER_CHECK__LOADS, ""},
        {"libsimgentl.cti", GTL_OPTION_NO_FLUSH_QUEUE, PRODUCER_CHECK__LOADS, ""},
        {"libsimgentl_incomplete.cti", 0, PRODUCER_CHECK__REFUSED, "no entry point GCGetPortURLInfo"},
        {"empty.cti", 0, PRODUCER_CHECK__REFUSED, "not a loadable library"},
        {"nothere.cti", 0, PRODUCER_CHECK__REFUSED, "not found in the producer directories"},
        {"libsimgentl_exits.cti", 0, PRODUCER_CHECK__FAILED, "ended the check with exit code 3"},
        {"libsimgentl_aborts.cti", 0, PRODUCER_CHECK__FAILED, "ended the check with signal 6"},
        {"libsimgentl_hangs.cti", 0, PRODUCER_CHECK__FAILED, "did not load within 10 s"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.producer);
        std::string failure;
        EXPECT_EQ(ProducerCheck(c.producer, c.options, &failure), c.outcome);
        EXPECT_EQ(failure, c.outcome == PRODUCER_CHECK__LOADS
                               ? std::string()
                               : "Failed to load '" + std::string(c.producer) + "' (" + c.reason + ")");
        // Each check has ended and was reaped.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace

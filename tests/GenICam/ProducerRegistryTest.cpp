// Producers shared between plugin objects: one load and one open per producer path, interface lists
// per transport-layer type with their own users, the "Mixed" fallback, the 16-interface limit, optional
// and required entry points, the producer-path rule, and the order in which the last user closes
// interfaces, transport layer and library.
#include <gtest/gtest.h>

#include <filesystem>

#include "Common/GenTLProducer.h"
#include "GenICamHarness.h"
#include "GenTLTestSupport.h"

namespace
{

using gentltest::Grabber;
using gentltest::GrabberSetup;
using gentltest::HarnessLog;
using gentltest::Scenario;

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override { HarnessLog::Clear(); }

    // Unrelated to gtest's SetUp above, from which it differs only in case: it fills in the
    // producer path and the interface type and leaves the other settings at their defaults.
    static GrabberSetup Setup(const std::string& cti, const std::string& kind)
    {
        GrabberSetup setup;
        setup.cti = cti;
        setup.interfaceKind = kind;
        return setup;
    }
};

// Positions of the calls in the log, in the order given; each must come after the one before.
void ExpectInOrder(const std::vector<std::string>& calls, const std::vector<std::string>& prefixes)
{
    // The search resumes one past each hit, so a prefix listed twice needs two calls, while
    // unrelated calls may lie in between. A failed ASSERT_NE leaves only this helper; the calling
    // test goes on.
    size_t from = 0;
    for (const std::string& prefix : prefixes)
    {
        const size_t at = gentltest::FindCall(calls, prefix, from);
        ASSERT_NE(at, std::string::npos) << "'" << prefix << "' missing or out of order";
        from = at + 1;
    }
}

TEST_F(RegistryTest, OnePathTwiceLoadsAndOpensOnceAndTheLastUserClosesInOrder)
{
    // GEV1 reports its type in lower case and must still be opened for "GEV"; U3V0 must be left
    // alone.
    Scenario scenario("interface GEV0 tltype=GEV\ninterface GEV1 tltype=gev\ninterface U3V0 tltype=U3V\n");
    Grabber first(Setup("libsimgentl.cti", "GEV")), second(Setup("libsimgentl.cti", "GEV"));
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(first->Init());
    ASSERT_TRUE(second.Create());
    ASSERT_TRUE(second->Init());
    EXPECT_EQ(HarnessLog::Count("Loading 'libsimgentl.cti'"), 1u);
    EXPECT_EQ(scenario.Count("GCInitLib"), 1u);
    EXPECT_EQ(scenario.Count("TLOpen ->"), 1u);
    EXPECT_EQ(scenario.Count("TLUpdateInterfaceList"), 1u);
    EXPECT_EQ(scenario.Calls("TLOpenInterface"),
              (std::vector<std::string>{"TLOpenInterface TL GEV0 -> 0", "TLOpenInterface TL GEV1 -> 0"}))
        << "types compare without case";

    // The second object still uses both the interface list and the producer, so the first one's
    // end must close neither.
    first.Destroy();
    EXPECT_EQ(scenario.Count("IFClose"), 0u);
    EXPECT_EQ(scenario.Count("TLClose"), 0u);
    second.Destroy();
    const auto calls = scenario.Calls();
    // Teardown runs from the inside out: interfaces, transport layer, library. GenTL handles
    // belong to the level above, so closing a parent first would leave the later calls with dead
    // handles.
    ExpectInOrder(
        calls, gentltest::WithUnload({"IFClose GEV0 -> 0", "IFClose GEV1 -> 0", "TLClose TL -> 0", "GCCloseLib -> 0"}));
    // Where libraries stay loaded there is no "unload" entry to look for.
    if (!OS_LibrariesStayLoaded())
    {
        EXPECT_EQ(calls.back(), "unload") << "the library is released last";
    }
}

TEST_F(RegistryTest, TwoTypesOnOneProducerKeepTheirOwnLists)
{
    Scenario scenario("interface GEV0 tltype=GEV\ninterface U3V0 tltype=U3V\n");
    Grabber gev(Setup("libsimgentl.cti", "GEV")), u3v(Setup("libsimgentl.cti", "U3V"));
    ASSERT_TRUE(gev.Create() && gev->Init());
    ASSERT_TRUE(u3v.Create() && u3v->Init());
    EXPECT_EQ(scenario.Count("GCInitLib"), 1u);
    EXPECT_EQ(scenario.Calls("TLOpenInterface"),
              (std::vector<std::string>{"TLOpenInterface TL GEV0 -> 0", "TLOpenInterface TL U3V0 -> 0"}));
    // The interface list has its own users, apart from those of the producer: with its only GEV
    // user gone GEV0 closes, while the U3V object keeps the transport layer open.
    gev.Destroy();
    EXPECT_EQ(scenario.Calls("IFClose"), (std::vector<std::string>{"IFClose GEV0 -> 0"}));
    EXPECT_EQ(scenario.Count("TLClose"), 0u);
    u3v.Destroy();
    // The call log still holds the GEV0 close from the first Destroy, which is why it leads the
    // expected order.
    ExpectInOrder(scenario.Calls(), {"IFClose GEV0", "IFClose U3V0 -> 0", "TLClose TL -> 0", "GCCloseLib -> 0"});
}

TEST_F(RegistryTest, MixedInterfacesServeATypeTheProducerLacks)
{
    // Neither GEV nor CXP is offered, so both objects have to fall back to the same two
    // interfaces.
    Scenario scenario("interface MIX0 tltype=Mixed\ninterface MIX1 tltype=Mixed\n");
    Grabber gev(Setup("libsimgentl.cti", "GEV")), cxp(Setup("libsimgentl.cti", "CXP"));
    ASSERT_TRUE(gev.Create() && gev->Init());
    ASSERT_TRUE(cxp.Create() && cxp->Init());
    // Two opens are MIX0 and MIX1 once each; a list per requested type would give four.
    EXPECT_EQ(scenario.Count("TLOpenInterface"), 2u) << "both objects share the \"Mixed\" list";
    EXPECT_EQ(scenario.Count("TLUpdateInterfaceList"), 2u);
    EXPECT_FALSE(HarnessLog::Contains("interface found"));
    gev.Destroy();
    EXPECT_EQ(scenario.Count("IFClose"), 0u) << "the first object released the \"Mixed\" list, not a \"GEV\" one";
    cxp.Destroy();
    EXPECT_EQ(scenario.Count("IFClose"), 2u);
}

TEST_F(RegistryTest, NoInterfaceOfTheTypeFailsInitButKeepsTheProducerOpen)
{
    Scenario scenario("interface GEV0 tltype=GEV\n");
    Grabber gev(Setup("libsimgentl.cti", "GEV")), u3v(Setup("libsimgentl.cti", "U3V"));
    ASSERT_TRUE(gev.Create() && gev->Init());
    ASSERT_TRUE(u3v.Create());
    // Only Init fails. The object made by Create still counts as a user of the producer, and
    // destroying it has to give back that one use without closing the producer under the GEV
    // object.
    EXPECT_FALSE(u3v->Init());
    EXPECT_EQ(HarnessLog::Count("No U3V interface found", LOG_LEVEL_ERROR), 1u);
    u3v.Destroy();
    EXPECT_EQ(scenario.Count("TLClose"), 0u);
    gev.Destroy();
    EXPECT_EQ(scenario.Count("TLClose"), 1u);
}

TEST_F(RegistryTest, SeventeenInterfacesGiveSixteen)
{
    std::string body;
    // The names run from GEV0 to GEV16, so index 16 is the seventeenth interface, the one beyond
    // the limit.
    for (int i = 0; i < 17; ++i)
        body += "interface GEV" + std::to_string(i) + " tltype=GEV\n";
    Scenario scenario(body);
    Grabber gev(Setup("libsimgentl.cti", "GEV"));
    ASSERT_TRUE(gev.Create() && gev->Init());
    EXPECT_EQ(scenario.Count("TLOpenInterface"), 16u);
    EXPECT_EQ(scenario.Count("TLOpenInterface TL GEV16"), 0u) << "the first 16 in the producer's order";
    EXPECT_TRUE(HarnessLog::Contains("GTL 15: InterfaceType = GEV15", LOG_LEVEL_INFO));
    EXPECT_FALSE(HarnessLog::Contains("GTL 16:"));
    gev.Destroy();
    // As many closes as opens: the interface that was left out must not be closed either.
    EXPECT_EQ(scenario.Count("IFClose"), 16u);
}

TEST_F(RegistryTest, ProducerInformationIsLoggedWhenAnswered)
{
    Scenario scenario("producer vendor=\"Sim Vendor\" model=\"Sim Model\" tltype=GEV\ninterface GEV0 tltype=GEV\n");
    {
        // The inner scope ends the object, and with it the producer's last use. Without that the
        // second half would share the producer already open and log no information lines of its
        // own.
        Grabber gev(Setup("libsimgentl.cti", "GEV"));
        ASSERT_TRUE(gev.Create());
    }
    EXPECT_EQ(gentltest::LogLines(),
              (std::vector<std::string>{"[2147483647] Loading 'libsimgentl.cti'", "[2147483647] GTL Vendor: Sim Vendor",
                                        "[2147483647] GTL Model: Sim Model", "[2147483647] GTL Info: GEV"}));
    HarnessLog::Clear();
    // The scenario is rewritten between the two loads. Information that cannot be had is logged as
    // "Unknown" and does not make Create fail.
    scenario.Write("producer fail=GCGetInfo\ninterface GEV0 tltype=GEV\n");
    {
        Grabber gev(Setup("libsimgentl.cti", "GEV"));
        ASSERT_TRUE(gev.Create());
    }
    EXPECT_EQ(HarnessLog::Count("GTL Vendor: Unknown", LOG_LEVEL_ALWAYS), 1u);
    EXPECT_EQ(HarnessLog::Count("GTL Model: Unknown", LOG_LEVEL_ALWAYS), 1u);
    EXPECT_EQ(HarnessLog::Count("GTL Info: Unknown", LOG_LEVEL_ALWAYS), 1u);
}

TEST_F(RegistryTest, OptionalEntryPointsMayBeMissingRequiredOnesMayNot)
{
    Scenario scenario("interface GEV0 tltype=GEV\n");
    {
        // This build of the producer lacks GCGetInfo, among the entry points the plugin can do
        // without; both Create and Init have to succeed.
        Grabber optional(Setup("libsimgentl_required.cti", "GEV"));
        ASSERT_TRUE(optional.Create());
        EXPECT_TRUE(optional->Init());
        EXPECT_FALSE(HarnessLog::Contains("GTL Vendor")) << "no GCGetInfo: no information lines";
    }
    EXPECT_EQ(scenario.Count("GCCloseLib"), 1u);
    HarnessLog::Clear();
    // Forgets the calls of the first producer, so that the GCInitLib count at the end speaks only
    // of the incomplete one.
    scenario.ClearCalls();
    // Entry points are bound before the first call into the library, so a missing required one
    // ends the load with GCInitLib never called, and the log names what is missing.
    Grabber incomplete(Setup("libsimgentl_incomplete.cti", "GEV"));
    EXPECT_FALSE(incomplete.Create());
    EXPECT_EQ(gentltest::LogLines(),
              (std::vector<std::string>{
                  "[2147483647] Loading 'libsimgentl_incomplete.cti'",
                  "[2] Failed to load 'libsimgentl_incomplete.cti' (no entry point GCGetPortURLInfo)"}));
    EXPECT_EQ(scenario.Count("GCInitLib"), 0u);
}

// The node judges a pushed configuration's producer by the plugin's own loader: loaded and bound, then
// unloaded, never opened; a refusal in the words the plugin logs.
TEST_F(RegistryTest, ProbeLoadsAndBindsWithoutOpeningTheProducer)
{
    Scenario scenario("interface GEV0 tltype=GEV\n");
    std::string failure;
    EXPECT_TRUE(GenTLProducerProbe("libsimgentl.cti", 0, &failure)) << failure;
    // The failure text serves as the message here too, so a refusal that should not happen
    // explains itself in the test output.
    EXPECT_TRUE(GenTLProducerProbe("libsimgentl_required.cti", GTL_OPTION_NO_FLUSH_QUEUE, &failure)) << failure;
    EXPECT_FALSE(GenTLProducerProbe("libsimgentl_incomplete.cti", 0, &failure));
    // The same words as the log line of the test before, without its level prefix.
    EXPECT_EQ(failure, "Failed to load 'libsimgentl_incomplete.cti' (no entry point GCGetPortURLInfo)");
    EXPECT_EQ(scenario.Count("GCInitLib"), 0u);
    EXPECT_EQ(scenario.Count("TLOpen"), 0u);
}

TEST_F(RegistryTest, OpenFailuresDestroyTheNewProducer)
{
    // Log and calls are compared whole, so any additional log line or producer call on this path
    // has to be added to the table.
    struct Case
    {
        const char* scenario;
        std::vector<std::string> log;
        std::vector<std::string> calls;
    };
    // The cleanup matches how far the opening got. After a failed GCInitLib there is nothing to
    // close, so GCCloseLib must not appear; after a failed TLOpen the library is initialised and
    // has to be closed before it is let go. A fault without a number answers -1001, one with
    // "=-1005" answers that code.
    const Case cases[] = {
        {"producer fail=GCInitLib\n",
         {"[2147483647] Loading 'libsimgentl.cti'", "[2] Failed to initialize GTL OEM library (-1001)"},
         gentltest::WithUnload({"GCInitLib -> -1001"})},
        {"producer fail=TLOpen=-1005\n",
         {"[2147483647] Loading 'libsimgentl.cti'", "[2147483647] GTL Vendor: SimGenTL",
          "[2147483647] GTL Model: GenTL producer stand-in", "[2147483647] GTL Info: Mixed",
          "[2] Unable to open GTL (-1005)"},
         gentltest::WithUnload({"GCInitLib -> 0", "GCGetInfo 1 -> 0", "GCGetInfo 2 -> 0", "GCGetInfo 4 -> 0",
                                "TLOpen -> -1005", "GCCloseLib -> 0"})},
    };
    for (const Case& c : cases)
    {
        Scenario scenario(c.scenario);
        HarnessLog::Clear();
        Grabber gev(Setup("libsimgentl.cti", "GEV"));
        EXPECT_FALSE(gev.Create()) << c.scenario;
        EXPECT_EQ(gentltest::LogLines(), c.log) << c.scenario;
        EXPECT_EQ(scenario.Calls(), c.calls) << c.scenario;
    }
}

TEST_F(RegistryTest, InterfaceErrorsCloseWhatTheScanOpened)
{
    struct Case
    {
        const char* faults;  // on the producer (first word "producer") or on GEV1
        const char* message;
    };
    const Case cases[] = {
        {"producer fail=TLUpdateInterfaceList=-1010", "[2] Unable to get interface list (-1010)"},
        {"producer fail=TLGetNumInterfaces=-1010", "[2] Unable to get interfaces (-1010)"},
        {"interface GEV1 tltype=GEV fail=id=-1007", "[2] GTL 1: Unable to get interface ID (-1007)"},
        {"interface GEV1 tltype=GEV fail=info=-1014", "[2] GTL 1: Unable to get info (-1014)"},
        {"interface GEV1 tltype=GEV fail=open=-1004", "[2] GTL 1: Unable to open interface (-1004)"},
    };
    for (const Case& c : cases)
    {
        const std::string faults = c.faults;
        // Faults of the producer go in front of two healthy interfaces. An interface fault
        // replaces the GEV1 line, so GEV0 comes first in the list and is healthy when the scan
        // reaches the faulty one.
        const bool onProducer = faults.rfind("producer", 0) == 0;
        Scenario scenario(onProducer ? faults + "\ninterface GEV0 tltype=GEV\ninterface GEV1 tltype=GEV\n"
                                     : "interface GEV0 tltype=GEV\n" + faults + "\n");
        HarnessLog::Clear();
        Grabber gev(Setup("libsimgentl.cti", "GEV"));
        ASSERT_TRUE(gev.Create()) << c.faults;
        EXPECT_FALSE(gev->Init()) << c.faults;
        const auto lines = gentltest::LogLines();
        EXPECT_EQ(lines.back(), c.message) << c.faults;
        // Only opens that succeeded count, since a failed one leaves no handle to close. With
        // fail=open two calls may be recorded, but only the one ending in "-> 0" needs its
        // IFClose.
        size_t opened = 0;
        for (const std::string& call : scenario.Calls("TLOpenInterface"))
            opened += call.ends_with("-> 0");
        // The object still exists at this point, so the closes counted here were made by the
        // failing Init itself and not by the destruction.
        EXPECT_EQ(opened, scenario.Count("IFClose")) << c.faults;
        // A scan broken off by an error must not also be reported as a producer without
        // interfaces.
        EXPECT_FALSE(HarnessLog::Contains("No GEV interface found")) << c.faults;
    }
}

// The producer path comes from a configuration a client can push: only a ".cti" file of a producer
// directory is loaded.
TEST_F(RegistryTest, RefusedProducerPaths)
{
    Scenario scenario("interface GEV0 tltype=GEV\n");
    acqtest::TempDir outside("acq-outside");
    const auto standIn = acqtest::OutputDir() / "libsimgentl.cti";
    std::filesystem::copy_file(standIn, outside.path() / "libsimgentl.cti");
    std::filesystem::create_directory(outside.path() / "folder.cti");
    acqtest::TempDir listed("acq-listed");
    // The link lies in a searched directory but leads out of it. The target decides, so it is
    // refused both by its full path and by its bare name.
    std::filesystem::create_symlink(outside.path() / "libsimgentl.cti", listed.path() / "link.cti");
    acqtest::WriteFile(listed.path() / "empty.cti", "");
    acqtest::WriteFile(listed.path() / "text.cti", "GenTL\n");
    // Only these two directories, separated by a colon, are searched; the "outside" directory is
    // deliberately left out.
    acqtest::ScopedEnv search("GENICAM_GENTL64_PATH", acqtest::OutputDir().string() + ":" + listed.str());

    struct Case
    {
        std::string path;
        std::string reason;
    };
    // The reasons also show the order of the checks. The ending is judged first, so an empty path
    // is "not a .cti file". ".." is refused wherever it stands, even if the path leads back to a
    // permitted place. "folder.cti" lies outside the searched directories yet is reported as not a
    // regular file, so the kind of file is tested before its place. A missing file gets the
    // system's message by full path, but "not found" by bare name.
    const Case cases[] = {
        {"", "not a .cti file"},
        {"libgrab_genicam.so", "not a .cti file"},
        {".cti", "not a .cti file"},
        {"../libsimgentl.cti", "the path contains '..'"},
        {acqtest::OutputDir().string() + "/../bin/libsimgentl.cti", "the path contains '..'"},
        {(outside.path() / "libsimgentl.cti").string(), "not in a producer directory"},
        {(listed.path() / "link.cti").string(), "not in a producer directory"},
        {"link.cti", "not found in the producer directories"},
        {"nosuch.cti", "not found in the producer directories"},
        {(outside.path() / "folder.cti").string(), "not a regular file"},
        {(listed.path() / "nosuch.cti").string(), "No such file or directory"},
        {"empty.cti", "not a loadable library"},
        {(listed.path() / "text.cti").string(), "not a loadable library"},
    };
    for (const Case& c : cases)
    {
        HarnessLog::Clear();
        GrabberSetup setup = Setup(c.path, "GEV");
        Grabber gev(setup);
        EXPECT_FALSE(gev.Create()) << c.path;
        EXPECT_EQ(gentltest::LogLines(),
                  (std::vector<std::string>{"[2147483647] Loading '" + c.path + "'",
                                            "[2] Failed to load '" + c.path + "' (" + c.reason + ")"}))
            << c.path;
    }
    EXPECT_EQ(scenario.Count("GCInitLib"), 0u) << "nothing was loaded";

    // With the variable gone the refusal changes: there is no directory to search at all, and the
    // message lists the variables that could supply one.
    gentltest::ScopedUnset noSearch("GENICAM_GENTL64_PATH");
    HarnessLog::Clear();
    Grabber gev(Setup("libsimgentl.cti", "GEV"));
    EXPECT_FALSE(gev.Create());
    EXPECT_TRUE(HarnessLog::Contains(
        "Failed to load 'libsimgentl.cti' (no producer directory in GENICAM_GENTL64_PATH, BGAPI2_SDK_PATH or Path)"));
}

TEST_F(RegistryTest, ProducerDirectoriesOfEveryVariableAreSearchedInOrder)
{
    Scenario scenario("interface GEV0 tltype=GEV\n");
    acqtest::TempDir sdk("acq-sdk");
    // For BGAPI2_SDK_PATH the producer is expected in the "Bin" folder below the directory named;
    // the variable set further down holds only the parent.
    std::filesystem::create_directory(sdk.path() / "Bin");
    std::filesystem::copy_file(acqtest::OutputDir() / "libsimgentl.cti", sdk.path() / "Bin" / "sdk.cti");
    acqtest::TempDir other("acq-path");
    std::filesystem::copy_file(acqtest::OutputDir() / "libsimgentl.cti", other.path() / "other.cti");
    // A directory that does not exist and empty entries between colons have to be passed over
    // without ending the search.
    acqtest::ScopedEnv noGenicam("GENICAM_GENTL64_PATH", "/nonexistent::");
    acqtest::ScopedEnv bgapi("BGAPI2_SDK_PATH", "/nonexistent:" + sdk.str());
    acqtest::ScopedEnv path("Path", other.str());

    // The bare "sdk.cti" is found through BGAPI2_SDK_PATH, the full path shows that the same
    // folder also permits absolute names, and "other.cti" is reached only through the last
    // variable.
    for (const std::string& cti :
         {std::string("sdk.cti"), (sdk.path() / "Bin" / "sdk.cti").string(), std::string("other.cti")})
    {
        // Each object ends with its round, so the producer is closed before the next name is
        // tried. The first two names mean the same file, which would refuse a second
        // initialisation while still in use.
        Grabber gev(Setup(cti, "GEV"));
        EXPECT_TRUE(gev.Create()) << cti << "\n" << HarnessLog::Dump();
    }
    EXPECT_EQ(scenario.Count("GCInitLib -> 0"), 3u);
}

TEST_F(RegistryTest, SameFileUnderTwoNamesIsTwoProducersOfOneLibrary)
{
    // The registry compares the configured strings: the second name loads the same library again,
    // whose GCInitLib then refuses a second initialisation, as a producer does.
    Scenario scenario("interface GEV0 tltype=GEV\n");
    Grabber bare(Setup("libsimgentl.cti", "GEV"));
    Grabber full(Setup((acqtest::OutputDir() / "libsimgentl.cti").string(), "GEV"));
    ASSERT_TRUE(bare.Create() && bare->Init());
    // Create fails here, not Init: the library is initialised as part of making the producer.
    EXPECT_FALSE(full.Create());
    EXPECT_EQ(HarnessLog::Count("Loading '"), 2u);
    EXPECT_TRUE(HarnessLog::Contains("Failed to initialize GTL OEM library (-1004)", LOG_LEVEL_ERROR));
    EXPECT_EQ(scenario.Count("GCCloseLib"), 0u) << "the first user's producer stays open";

    // Two copies of the file are two libraries, each opened on its own.
    acqtest::TempDir copy("acq-copy");
    // A copy is a file of its own, so the system loads it with separate static data and its
    // GCInitLib knows nothing of the first.
    std::filesystem::copy_file(acqtest::OutputDir() / "libsimgentl.cti", copy.path() / "copy.cti");
    acqtest::ScopedEnv search("GENICAM_GENTL64_PATH", acqtest::OutputDir().string() + ":" + copy.str());
    Grabber second(Setup("copy.cti", "GEV"));
    ASSERT_TRUE(second.Create() && second->Init());
    // Only successful calls match "-> 0": the bare name and the copy. The refused call in between
    // ended in -1004 and is not counted.
    EXPECT_EQ(scenario.Count("GCInitLib -> 0"), 2u);
}

TEST_F(RegistryTest, DestroyingWhatThePluginDidNotMakeIsRefused)
{
    Scenario scenario("interface GEV0 tltype=GEV\n");
    Grabber gev(Setup("libsimgentl.cti", "GEV"));
    ASSERT_TRUE(gev.Create());
    // The exported function is fetched by its symbol so that it can be given pointers which the
    // Grabber, managing its own object, would not pass.
    auto destroy =
        reinterpret_cast<DESTROY_CAPTURE_HARDWARE_FN>(gev.Harness().Library().Symbol(DESTROY_CAPTURE_HARDWARE_NAME));
    ASSERT_NE(destroy, nullptr);
    destroy(nullptr);
    EXPECT_TRUE(HarnessLog::Contains("DestroyCaptureHardware called without an object", LOG_LEVEL_ERROR));
    int notAnObject = 0;
    // The address is valid but belongs to an int, so the plugin has to recognise a foreign pointer
    // without treating it as one of its objects.
    destroy(reinterpret_cast<CaptureHardware*>(&notAnObject));
    EXPECT_TRUE(
        HarnessLog::Contains("DestroyCaptureHardware called with an object this plugin did not make", LOG_LEVEL_ERROR));
    // The live object's producer must be untouched by both refused calls.
    EXPECT_EQ(scenario.Count("GCCloseLib"), 0u);
}

}  // namespace

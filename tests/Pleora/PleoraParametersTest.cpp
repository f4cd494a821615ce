// The parameter vector of an eBusCamera built from the device's parameter array, the merging of the
// SDK's change reports, the lookups and _DeviceHWAccess.
#include <atomic>
#include <cfloat>
#include <chrono>
#include <mutex>
#include <thread>

#include "PleoraTestSupport.h"
#include "PvDevice.h"

namespace
{

using pleoratest::PleoraTest;

// Each line sets up one situation for the tests below: a nested category, number formats, access
// modes, missing or unavailable entries, commands. The last three integers and BrokenCount look
// ordinary here; the scenario makes their type, category or entries go wrong. The address values
// are plain integers: 3232235521 is 0xC0A80001, which reads 192.168.0.1.
const char* const kExtras = R"(category Nested category=DeviceControl display="Nested Things"
int HexReg category=Nested repr=HexNumber value=16 min=0 max=65535
int DeviceIP category=DeviceControl repr=IPV4Address value=3232235521 access=RO
int DeviceMAC category=DeviceControl repr=MACAddress value=2199023255553 access=RO
int RootInt value=7
int Hidden category=DeviceControl access=NI
float NotAvailable category=DeviceControl access=NA value=1
int WriteOnly category=DeviceControl access=WO value=5
enum Mode category=DeviceControl entries="A=1,B=2:NA,C=3:NI,D=4" value=A
enum BrokenCount category=DeviceControl entries="X=1" value=X
bool Flag category=DeviceControl value=1
string Label category=DeviceControl value="hello world"
command Stuck category=DeviceControl
command Quick category=DeviceControl
int NoType category=DeviceControl
int NoPath category=DeviceControl
int Odd category=DeviceControl
)";

// The keys name the features that misbehave: Stuck is a command that does not report completion,
// and each item after fail= pairs a kind of failure with the feature it strikes. The names must
// match the lines in kExtras.
std::string Scenario(const std::string& extraKeys = "")
{
    return "interface N type=network ip=10.1.2.3\n"
           "device CAM interface=N features=cam.features stuck=Stuck "
           "fail=entrycount:BrokenCount,type:NoType,category:NoPath,othertype:Odd " +
           extraKeys + "\n";
}

class PleoraParameters : public PleoraTest
{
protected:
    // Fills the camera member that Id and At read through, so a test has to call it, and check the
    // result for null, before using either.
    eBusCamera* OpenCamera()
    {
        camera = Open(Scenario(), 1, {{"cam.features", pleoratest::CameraTable(kExtras)}});
        return camera;
    }
    unsigned Id(const char* name) { return camera->FindParameter(name); }
    // at() throws for INVALID_PARAMETER_ID, so a name that was not found fails the test instead of
    // reading past the vector. The reference is good only until the vector grows, which a new
    // group can cause.
    const DEVICE_PARAMETER_DESC& At(unsigned id) { return camera->Parameters().at(id); }

    eBusCamera* camera = nullptr;
};

TEST_F(PleoraParameters, GroupsFollowCategoryPaths)
{
    ASSERT_NE(OpenCamera(), nullptr);
    const auto& records = camera->Parameters();
    EXPECT_STREQ(records[0].name, "Root");
    EXPECT_STREQ(records[0].displayName, "Root");
    EXPECT_EQ(records[0].kind, uint32_t(DPK_GROUP));

    // One group per category path, found under its parent's children.
    unsigned imageGroups = 0, imageGroup = INVALID_PARAMETER_ID;
    // Runs through the whole vector and does not stop at the first hit, since a second group for
    // the same path is just what the count must reveal.
    for (unsigned id = 0; id < records.size(); ++id)
        if (records[id].kind == DPK_GROUP && std::string(records[id].name) == "ImageFormatControl")
        {
            ++imageGroups;
            imageGroup = id;
        }
    ASSERT_EQ(imageGroups, 1u);
    EXPECT_STREQ(At(imageGroup).displayName, "Image Format Control");
    EXPECT_NE(std::find(records[0].children.begin(), records[0].children.end(), imageGroup), records[0].children.end());
    EXPECT_EQ(At(Id("Width")).parent, imageGroup);
    EXPECT_EQ(At(Id("Height")).parent, imageGroup) << "the second parameter of the path reuses the group";
    EXPECT_EQ(At(imageGroup).parent, 0u) << "a group's place is given by its parent's children";

    const unsigned nested = At(Id("HexReg")).parent;
    EXPECT_STREQ(At(nested).name, "Nested");
    const unsigned deviceControl = At(Id("DeviceIP")).parent;
    const auto& children = At(deviceControl).children;
    EXPECT_NE(std::find(children.begin(), children.end(), nested), children.end()) << "Root\\DeviceControl\\Nested";
    EXPECT_EQ(At(Id("RootInt")).parent, 0u) << "the path Root is the root group";

    // No child points past the vector, and every parameter is among its group's children.
    for (unsigned id = 0; id < records.size(); ++id)
    {
        for (unsigned child : records[id].children)
            ASSERT_LT(child, records.size());
        if (records[id].kind != DPK_PARAMETER || records[id].name[0] == '_')  // the camera-control plugin's own
            continue;
        const auto& siblings = records[records[id].parent].children;
        EXPECT_NE(std::find(siblings.begin(), siblings.end(), id), siblings.end()) << records[id].name;
    }
}

TEST_F(PleoraParameters, CategoryPathsWithoutBackslashOrUnknownCategories)
{
    ASSERT_NE(OpenCamera(), nullptr);
    const size_t before = camera->Parameters().size();
    // This map, not the vector, tells whether a group exists already. The camera has an
    // AcquisitionControl group from its own set-up, but a fresh map knows just the root, so the
    // first call adds another one and the second finds it.
    std::map<std::string, unsigned> groups{{"Root", 0}};
    const unsigned direct = camera->EnumParameters_GetGroupID(groups, "AcquisitionControl");
    ASSERT_EQ(direct, before) << "a new group";
    EXPECT_EQ(camera->Parameters()[0].children.back(), direct) << "placed under the root";
    EXPECT_EQ(camera->EnumParameters_GetGroupID(groups, "AcquisitionControl"), direct) << "found again";
    EXPECT_EQ(camera->EnumParameters_GetGroupID(groups, "Root\\Unknown"), INVALID_PARAMETER_ID);
    // Nested is a known category, but its parent in this path is not, and a parent that cannot be
    // resolved fails the whole path before anything is appended.
    EXPECT_EQ(camera->EnumParameters_GetGroupID(groups, "Root\\Unknown\\Nested"), INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->EnumParameters_GetGroupID(groups, ""), INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->Parameters().size(), before + 1) << "failed paths add no group";
}

TEST_F(PleoraParameters, RecordsCarryAccessRepresentationAndValues)
{
    ASSERT_NE(OpenCamera(), nullptr);
    struct Expectation
    {
        const char* name;
        uint32_t type;
        uint32_t flagsSet;
        uint32_t flagsClear;
    };
    // Each row names bits that must be set and bits that must be clear; bits in neither list are
    // not judged. NotAvailable has to be read-only as well, WriteOnly must not be, and the two
    // address values stay out of hex display, which belongs to HexNumber alone here.
    for (const Expectation& e :
         {Expectation{"HexReg", DPT_INT, DPF_SHOW_HEX, DPF_READ_ONLY | DPF_NOT_AVAILABLE},
          Expectation{"DeviceIP", DPT_INT, DPF_READ_ONLY, DPF_SHOW_HEX},
          Expectation{"DeviceMAC", DPT_INT, DPF_READ_ONLY, DPF_SHOW_HEX},
          Expectation{"NotAvailable", DPT_FLOAT, DPF_NOT_AVAILABLE | DPF_READ_ONLY, 0},
          Expectation{"WriteOnly", DPT_INT, 0, DPF_READ_ONLY}, Expectation{"Flag", DPT_BOOL, 0, DPF_READ_ONLY},
          Expectation{"Label", DPT_STRING, 0, 0}, Expectation{"Quick", DPT_COMMAND, 0, 0}})
    {
        const unsigned id = Id(e.name);
        ASSERT_NE(id, INVALID_PARAMETER_ID) << e.name;
        EXPECT_EQ(At(id).kind, uint32_t(DPK_PARAMETER)) << e.name;
        EXPECT_EQ(At(id).type, e.type) << e.name;
        EXPECT_EQ(At(id).flags & e.flagsSet, e.flagsSet) << e.name;
        EXPECT_EQ(At(id).flags & e.flagsClear, 0u) << e.name;
    }
    EXPECT_EQ(At(Id("HexReg")).value.AsInt64(), 16);
    EXPECT_EQ(At(Id("HexReg")).max.AsInt64(), 65535);
    EXPECT_EQ(At(Id("HexReg")).increment.AsInt64(), 1);
    EXPECT_EQ(At(Id("WriteOnly")).value.AsInt64(), 0) << "not readable: nothing read";
    EXPECT_EQ(At(Id("WriteOnly")).min.AsInt64(), 0);
    EXPECT_EQ(At(Id("Flag")).value.AsInt64(), 1);
    // A string has no numeric value to compare; its text is kept in the description field.
    EXPECT_STREQ(At(Id("Label")).description, "hello world");
    EXPECT_EQ(At(Id("RootInt")).value.AsInt64(), 7);

    // Not implemented, unreadable type or path, or another kind: no record.
    for (const char* skipped : {"Hidden", "NoType", "NoPath", "Odd", "BrokenCount"})
        EXPECT_EQ(Id(skipped), INVALID_PARAMETER_ID) << skipped;
}

TEST_F(PleoraParameters, EnumerationEntriesAndAvailability)
{
    ASSERT_NE(OpenCamera(), nullptr);
    const unsigned mode = Id("Mode");
    ASSERT_NE(mode, INVALID_PARAMETER_ID);
    EXPECT_EQ(At(mode).type, uint32_t(DPT_ENUM));
    const auto& entries = At(mode).children;
    // C is not implemented and gets no record, so the list closes up and D stands at position 2,
    // not 3. The access test further down relies on this when it expects children[2] for D.
    ASSERT_EQ(entries.size(), 3u) << "an entry that cannot be fetched has no record";
    // B exists but is not available, so its number is not read: the record holds 0 where the table
    // says 2.
    const std::vector<std::tuple<std::string, int64_t, uint32_t>> expected = {
        {"A", 1, 0}, {"B", 0, DPF_NOT_AVAILABLE}, {"D", 4, 0}};
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const DEVICE_PARAMETER_DESC& entry = At(entries[i]);
        EXPECT_EQ(entry.kind, uint32_t(DPK_ENTRY));
        EXPECT_EQ(entry.type, uint32_t(DPT_ENUM));
        EXPECT_EQ(entry.name, std::get<0>(expected[i]));
        EXPECT_EQ(entry.value.AsInt64(), std::get<1>(expected[i])) << entry.name;
        EXPECT_EQ(entry.flags.load(), std::get<2>(expected[i])) << entry.name;
    }
    // An enumeration's value is a record ID, not the camera's number. With A current, the value is
    // the ID of A's record, and the camera's 1 is stored in that record. FindEnumIDFromHWEnumValue
    // goes the other way: 4 gives D's record, and 3, which has none, gives the invalid ID.
    EXPECT_EQ(At(mode).value.AsInt64(), entries[0]) << "the value is the current entry's record";

    EXPECT_EQ(camera->FindEnum(mode, "d"), entries[2]) << "entries are found ignoring case";
    EXPECT_EQ(camera->FindEnumIDFromHWEnumValue(mode, 4), entries[2]);
    EXPECT_EQ(camera->FindEnumIDFromHWEnumValue(mode, 3), INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->FindEnum(100000, "A"), INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->FindParameter("mOdE"), mode);
    EXPECT_EQ(camera->FindParameter("A"), INVALID_PARAMETER_ID) << "entries are not parameters";
}

TEST_F(PleoraParameters, EverySinkIsRegisteredExceptOnStrings)
{
    ASSERT_NE(OpenCamera(), nullptr);
    unsigned expected = 0;
    char unused[8];
    // The expected count is worked out from the records: parameters that are not strings and that
    // the simulated camera knows by name. The last condition leaves out records the camera-control
    // plugin added for itself.
    for (const DEVICE_PARAMETER_DESC& record : camera->Parameters())
        if (record.kind == DPK_PARAMETER && record.type != DPT_STRING &&
            SimEbus_GetFeature("CAM", record.name, unused, sizeof(unused)))
            ++expected;
    EXPECT_GT(expected, 10u);
    EXPECT_EQ(SimEbus_EventSinkCount("CAM"), expected);
}

TEST_F(PleoraParameters, AccessReadsAndWritesByName)
{
    ASSERT_NE(OpenCamera(), nullptr);
    DeviceHWAccess* access = camera->Access();
    EXPECT_EQ(access->GetInt("HexReg"), 16);
    // Failed reads answer with a fixed value: -1 for integers, whether the feature is unknown or
    // just not readable, 0.0 for floats, false for booleans and the invalid ID for enumerations.
    EXPECT_EQ(access->GetInt("NoSuchFeature"), -1);
    EXPECT_EQ(access->GetInt("WriteOnly"), -1);
    EXPECT_EQ(access->GetFloat("NoSuchFeature"), 0.0);
    EXPECT_FALSE(access->GetBool("NoSuchFeature"));
    EXPECT_TRUE(access->GetBool("Flag"));
    EXPECT_EQ(access->GetEnum("NoSuchFeature"), INVALID_PARAMETER_ID);

    const unsigned mode = Id("Mode");
    EXPECT_EQ(access->GetEnum("Mode"), At(mode).children[0]);
    EXPECT_TRUE(access->SetEnum(mode, "D"));
    EXPECT_EQ(pleoratest::Feature("CAM", "Mode"), "D");
    EXPECT_EQ(access->GetEnum(mode), At(mode).children[2]);
    EXPECT_FALSE(access->SetEnum("Mode", "C")) << "an entry that is not implemented";
    EXPECT_FALSE(access->SetEnum(100000u, "A"));
    EXPECT_TRUE(access->SetInt("HexReg", 32));
    EXPECT_FALSE(access->SetInt("DeviceIP", 1)) << "read-only";
    EXPECT_TRUE(access->SetBool("Flag", false));
    EXPECT_FALSE(access->SetFloat("NotAvailable", 2.0));
    EXPECT_EQ(access->FindParameterID("hexreg"), Id("HexReg"));
    EXPECT_EQ(access->FindParameterEnumID(mode, "b"), At(mode).children[1]);

    // The buffer begins with old text, to show that the call replaces it. A size of 4 leaves room
    // for three characters and the terminating null, hence "hel"; an unknown name has to leave an
    // empty string and not the old text.
    char text[32] = "stale";
    access->GetString("Label", text, sizeof(text));
    EXPECT_STREQ(text, "hello world");
    access->GetString("Label", text, 4);
    EXPECT_STREQ(text, "hel");
    std::strcpy(text, "stale");
    access->GetString("NoSuchFeature", text, sizeof(text));
    EXPECT_STREQ(text, "");

    long imin = 0, imax = 0;
    access->GetIntMinMax("HexReg", &imin, &imax);
    EXPECT_EQ(imin, 0);
    EXPECT_EQ(imax, 65535);
    // An integer range that cannot be read comes back as the widest one, so a caller that clamps
    // to it changes nothing.
    access->GetIntMinMax("NoSuchFeature", &imin, &imax);
    EXPECT_EQ(imin, INT64_MIN);
    EXPECT_EQ(imax, INT64_MAX);
    double fmin = 0, fmax = 0;
    access->GetFloatMinMax("ExposureTime", &fmin, &fmax);
    EXPECT_EQ(fmin, 10.0);
    EXPECT_EQ(fmax, 100000.0);
    access->GetFloatMinMax("NoSuchFeature", &fmin, &fmax);
    EXPECT_EQ(fmin, FLT_MIN);
    EXPECT_EQ(fmax, FLT_MAX);
}

TEST_F(PleoraParameters, ExecuteCommandWaitsForCompletionWithinTheTimeOut)
{
    ASSERT_NE(OpenCamera(), nullptr);
    DeviceHWAccess* access = camera->Access();
    struct Case
    {
        const char* command;
        int timeoutMs;
        bool result;
        int minimumMs;
    };
    // With a time-out of 0 the call does not wait and counts the start as success, even for a
    // command that does not finish. Otherwise the wait runs in whole steps: the minimum of 150 ms
    // for 120 and of 100 ms for 100 fit steps of 50 ms, three and two of them. Width is no command
    // and NoSuchFeature does not exist, so both fail.
    for (const Case& c : {Case{"Stuck", 0, true, 0}, Case{"Stuck", 120, false, 150}, Case{"Stuck", 100, false, 100},
                          Case{"Quick", 120, true, 0}, Case{"Width", 0, false, 0}, Case{"NoSuchFeature", 0, false, 0}})
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(access->ExecuteCommand(c.command, c.timeoutMs), c.result) << c.command << " " << c.timeoutMs;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed, c.minimumMs) << c.command << " " << c.timeoutMs;
        EXPECT_LT(elapsed, c.minimumMs + acqtest::Scaled(2000)) << c.command << " " << c.timeoutMs;
    }
    const std::vector<std::string> log = pleoratest::WriteLog("CAM");
    EXPECT_EQ(std::count(log.begin(), log.end(), "Execute Stuck"), 3);
}

// Collects what the node's parameter-update callback receives, and on which thread.
struct UpdateLog
{
    // Reports come from the SDK's thread while the test reads from its own, so access to the three
    // vectors goes through this lock.
    std::mutex mutex;
    std::vector<unsigned> ids;
    std::vector<std::thread::id> threads;
    // Keeps each call as a list of its own, whereas ids runs them together; this is what lets a
    // test check which IDs were reported in one call.
    std::vector<std::vector<unsigned>> callsOnTestThread;

    static void Callback(void* context, std::vector<unsigned>* ids)
    {
        auto* log = static_cast<UpdateLog*>(context);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->ids.insert(log->ids.end(), ids->begin(), ids->end());
        log->threads.push_back(std::this_thread::get_id());
        if (log->threads.back() == log->testThread)
            log->callsOnTestThread.push_back(*ids);
    }
    std::vector<std::vector<unsigned>> CallsOnTestThread()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return callsOnTestThread;
    }
    std::vector<unsigned> Ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids.clear();
        threads.clear();
        callsOnTestThread.clear();
    }
    // Taken when the object is constructed, so an UpdateLog has to be created on the thread that
    // runs the test.
    const std::thread::id testThread = std::this_thread::get_id();
};

TEST_F(PleoraParameters, ChangeReportsReachTheCallbackFromTheSdkThreadOnlyWhileUpdatesAreOn)
{
    ASSERT_NE(OpenCamera(), nullptr);
    EXPECT_TRUE(camera->UpdatesEnabled());
    UpdateLog updates;
    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(0, &UpdateLog::Callback, &updates));

    // A width the camera takes by itself changes the payload with it.
    ASSERT_EQ(SimEbus_SetFeature("CAM", "Width", "32"), 1);
    // Reports arrive on another thread some time after the change; without this wait the lists
    // could be read too early.
    ASSERT_TRUE(SimEbus_WaitEventsIdle(5000));
    const unsigned width = Id("Width"), payload = Id("PayloadSize");
    std::vector<unsigned> ids = updates.Ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), width), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), payload), ids.end());
    EXPECT_EQ(At(width).value.AsInt64(), 32);
    EXPECT_EQ(At(payload).value.AsInt64(), 32 * 48);
    {
        std::lock_guard<std::mutex> lock(updates.mutex);
        for (const std::thread::id& thread : updates.threads)
            EXPECT_NE(thread, std::this_thread::get_id());
    }

    // A report that changes nothing is not passed on; access changes are.
    updates.Clear();
    ASSERT_EQ(SimEbus_SetFeature("CAM", "Width", "32"), 1);
    ASSERT_TRUE(SimEbus_WaitEventsIdle(5000));
    EXPECT_TRUE(updates.Ids().empty());
    ASSERT_EQ(SimEbus_SetAccess("CAM", "HexReg", "NA"), 1);
    ASSERT_TRUE(SimEbus_WaitEventsIdle(5000));
    EXPECT_EQ(updates.Ids(), std::vector<unsigned>{Id("HexReg")});
    EXPECT_EQ(At(Id("HexReg")).flags & (DPF_READ_ONLY | DPF_NOT_AVAILABLE),
              unsigned(DPF_READ_ONLY | DPF_NOT_AVAILABLE));
    EXPECT_EQ(At(Id("HexReg")).value.AsInt64(), 16) << "an unreadable parameter keeps its values";
    EXPECT_TRUE(At(Id("HexReg")).flags & DPF_SHOW_HEX) << "other flags stay";

    // Updates off (shutdown): a report is ignored.
    ASSERT_TRUE(hardware->ShutdownDevice(0));
    EXPECT_FALSE(camera->UpdatesEnabled());
    updates.Clear();
    // A second connection supplies a parameter object that can be handed to OnParameterUpdate
    // directly, without the SDK's thread. Its width is set to 48 so that a merge would show: the
    // record must keep 32.
    PvSystem system;
    ASSERT_TRUE(system.Find().IsOK());
    PvDevice* device = PvDevice::CreateAndConnect(system.GetInterface(0)->GetDeviceInfo(0), nullptr);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->GetParameters()->SetIntegerValue("Width", 48).IsOK());
    camera->OnParameterUpdate(device->GetParameters()->Get("Width"));
    EXPECT_TRUE(updates.Ids().empty());
    EXPECT_EQ(At(width).value.AsInt64(), 32);
    PvDevice::Free(device);
}

// The node reads the pixel format on its own thread while the SDK's thread merges the camera's reports
// of the same enumeration into its records, entries included (run under -DACQ_TSAN=ON to have
// ThreadSanitizer judge it).
TEST_F(PleoraParameters, PixelFormatIsReadWhileTheSdkThreadMergesItsChanges)
{
    ASSERT_NE(OpenCamera(), nullptr);
    UpdateLog updates;
    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(0, &UpdateLog::Callback, &updates));
    const unsigned family = hardware->GetParameterID(0, SEMANTIC_PIXEL_FORMAT);
    const unsigned size = hardware->GetParameterID(0, SEMANTIC_COMPONENT_SIZE);
    ASSERT_NE(family, INVALID_PARAMETER_ID);
    ASSERT_NE(size, INVALID_PARAMETER_ID);

    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // Rounds alternate: even ones set Mono8, odd ones Mono12. Waiting for idle before counting
    // means that a counted change is one whose reports have had time to be merged.
    std::thread sdk([&] {
        for (int round = 0; !done.load(); ++round)
        {
            SimEbus_SetFeature("CAM", "PixelFormat", round % 2 ? "Mono12" : "Mono8");
            SimEbus_WaitEventsIdle(5000);
            changes.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (changes.load() < 50 && std::chrono::steady_clock::now() < deadline)
    {
        DEVICE_PARAMETER__SETTING setting{family, LongDouble()};
        // The checks in this loop are non-fatal. A fatal one would return from the test with the
        // thread still joinable, and destroying it in that state would end the whole process
        // through std::terminate.
        EXPECT_TRUE(hardware->GetDeviceParameter(0, &setting));
        EXPECT_EQ(At(unsigned(setting.value.AsInt64())).parent, family);
        setting = {size, LongDouble()};
        EXPECT_TRUE(hardware->GetDeviceParameter(0, &setting));
        // Two steps lead to the bits: the setting gives the entry's record ID, and that record's
        // value gives 8 or 12. Another number would mean that the reader had caught an entry in
        // the middle of a merge.
        const int64_t bits = At(unsigned(setting.value.AsInt64())).value.AsInt64();
        EXPECT_TRUE(bits == 8 || bits == 12) << bits;
    }
    // Must be set before the join, or the thread would loop forever; the join in turn must come
    // before the variables the thread refers to go out of scope.
    done = true;
    sdk.join();
    EXPECT_GE(changes.load(), 50);
    EXPECT_FALSE(updates.Ids().empty());
}

TEST_F(PleoraParameters, FrameRateSetFirstReportsTheFrameRateAndExposure)
{
    ASSERT_NE(OpenCamera(), nullptr);
    UpdateLog updates;
    const unsigned rate = hardware->GetParameterID(0, SEMANTIC_FRAME_RATE);
    const unsigned exposure = hardware->GetParameterID(0, SEMANTIC_EXPOSURE);
    ASSERT_NE(rate, INVALID_PARAMETER_ID);
    ASSERT_NE(exposure, INVALID_PARAMETER_ID);
    // A frame rate goes with the exposure that fits it.
    DEVICE_PARAMETER__SETTING frameRate[2] = {{rate, LongDouble(50.0)}, {exposure, LongDouble(1000.0)}};
    EXPECT_TRUE(hardware->SetDeviceParameters(0, frameRate, 2)) << "no callback registered yet";

    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(0, &UpdateLog::Callback, &updates));
    frameRate[0].value = LongDouble(40.0);
    ASSERT_TRUE(hardware->SetDeviceParameters(0, frameRate, 2));
    EXPECT_EQ(pleoratest::Feature("CAM", "AcquisitionFrameRate"), "40");
    // One call, both IDs, in the order of the settings. The camera's own change reports come in on
    // the SDK's thread, which is why only calls made on this thread are compared.
    EXPECT_EQ(updates.CallsOnTestThread(), (std::vector<std::vector<unsigned>>{{rate, exposure}}));

    updates.Clear();
    DEVICE_PARAMETER__SETTING exposureOnly{exposure, LongDouble(500.0)};
    ASSERT_TRUE(hardware->SetDeviceParameters(0, &exposureOnly, 1));
    EXPECT_EQ(pleoratest::Feature("CAM", "ExposureTime"), "500");
    EXPECT_TRUE(updates.CallsOnTestThread().empty()) << "only a frame rate set first is reported";
    // The callback holds the address of updates, so reports still under way are let through before
    // it goes out of scope.
    ASSERT_TRUE(SimEbus_WaitEventsIdle(5000));
}

TEST_F(PleoraParameters, InvalidIdentifiersAreRefused)
{
    ASSERT_NE(OpenCamera(), nullptr);
    // The size itself is the first ID past the end, so the boundary is tested and not just some
    // far-off number.
    const unsigned count = static_cast<unsigned>(camera->Parameters().size());
    EXPECT_EQ(hardware->GetParameterSemantic(0, count), SEMANTIC_NONE);
    EXPECT_TRUE(pleoratest::Logged("Camera 1: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR));
    // The valid width comes first, the bad ID second. Width staying at 64 shows that the IDs are
    // checked before the first value is written.
    DEVICE_PARAMETER__SETTING settings[2] = {{Id("Width"), LongDouble::FromInt64(32)}, {count, LongDouble()}};
    EXPECT_FALSE(hardware->SetDeviceParameters(0, settings, 2));
    EXPECT_TRUE(pleoratest::Logged("Camera 1: Invalid parameter ID (SetDeviceParameter)", LOG_LEVEL_ERROR));
    EXPECT_EQ(pleoratest::Feature("CAM", "Width"), "64") << "nothing is applied";
    EXPECT_FALSE(hardware->GetDeviceParameter(0, &settings[1]));
    std::vector<DEVICE_PARAMETER_DESC>* vector = nullptr;
    EXPECT_TRUE(hardware->QueryDeviceParameters(0, &vector));
    EXPECT_EQ(vector, &camera->Parameters());
}

TEST_F(PleoraParameters, MissingParameterArrayFailsTheInitialisation)
{
    // Detection and initialisation are called one by one here because the fault has to be set
    // between them: the device must be found first, and only then lose its parameter array.
    ASSERT_NE(Create(Scenario("") + "", {{"cam.features", pleoratest::CameraTable(kExtras)}}), nullptr);
    ASSERT_EQ(hardware->DetectDevices(1), 1u);
    SimEbus_SetFailure("CAM", "parameters", 1);
    EXPECT_FALSE(hardware->InitializeDevice(0));
    EXPECT_TRUE(pleoratest::Logged("Camera 1: Failed to get device parameter array", LOG_LEVEL_ERROR));
    EXPECT_EQ(SimEbus_IsConnected("CAM"), 0) << "the failed initialisation was shut down";
    EXPECT_EQ(hardware->Camera(0)->ControlPlugin().Camera(), nullptr);
}

TEST_F(PleoraParameters, CameraAndHostAddressesFillTheirRecords)
{
    ASSERT_NE(OpenCamera(), nullptr);
    const unsigned ip = hardware->GetParameterID(0, SEMANTIC_IP);
    const unsigned host = hardware->GetParameterID(0, SEMANTIC_IP_HOST);
    ASSERT_NE(ip, INVALID_PARAMETER_ID);
    ASSERT_NE(host, INVALID_PARAMETER_ID);
    EXPECT_EQ(At(ip).value.AsInt64(), int64_t(ParseIPv4Text("10.0.0.101")));
    EXPECT_EQ(At(host).value.AsInt64(), int64_t(0x0A010203));
}

}  // namespace

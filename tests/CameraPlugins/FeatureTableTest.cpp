// Feature-table cameras: parsing, the parameter vector a capture plugin builds from them, the access
// object's failure values, the write log and the coupling of dependent features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

#include "FeatureTable.h"
#include "SimCamera.h"

namespace
{

// Checks a simulated camera built from a table text at three levels: the parsed FeatureTable with
// its write log, the parameter records that SimCamera derives from it, and the access object that
// reads and writes features by name or record. Writes go through the table, where the coupling
// recomputes payload and frame rates, and the changes reach the records and the update callback
// while updates are enabled. Most tests start from the text below, and their record positions and
// expected numbers rest on its order and values, so an added feature shifts the IDs that follow
// it.
const char* kTable = R"(# a small camera
category Root
category ImageFormatControl display="Image Format Control"
int Width category=ImageFormatControl value=640 min=16 max=1280 inc=16
int Height category=ImageFormatControl value=480 min=2 max=960 inc=2
int Hidden category=ImageFormatControl access=NI value=1
int Address category=ImageFormatControl access=RO repr=IPV4Address value=0x7F000001
enum PixelFormat category=ImageFormatControl value=Mono12p entries="Mono8=0x01080001,Mono12p=0x010C0047,Mono16=0x01100007:NA,Secret=1:NI"
int PayloadSize category=ImageFormatControl access=RO value=0
category AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl value=500 min=1 max=1000
float ResultingFrameRate category=AcquisitionControl access=RO value=500
command AcquisitionStart category=AcquisitionControl
bool Flag category=AcquisitionControl access=WO value=1
string DeviceVendorName value="Velt Test"
float Absent access=NA value=3
coupling bandwidth=100000000
)";

// EXPECT is used because ASSERT cannot leave a function that returns a value. On a bad table the
// result is null, so callers assert it before use.
std::unique_ptr<SimCamera> Make(const std::string& text = kTable)
{
    std::string error;
    auto camera = SimCamera::FromText(text, &error);
    EXPECT_TRUE(camera) << error;
    return camera;
}

TEST(FeatureTable, ParameterVectorIsBuiltDepthFirst)
{
    auto camera = Make();
    ASSERT_TRUE(camera);
    const std::vector<DEVICE_PARAMETER_DESC>& records = camera->Parameters();
    std::vector<std::string> names;
    for (const DEVICE_PARAMETER_DESC& record : records)
        names.push_back(record.name);
    // Entries come directly after their enumeration and before the next feature. Items marked NI,
    // the feature Hidden and the entry Secret, get no record, while NA ones such as Mono16 and
    // Absent keep theirs.
    const std::vector<std::string> expected{"Root",
                                            "ImageFormatControl",
                                            "Width",
                                            "Height",
                                            "Address",
                                            "PixelFormat",
                                            "Mono8",
                                            "Mono12p",
                                            "Mono16",
                                            "PayloadSize",
                                            "AcquisitionControl",
                                            "AcquisitionFrameRate",
                                            "ResultingFrameRate",
                                            "AcquisitionStart",
                                            "Flag",
                                            "DeviceVendorName",
                                            "Absent"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(records[0].kind, uint32_t(DPK_GROUP));
    EXPECT_EQ(records[0].parent, INVALID_PARAMETER_ID);
    // The IDs have gaps because each category's subtree lies between them: ImageFormatControl is 1
    // with its members in 2 to 9, and AcquisitionControl is 10 with 11 to 14. DeviceVendorName and
    // Absent name no category and so join the root.
    EXPECT_EQ(records[0].children, (std::vector<unsigned>{1, 10, 15, 16}));
    EXPECT_STREQ(records[1].displayName, "Image Format Control");

    const unsigned format = camera->RecordOf("PixelFormat");
    EXPECT_EQ(records[format].type, uint32_t(DPT_ENUM));
    EXPECT_EQ(records[format].children, (std::vector<unsigned>{format + 1, format + 2, format + 3}));
    // An enumeration's value is the record ID of the chosen entry, here 5 + 2 = 7. The number the
    // table gives for Mono12p is held by the entry's own record.
    EXPECT_EQ(records[format].value.AsInt64(), format + 2);  // Mono12p
    EXPECT_EQ(records[format + 2].kind, uint32_t(DPK_ENTRY));
    EXPECT_EQ(records[format + 2].value.AsInt64(), 0x010C0047);
    EXPECT_EQ(records[format + 2].parent, format);
    EXPECT_EQ(records[format + 3].flags.load(), uint32_t(DPF_NOT_AVAILABLE));

    const DEVICE_PARAMETER_DESC& width = records[camera->RecordOf("Width")];
    EXPECT_EQ(width.type, uint32_t(DPT_INT));
    EXPECT_EQ(width.value.AsInt64(), 640);
    EXPECT_EQ(width.increment.AsInt64(), 16);
    // The read-only flag comes from the access key and the hexadecimal one from the IPV4Address
    // representation; the two are combined.
    EXPECT_EQ(records[camera->RecordOf("Address")].flags.load(), uint32_t(DPF_READ_ONLY | DPF_SHOW_HEX));
    // Write-only access has no flag of its own here; the record shows it only through a value left
    // at 0 although the table says 1.
    EXPECT_EQ(records[camera->RecordOf("Flag")].flags.load(), 0u);
    EXPECT_EQ(records[camera->RecordOf("Flag")].value.AsInt64(), 0);  // write-only: not read
    EXPECT_EQ(records[camera->RecordOf("Absent")].flags.load(), uint32_t(DPF_NOT_AVAILABLE));
    // A string's text is carried in the description of its record.
    EXPECT_STREQ(records[camera->RecordOf("DeviceVendorName")].description, "Velt Test");
    EXPECT_EQ(records[camera->RecordOf("DeviceVendorName")].type, uint32_t(DPT_STRING));
    EXPECT_EQ(camera->RecordOf("Hidden"), INVALID_PARAMETER_ID);
}

TEST(FeatureTable, AccessGivesTheFailureValues)
{
    auto camera = Make();
    ASSERT_TRUE(camera);
    DeviceHWAccess* access = camera->Access();
    EXPECT_EQ(access->GetInt("Width"), 640);
    // Reading an enumeration as an integer gives the entry's number, while GetEnum below gives the
    // entry's record ID.
    EXPECT_EQ(access->GetInt("PixelFormat"), 0x010C0047);
    // An unknown name, a feature of another kind and an unreadable one all give -1, so a caller
    // cannot tell these cases apart by the result.
    EXPECT_EQ(access->GetInt("Nope"), -1);
    EXPECT_EQ(access->GetInt("AcquisitionFrameRate"), -1);
    EXPECT_EQ(access->GetInt("Flag"), -1);  // write-only
    EXPECT_EQ(access->GetFloat("AcquisitionFrameRate"), 500.0);
    EXPECT_EQ(access->GetFloat("Absent"), 0.0);
    EXPECT_EQ(access->GetFloat("Width"), 0.0);
    EXPECT_FALSE(access->GetBool("Flag"));
    EXPECT_EQ(access->GetEnum("PixelFormat"), camera->RecordOfEntry("PixelFormat", "Mono12p"));
    EXPECT_EQ(access->GetEnum(camera->RecordOf("PixelFormat")), camera->RecordOfEntry("PixelFormat", "Mono12p"));
    EXPECT_EQ(access->GetEnum("Width"), INVALID_PARAMETER_ID);
    // An ID beyond the records must give the invalid ID instead of an access outside the vector.
    EXPECT_EQ(access->GetEnum(100000u), INVALID_PARAMETER_ID);
    EXPECT_EQ(access->FindParameterID("Mono8"), INVALID_PARAMETER_ID);  // entries are not features
    EXPECT_EQ(access->FindParameterEnumID(camera->RecordOf("PixelFormat"), "Mono8"),
              camera->RecordOfEntry("PixelFormat", "Mono8"));
    EXPECT_EQ(access->FindParameterEnumID(camera->RecordOf("Width"), "Mono8"), INVALID_PARAMETER_ID);

    // Six bytes hold five characters and the terminator, so "Velt Test" is cut to "Velt ". The
    // failed read after it must empty the buffer, or the caller would see the earlier text.
    char text[6] = "xxxxx";
    access->GetString("DeviceVendorName", text, sizeof(text));
    EXPECT_STREQ(text, "Velt ");
    access->GetString("Width", text, sizeof(text));
    EXPECT_STREQ(text, "");

    // The failure range is not symmetric: FLT_MIN is the smallest positive normal float, not the
    // most negative one.
    double fmin = 0, fmax = 0;
    access->GetFloatMinMax("Nope", &fmin, &fmax);
    EXPECT_EQ(fmin, FLT_MIN);
    EXPECT_EQ(fmax, FLT_MAX);
    access->GetFloatMinMax("AcquisitionFrameRate", &fmin, &fmax);
    EXPECT_EQ(fmax, 1000.0);
    long imin = 0, imax = 0;
    access->GetIntMinMax("Nope", &imin, &imax);
    EXPECT_EQ(imin, INT64_MIN);
    EXPECT_EQ(imax, INT64_MAX);

    struct Row
    {
        bool result;
        const char* what;
    };
    // Initialisers in braces are evaluated in order, so all the writes happen here, before the
    // loop looks at the results. Refusals are negated, so each row is true when the camera behaves
    // as expected. Width 650 lies between the steps 640 and 656, and 1290 exceeds 1280. Later rows
    // build on earlier ones: Mono8 is set by record, then Mono12p by its number.
    const Row writes[] = {
        {access->SetInt("Width", 1280), "in range"},
        {!access->SetInt("Width", 1290), "beyond the maximum"},
        {!access->SetInt("Width", 650), "off the increment"},
        {!access->SetInt("PayloadSize", 5), "read-only"},
        {!access->SetFloat("Absent", 3), "not available"},
        {!access->SetFloat("Width", 3), "wrong kind"},
        {access->SetBool("Flag", false), "write-only"},
        {!access->SetEnum("PixelFormat", "Mono16"), "entry not available"},
        {!access->SetEnum("PixelFormat", "Secret"), "entry not implemented"},
        {!access->SetEnum("PixelFormat", "Mono42"), "no such entry"},
        {access->SetEnum(camera->RecordOf("PixelFormat"), "Mono8"), "by record"},
        {!access->SetEnum(camera->RecordOfEntry("PixelFormat", "Mono8"), "Mono8"), "an entry's record"},
        {access->SetInt("PixelFormat", 0x010C0047), "by entry value"},
        {access->ExecuteCommand("AcquisitionStart", 2500), "command"},
        {!access->ExecuteCommand("Width", 2500), "not a command"},
        {!access->SetInt(nullptr, 1), "null name"},
    };
    for (const Row& row : writes)
        EXPECT_TRUE(row.result) << row.what;
    // The refused attempt to execute Width leaves this count at one.
    EXPECT_EQ(camera->Table().Snapshot(camera->Table().Find("AcquisitionStart")).executions, 1u);

    // 100 is even and lies within Height's range of 2 to 960, so the refusal alone can make this
    // write fail.
    camera->Table().SetRefused("Height", true);
    EXPECT_FALSE(access->SetInt("Height", 100));
    const std::vector<FEATURE_WRITE> log = camera->Table().WriteLog();
    // The log runs from oldest to newest, keeps the value as text and ends with the outcome.
    // Refused writes are logged too, as the last entry shows.
    EXPECT_EQ(log.front(), (FEATURE_WRITE{"SetInt", "Width", "1280", true}));
    EXPECT_EQ(log.back(), (FEATURE_WRITE{"SetInt", "Height", "100", false}));
}

TEST(FeatureTable, CouplingRecomputesAndReportsDependentRecords)
{
    auto camera = Make();
    ASSERT_TRUE(camera);
    // Each call of the callback is stored as its own list, so the test can compare the grouping
    // and order of the reports as well as the IDs.
    std::vector<std::vector<unsigned>> reports;
    camera->SetParameterUpdateCallback(
        [](void* context, std::vector<unsigned>* ids) {
            static_cast<std::vector<std::vector<unsigned>>*>(context)->push_back(*ids);
        },
        &reports);
    camera->EnableParametersUpdate(true);

    // 1280 x 480 x 12 bits = 921600 bytes; 100 MB/s allow 108.5 frames per second.
    ASSERT_TRUE(camera->Access()->SetInt("Width", 1280));
    // This is a reference to the camera's own vector, so the checks after later writes see the
    // updated records without asking again.
    const std::vector<DEVICE_PARAMETER_DESC>& records = camera->Parameters();
    EXPECT_EQ(records[camera->RecordOf("Width")].value.AsInt64(), 1280);
    EXPECT_EQ(records[camera->RecordOf("PayloadSize")].value.AsInt64(), 921600);
    // About 108.5. The requested rate of 500 no longer fits, so the coupling lowers the rate
    // itself along with its maximum, and the resulting rate follows.
    const double max = 100000000.0 / 921600.0;
    EXPECT_DOUBLE_EQ(records[camera->RecordOf("AcquisitionFrameRate")].max.AsDouble(), max);
    EXPECT_DOUBLE_EQ(records[camera->RecordOf("AcquisitionFrameRate")].value.AsDouble(), max);
    EXPECT_DOUBLE_EQ(records[camera->RecordOf("ResultingFrameRate")].value.AsDouble(), max);
    // The written feature is reported first, then its dependents one at a time in the order they
    // are derived: payload, rate, resulting rate.
    const std::vector<std::vector<unsigned>> expected{{camera->RecordOf("Width")},
                                                      {camera->RecordOf("PayloadSize")},
                                                      {camera->RecordOf("AcquisitionFrameRate")},
                                                      {camera->RecordOf("ResultingFrameRate")}};
    EXPECT_EQ(reports, expected);

    // Mono8: a smaller payload; the table's maximum of 1000 is the cap.
    reports.clear();
    // One byte a pixel gives 1280 x 480 = 614400 bytes, so the maximum rises to about 162.8, still
    // below the cap.
    ASSERT_TRUE(camera->Access()->SetEnum("PixelFormat", "Mono8"));
    EXPECT_EQ(records[camera->RecordOf("PayloadSize")].value.AsInt64(), 614400);
    EXPECT_DOUBLE_EQ(records[camera->RecordOf("AcquisitionFrameRate")].max.AsDouble(), 100000000.0 / 614400.0);
    EXPECT_EQ(records[camera->RecordOf("PixelFormat")].value.AsInt64(), camera->RecordOfEntry("PixelFormat", "Mono8"));

    // A write that changes nothing reports nothing; updates switched off report nothing.
    reports.clear();
    ASSERT_TRUE(camera->Access()->SetInt("Width", 1280));
    EXPECT_TRUE(reports.empty());
    // With updates off, the write is accepted but the record is not refreshed: it still says 1280
    // after 640 was set.
    camera->EnableParametersUpdate(false);
    ASSERT_TRUE(camera->Access()->SetInt("Width", 640));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(records[camera->RecordOf("Width")].value.AsInt64(), 1280);
}

// With limit=resulting the bandwidth bounds only the rate the camera reaches: the AcquisitionFrameRate
// range stays the table's, and ResultingFrameRate follows both the requested rate and the size.
TEST(FeatureTable, CouplingLimitedInTheResultingRateOnly)
{
    std::string table = kTable;
    // If the coupling text in the shared table changes, find returns npos and replace throws, so
    // the test cannot silently run without the limit.
    table.replace(table.find("coupling bandwidth=100000000"), std::string("coupling bandwidth=100000000").size(),
                  "coupling bandwidth=100000000 limit=resulting");
    auto camera = Make(table);
    ASSERT_TRUE(camera);
    // Needed even without a callback, because the records follow writes only while updates are
    // enabled.
    camera->EnableParametersUpdate(true);
    const std::vector<DEVICE_PARAMETER_DESC>& records = camera->Parameters();
    const unsigned rate = camera->RecordOf("AcquisitionFrameRate");
    const unsigned resulting = camera->RecordOf("ResultingFrameRate");
    struct Step
    {
        const char* feature;
        double value;
        double expectedResulting;
    };
    // 1280 x 480 x 12 bits = 921600 bytes; 640 x 480 x 12 bits = 460800 bytes.
    const Step steps[] = {
        {"Width", 1280, 100000000.0 / 921600.0},
        {"AcquisitionFrameRate", 900, 100000000.0 / 921600.0},
        {"Width", 640, 100000000.0 / 460800.0},
        {"AcquisitionFrameRate", 150, 150},
    };
    // The steps build on each other. With 921600 bytes the result stays near 108.5 whether 500 or
    // 900 is requested; 460800 bytes allow about 217; a request of 150 is below that and is
    // reached in full.
    for (const Step& step : steps)
    {
        SCOPED_TRACE(std::string(step.feature) + " " + std::to_string(step.value));
        // The setters accept only their own kind, so Width must go through SetInt and the rate
        // through SetFloat.
        const bool width = std::string(step.feature) == "Width";
        ASSERT_TRUE(width ? camera->Access()->SetInt(step.feature, static_cast<long>(step.value))
                          : camera->Access()->SetFloat(step.feature, step.value));
        EXPECT_DOUBLE_EQ(records[rate].max.AsDouble(), 1000.0);
        EXPECT_DOUBLE_EQ(records[resulting].value.AsDouble(), step.expectedResulting);
    }
    // The request is kept as written, because this kind of coupling never lowers it.
    EXPECT_DOUBLE_EQ(records[rate].value.AsDouble(), 150.0);
}

TEST(FeatureTable, BadTablesNameTheLine)
{
    struct Row
    {
        const char* text;
        const char* message;
    };
    // Each text has one defect. Commands are checked against the features they set: Width=640 is
    // refused when the table has no Width, and Width=wide when it has one but the value is no
    // integer. The sets key is accepted on commands but not on an int.
    const Row rows[] = {
        {"int Width\n", "the first item must be the root category"},
        {"category Root\nint Width value=abc\n", "line 2: bad value 'abc' for 'value'"},
        {"category Root\nint Width colour=red\n", "line 2: unknown key 'colour'"},
        {"category Root\nint Width category=Nowhere\n", "unknown category 'Nowhere'"},
        {"category Root\nenum PixelFormat entries=\"Mono8=1\" value=Mono9\n", "line 2: unknown entry 'Mono9'"},
        {"category Root\nenum PixelFormat\n", "line 2: enumeration without entries"},
        {"category Root\nenum PixelFormat entries=\"Mono8\"\n", "line 2: bad entry 'Mono8'"},
        {"category Root\nint A\nint A\n", "duplicate feature 'A'"},
        {"category Root\nstring S value=\"open\n", "line 2: unterminated quote"},
        {"category Root\nwidget W\n", "line 2: expected '<kind> <name> key=value ...'"},
        {"category Root\nint W access=XX\n", "line 2: bad value 'XX' for 'access'"},
        {"category Root\ncoupling speed=3\n", "line 2: bad coupling 'speed=3'"},
        {"category Root\ncoupling bandwidth=1 limit=exposure\n", "line 2: bad coupling 'limit=exposure'"},
        {"category Root\ncommand C sets=\"Width\"\n", "line 2: bad effect 'Width'"},
        {"category Root\ncommand C sets=\"Width=640\"\n",
         "command 'C' sets 'Width' to '640', which is no value of such a feature"},
        {"category Root\nint Width\ncommand C sets=\"Width=wide\"\n",
         "command 'C' sets 'Width' to 'wide', which is no value of such a feature"},
        {"category Root\nenum E entries=\"A=0\"\ncommand C sets=\"E=B\"\n", "command 'C' sets 'E' to 'B'"},
        {"category Root\nint Width sets=\"Width=1\"\n", "line 2: unknown key 'sets'"},
    };
    for (const Row& row : rows)
    {
        std::string error;
        EXPECT_EQ(SimCamera::FromText(row.text, &error), nullptr) << row.text;
        // The message is searched for as a part of the error, so text around it may vary.
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
    std::string error;
    // A file that cannot be opened is reported in the same way as a bad table, by a null camera
    // and an error text.
    EXPECT_EQ(SimCamera::FromFile("/nonexistent/camera.features", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// Members join their category wherever it is declared, in file order; a name given twice is refused
// even when it names a category that others joined first.
TEST(FeatureTable, MembersJoinTheirCategoryWhereverItIsDeclared)
{
    // Early names Bulk one line before Bulk is declared, so membership cannot be settled while
    // reading line by line.
    std::string text = "category Root\nint Early category=Bulk value=1\ncategory Bulk\n";
    for (unsigned i = 0; i < 20000; ++i)
        text += "int Bulk" + std::to_string(i) + " category=Bulk value=" + std::to_string(i) + "\n";
    FeatureTable table;
    std::string error;
    ASSERT_TRUE(table.Parse(text, &error)) << error;
    const size_t bulk = table.Find("Bulk");
    ASSERT_NE(bulk, FeatureTable::NPOS);
    // A copy, so it stays valid and unchanged whatever is parsed into the table later.
    const FEATURE category = table.Snapshot(bulk);
    // The 20000 generated features and Early. The front and back checks show that the members keep
    // file order.
    ASSERT_EQ(category.children.size(), 20001u);
    EXPECT_EQ(category.children.front(), table.Find("Early"));
    EXPECT_EQ(category.children.back(), table.Find("Bulk19999"));
    EXPECT_EQ(table.Snapshot(table.Find("Bulk19999")).category, "Bulk");
    EXPECT_EQ(table.Snapshot(table.Root()).children, std::vector<size_t>{bulk});

    EXPECT_FALSE(table.Parse("category Root\nint A category=C\ncategory C\ncategory C\n", &error));
    EXPECT_EQ(error, "duplicate feature 'C'");
    // A category that names itself counts as unknown, which keeps this loop out of the tree.
    EXPECT_FALSE(table.Parse("category Root\ncategory C category=C\n", &error));
    EXPECT_EQ(error, "feature 'C' names an unknown category 'C'");
    // Root, Bulk, Early and the 20000 others: both failed parses above ran on this same object and
    // left its content in place.
    EXPECT_EQ(table.Count(), 20003u) << "a refused table leaves the last one";
}

// A command with effects changes the listed features as the camera would, reports them and runs the
// coupling; a refused command changes nothing.
TEST(FeatureTable, CommandEffectsSetFeatures)
{
    // The commands are appended after the coupling line, so items may follow it. Preset touches an
    // integer, an enumeration, a write-only flag and a string in one go.
    const std::string text =
        std::string(kTable) +
        "command Preset sets=\"Width=320,Height=240,PixelFormat=Mono8,Flag=0,DeviceVendorName=Other\"\n"
        "command Plain\n";
    auto camera = Make(text);
    ASSERT_TRUE(camera);
    std::vector<std::vector<size_t>> reports;
    FeatureTable& table = camera->Table();
    // The table reports its own feature indexes, not the record IDs that the camera's update
    // callback passes on.
    table.SetChangeListener([&](const std::vector<size_t>& features) { reports.push_back(features); });

    ASSERT_TRUE(table.Execute("Preset"));
    EXPECT_EQ(table.Snapshot(table.Find("Width")).intValue, 320);
    EXPECT_EQ(table.Snapshot(table.Find("Height")).intValue, 240);
    // This is the position in the enumeration's entry list, where Mono8 comes first, not the
    // entry's number.
    EXPECT_EQ(table.Snapshot(table.Find("PixelFormat")).entry, 0u);
    EXPECT_EQ(table.Snapshot(table.Find("Flag")).intValue, 0);
    EXPECT_EQ(table.Snapshot(table.Find("DeviceVendorName")).text, "Other");
    EXPECT_EQ(table.Snapshot(table.Find("PayloadSize")).intValue, 320 * 240);  // coupled: 8 bits a pixel
    EXPECT_EQ(table.Snapshot(table.Find("Preset")).executions, 1u);
    // The whole command makes a single report that holds the listed features together with the
    // coupled PayloadSize.
    ASSERT_EQ(reports.size(), 1u);
    for (const char* name : {"Width", "Height", "PixelFormat", "PayloadSize", "DeviceVendorName"})
        EXPECT_NE(std::find(reports[0].begin(), reports[0].end(), table.Find(name)), reports[0].end()) << name;
    // Only the execution is a write.
    EXPECT_EQ(table.WriteLog(), (std::vector<FEATURE_WRITE>{{"Execute", "Preset", "", true}}));

    table.SetRefused("Preset", true);
    // Width moves away from the preset's 320 first; otherwise an effect applied despite the
    // refusal would go unnoticed.
    ASSERT_TRUE(table.SetInt("Width", 640));
    EXPECT_FALSE(table.Execute("Preset"));
    EXPECT_EQ(table.Snapshot(table.Find("Width")).intValue, 640);
    // A refusal applies to the named command alone, and a command without effects still executes.
    EXPECT_TRUE(table.Execute("Plain"));
}

}  // namespace

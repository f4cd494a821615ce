// Shared pieces of the make plugins' tests: each make's plugin is loaded by name through
// CameraControlPlugin and driven on its feature-table fixture (tests/CameraPlugins/fixtures).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "CameraFixture.h"

namespace camtest
{

inline DEVICE_PARAMETER__SETTING IntSetting(unsigned id, int64_t value)
{
    return DEVICE_PARAMETER__SETTING{id, LongDouble::FromInt64(value)};
}

inline DEVICE_PARAMETER__SETTING FloatSetting(unsigned id, double value)
{
    return DEVICE_PARAMETER__SETTING{id, LongDouble(value)};
}

inline StartOptions MakeOptions(const std::string& plugin, CAMERA_SYNC_MODE syncMode = SYNC_NONE,
                                uint32_t interfaceType = CAMERA_INTERFACE_U3V, unsigned offeredTriggers = 0)
{
    StartOptions options;
    options.plugin = plugin;
    options.syncMode = syncMode;
    options.interfaceType = interfaceType;
    options.offeredTriggers = offeredTriggers;
    return options;
}

// Lets the camera report parameter updates to the node (SimCamera::Reports counts them); `ids` keeps
// the IDs of the last report.
inline void ListenToUpdates(CameraFixture& f, std::vector<unsigned>* ids)
{
    f.sim->SetParameterUpdateCallback(
        [](void* context, std::vector<unsigned>* reported) {
            *static_cast<std::vector<unsigned>*>(context) = *reported;
        },
        ids);
}

// Chooses a pixel-format family ("Mono" or "Color") and a component size through the synthesised
// records, as the node does; the writes the camera saw for it. The choice must be accepted.
inline std::vector<std::string> ChooseFormat(CameraFixture& f, const std::string& family, unsigned bits)
{
    f.Table().ClearWriteLog();
    const unsigned familyId = f.Id("_PIXEL_FORMAT_");
    const unsigned sizeId = f.Id("_COMPONENT_SIZE_");
    std::vector<DEVICE_PARAMETER__SETTING> format{IntSetting(familyId, f.Entry(familyId, family)),
                                                  IntSetting(sizeId, f.Entry(sizeId, std::to_string(bits) + " bits"))};
    EXPECT_TRUE(f.Set(format)) << HarnessLog::Dump();
    return f.AllWrites();
}

// What semantic generation must leave on a record: its semantic (when not 0 also the map's record for
// it), its group, and flag bits that must be set and bits that must be clear.
struct MARK_ROW
{
    const char* name;
    uint32_t semantic;
    uint32_t group;
    uint32_t flagsSet = 0;
    uint32_t flagsClear = 0;
};

inline void ExpectMarks(CameraFixture& f, std::initializer_list<MARK_ROW> rows)
{
    for (const MARK_ROW& row : rows)
    {
        SCOPED_TRACE(row.name);
        const unsigned id = f.Id(row.name);
        const DEVICE_PARAMETER_DESC& record = f.Parameters()[id];
        EXPECT_EQ(record.semantic, row.semantic);
        EXPECT_EQ(record.semanticGroup, row.group);
        EXPECT_EQ(record.flags.load() & row.flagsSet, row.flagsSet);
        EXPECT_EQ(record.flags.load() & row.flagsClear, 0u);
        if (row.semantic != SEMANTIC_NONE)
        {
            EXPECT_EQ(f.SemanticId(row.semantic), id);
        }
    }
}

// A step of initialisation that must succeed: refusing every write to `feature` fails initialisation
// with `message` at level 2.
struct REFUSAL_ROW
{
    const char* feature;
    const char* message;
};

inline void ExpectRequiredSteps(const std::string& table, StartOptions options, const std::vector<REFUSAL_ROW>& rows)
{
    for (const REFUSAL_ROW& row : rows)
    {
        SCOPED_TRACE(row.feature);
        const std::string feature = row.feature;
        options.prepare = [feature](FeatureTable& camera) { camera.SetRefused(feature, true); };
        CameraFixture f;
        EXPECT_FALSE(f.Start(table, options));
        EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    }
}

}  // namespace camtest

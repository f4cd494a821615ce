// KayaCamera: the parameter records built from KYFGLib's feature definitions (selector groups,
// parents from the category lists, enumeration values as entry IDs), the merge of change
// notifications, and the lookups by name, entry and hardware value.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "KayaCamera.h"
#include "KayaGuard.h"
#include "PluginGlobals.h"

namespace
{

constexpr unsigned TEXT_MAX = 255;
constexpr uint32_t NO_PARENT = INVALID_PARAMETER_ID;

// At most 255 characters, cut and terminated.
template <size_t N>
void CopyText(char (&target)[N], const char* text)
{
    // The limit is written as TEXT_MAX + 1 bytes whatever N is, so every target must hold at least
    // 256 characters; a smaller array fails to compile instead of being overrun.
    static_assert(N > TEXT_MAX);
    // A null text gives an empty string, so optional descriptor fields can be passed without a
    // check.
    std::snprintf(target, TEXT_MAX + 1, "%s", text ? text : "");
}

// The display name of a selector's group: the first "Selector" (any case) taken out.
void RemoveSelectorWord(char* text)
{
    static const char WORD[] = "selector";
    // sizeof counts the terminator, so the length compared and removed is 8.
    const size_t length = sizeof(WORD) - 1;
    for (char* at = text; *at; ++at)
        if (strncasecmp(at, WORD, length) == 0)
        {
            // Source and target overlap, which memmove allows and memcpy does not; the extra byte
            // carries the terminator along. "GainSelector" becomes "Gain".
            std::memmove(at, at + length, std::strlen(at + length) + 1);
            return;
        }
}

// The record type a notification of `interfaceType` may update; DPT_OTHER for none.
uint32_t RecordTypeOf(uint32_t interfaceType)
{
    // Commands, strings, categories and enumeration entries fall to the default, so a notification
    // about one of them can change flags but no value.
    switch (interfaceType)
    {
    case NODE_TYPE_INTEGER: return DPT_INT;
    case NODE_TYPE_BOOLEAN: return DPT_BOOL;
    case NODE_TYPE_FLOAT: return DPT_FLOAT;
    case NODE_TYPE_ENUMERATION: return DPT_ENUM;
    default: return DPT_OTHER;
    }
}

}  // namespace

// KYFGLib hands back the context registered in EnumParameters, the camera itself. Exceptions end
// here, because they must not unwind through the library's own frames.
void CameraParametersCallback(void* context, NodeDescriptor* descriptor, int grouping)
{
    if (!context || !descriptor)
        return;
    auto* camera = static_cast<KayaCamera*>(context);
    try
    {
        camera->ParameterCallback(descriptor, grouping);
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Parameter callback failed", camera->GlobalID());
    }
}

// Rebuilds the whole table. The callback is registered first, since the definitions requested next
// arrive through it, one AddDefinition call for each. Only definitions delivered before the
// request returns become records, because m_enumerating is cleared right after it.
bool KayaCamera::EnumParameters()
{
    // A parameter ID is an index into this vector, so every ID obtained earlier is void from here
    // on.
    m_parameters.clear();
    m_enumerating = true;
    const bool requested =
        KYFG_SetCameraConfigurationParameterCallback(m_camera, CameraParametersCallback, this) == FGSTATUS_OK &&
        KYFG_GetCameraConfigurationParameterDefinitions(m_camera) == FGSTATUS_OK;
    m_enumerating = false;
    if (!requested)
        return false;
    // Entries are records of their own, so a current value can be turned into an entry's ID only
    // when the whole table has been read.
    ConvertEnumerationValues();
    return true;
}

void KayaCamera::ParameterCallback(NodeDescriptor* descriptor, int)
{
    // Changes may arrive during the enumeration too; they go to the update, which drops them while
    // m_updatesEnabled is false.
    if (descriptor->notification == NODE_NOTIFY_CHANGE)
        ParameterCallback_Update(descriptor);
    else if (m_enumerating)  // definitions belong to the request; the records are fixed afterwards
        AddDefinition(descriptor);
}

// Takes IDs rather than references, because each push_back on m_parameters may move the records. A
// parent of NO_PARENT leaves the child at the top level.
void KayaCamera::AddChild(uint32_t parent, unsigned child)
{
    if (parent != NO_PARENT && parent < m_parameters.size())
        m_parameters[parent].children.push_back(child);
}

// Turns one definition into a record, or two for a selector. Parents are looked up among the
// records already added, so a category or selector must be delivered before the features below it.
// Example: a selector arriving when the table holds 40 records creates its group as 40 and itself
// as 41 with parent 40; a later feature governed by that selector finds 41 and is placed under 40.
void KayaCamera::AddDefinition(const NodeDescriptor* descriptor)
{
    if (!descriptor->name || !descriptor->displayName || !descriptor->name[0])
        return;
    DEVICE_PARAMETER_DESC record;
    CopyText(record.name, descriptor->name);
    CopyText(record.displayName, descriptor->displayName);
    CopyText(record.description, descriptor->description);
    record.flags = (descriptor->writable ? 0u : uint32_t(DPF_READ_ONLY)) |
                   (descriptor->available ? 0u : uint32_t(DPF_NOT_AVAILABLE));

    // Parent: the group of the governing selector, else the category (second entry of the list).
    uint32_t parent = NO_PARENT;
    // A feature that names a selector never falls back to its category: if the selector's group is
    // not found, it is dropped below as an orphan.
    if (descriptor->selectorName)
    {
        const unsigned selector = FindParameter(descriptor->selectorName);
        // The selector's group sits right before it and is its parent.
        if (ValidID(selector) && selector > 0 && m_parameters[selector].parent == selector - 1 &&
            m_parameters[selector - 1].kind == DPK_GROUP && !m_parameters[selector - 1].name[0])
            parent = selector - 1;
    }
    else if (descriptor->categories && descriptor->categoryCount >= 2)
    {
        const unsigned category = FindParameter(descriptor->categories[1]);
        if (ValidID(category))
            parent = category;
    }
    // Only categories may stand without a parent, as the top level of the tree.
    if (parent == NO_PARENT && descriptor->interfaceType != NODE_TYPE_CATEGORY)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Orphan parameter %s", m_globalId, record.name);
        return;
    }

    // A selector is listed as "Selector" inside a group named after what it selects.
    if (descriptor->isSelector)
    {
        // The group's name is left unset; the lookup above relies on an empty name to tell such a
        // group from a category, which carries its own.
        DEVICE_PARAMETER_DESC group;
        group.kind = DPK_GROUP;
        CopyText(group.displayName, record.displayName);
        RemoveSelectorWord(group.displayName);
        std::memcpy(group.description, record.description, sizeof(group.description));
        // The flags are atomic, so they are copied through an explicit load.
        group.flags = record.flags.load();
        group.parent = parent;
        // The ID is the size before the append, that is, the index the group is about to get.
        const unsigned groupId = static_cast<unsigned>(m_parameters.size());
        m_parameters.push_back(group);
        AddChild(parent, groupId);
        CopyText(record.displayName, "Selector");
        parent = groupId;
    }

    switch (descriptor->interfaceType)
    {
    case NODE_TYPE_INTEGER:
        record.kind = DPK_PARAMETER;
        record.type = DPT_INT;
        record.value = LongDouble::FromInt64(descriptor->intValue);
        record.min = LongDouble::FromInt64(descriptor->intMin);
        record.max = LongDouble::FromInt64(descriptor->intMax);
        record.increment = LongDouble::FromInt64(descriptor->intIncrement);
        // The range test covers every representation the enumeration places from HEX to MAC, so it
        // depends on the order of those constants.
        if (descriptor->representation >= NODE_REPRESENTATION_HEX &&
            descriptor->representation <= NODE_REPRESENTATION_MAC)
            record.flags |= DPF_SHOW_HEX;
        break;
    case NODE_TYPE_BOOLEAN:
        record.kind = DPK_PARAMETER;
        record.type = DPT_BOOL;
        record.value = LongDouble::FromInt64(descriptor->boolValue ? 1 : 0);
        record.min = LongDouble::FromInt64(0);
        record.max = LongDouble::FromInt64(1);
        record.increment = LongDouble::FromInt64(1);
        break;
    case NODE_TYPE_COMMAND:
        record.kind = DPK_PARAMETER;
        record.type = DPT_COMMAND;
        break;
    case NODE_TYPE_FLOAT:
        record.kind = DPK_PARAMETER;
        record.type = DPT_FLOAT;
        record.value = LongDouble(descriptor->floatValue);
        record.min = LongDouble(descriptor->floatMin);
        record.max = LongDouble(descriptor->floatMax);
        record.increment = LongDouble(descriptor->floatIncrement);
        break;
    case NODE_TYPE_STRING:
        record.kind = DPK_PARAMETER;
        record.type = DPT_STRING;
        // The numeric cells cannot hold text, so the string's value takes the place of the
        // description copied above.
        CopyText(record.description, descriptor->stringValue);
        break;
    case NODE_TYPE_CATEGORY:
        record.kind = DPK_GROUP;
        record.type = 0;
        break;
    case NODE_TYPE_ENUMERATION:
        record.kind = DPK_PARAMETER;
        record.type = DPT_ENUM;
        record.value = LongDouble::FromInt64(descriptor->intValue);  // an entry ID after the enumeration
        break;
    case NODE_TYPE_ENUM_ENTRY:
        record.kind = DPK_ENTRY;
        record.type = DPT_ENUM;
        record.value = LongDouble::FromInt64(descriptor->intValue);
        // An entry is a choice, not a setting, so it never shows as read-only or unavailable,
        // whatever the descriptor says. ParameterCallback_Update keeps the same rule.
        record.flags &= ~unsigned(DPF_READ_ONLY | DPF_NOT_AVAILABLE);
        break;
    default:
        Log(LOG_LEVEL_ERROR, "Camera %u: Unknown parameter type (%s / %u)", m_globalId, record.name,
            descriptor->interfaceType);
        return;
    }
    record.parent = parent;
    const unsigned id = static_cast<unsigned>(m_parameters.size());
    m_parameters.push_back(record);
    AddChild(parent, id);
}

// Replaces each enumeration's hardware value with the ID of the matching entry. Example: a current
// value of 2, whose entry is record 57, is stored as 57. When no entry matches, the error is
// logged and the hardware value stays in the record.
void KayaCamera::ConvertEnumerationValues()
{
    for (unsigned id = 0; id < m_parameters.size(); ++id)
    {
        DEVICE_PARAMETER_DESC& record = m_parameters[id];
        // Entries have the type DPT_ENUM as well; the test on kind leaves their hardware values
        // alone, which the lookup by value needs.
        if (record.kind != DPK_PARAMETER || record.type != DPT_ENUM)
            continue;
        const uint64_t hardwareValue = static_cast<uint64_t>(record.value.AsInt64());
        const unsigned entry = FindEnumIDFromHWEnumValue(id, hardwareValue);
        if (entry == INVALID_PARAMETER_ID)
            Log(LOG_LEVEL_ERROR, "Camera %u: Parameter %s has unknown current value (%llx)", m_globalId, record.name,
                static_cast<unsigned long long>(hardwareValue));
        else
            record.value = LongDouble::FromInt64(entry);
    }
}

// Merges one change into its record, lets the camera code react, and tells the host only if
// something changed. The record's place, kind and type stay as enumerated.
void KayaCamera::ParameterCallback_Update(NodeDescriptor* descriptor)
{
    if (!descriptor->name)
        return;
    // Held until the method returns, including the host's callback, so whoever clears
    // m_updatesEnabled under this guard knows that no merge is still running.
    KayaGuardLock lock(&m_guard);
    // The node appends its own records to the table before it registers its callback: until then
    // the table may grow under this thread and is not read here.
    if (!m_updatesEnabled || !m_parameterUpdate)
        return;
    const unsigned id = FindParameter(descriptor->name);
    if (!ValidID(id))
        return;
    DEVICE_PARAMETER_DESC& record = m_parameters[id];
    // Taken before the first store, so that the comparison at the end sees the old state.
    const DeviceParameterSnapshot before(record);

    // Each flag is changed by one atomic operation on its own bit, so the record's other flags
    // survive.
    if (descriptor->writable)
        record.flags.fetch_and(~uint32_t(DPF_READ_ONLY));
    else
        record.flags.fetch_or(DPF_READ_ONLY);
    if (descriptor->available)
        record.flags.fetch_and(~uint32_t(DPF_NOT_AVAILABLE));
    else
        record.flags.fetch_or(DPF_NOT_AVAILABLE);

    // The grabber timers own these values while they drive them.
    const bool timingDriven =
        ((m_triggerModes & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)) && record.semantic == SEMANTIC_FRAME_RATE) ||
        ((m_triggerModes & TRIGGER_PULSE_WIDTH) && record.semantic == SEMANTIC_EXPOSURE);
    // A notification whose type does not match the record's changes no value.
    const bool sameType = record.kind == DPK_PARAMETER && RecordTypeOf(descriptor->interfaceType) == record.type;
    // An unavailable parameter keeps its last value and limits; only its flags change.
    if (descriptor->available && sameType)
        switch (descriptor->interfaceType)
        {
        case NODE_TYPE_INTEGER:
            record.value.Store(LongDouble::FromInt64(descriptor->intValue));
            record.min.Store(LongDouble::FromInt64(descriptor->intMin));
            record.max.Store(LongDouble::FromInt64(descriptor->intMax));
            break;
        case NODE_TYPE_BOOLEAN: record.value.Store(LongDouble::FromInt64(descriptor->boolValue ? 1 : 0)); break;
        case NODE_TYPE_FLOAT:
            // The limits follow the camera even while a timer drives the parameter; only the value
            // is withheld.
            record.min.Store(LongDouble(descriptor->floatMin));
            record.max.Store(LongDouble(descriptor->floatMax));
            if (!timingDriven)
                record.value.Store(LongDouble(descriptor->floatValue));
            break;
        case NODE_TYPE_ENUMERATION:
            // The camera reports the hardware value, while the record holds an entry ID, as after
            // ConvertEnumerationValues.
            record.value.Store(
                LongDouble::FromInt64(FindEnumIDFromHWEnumValue(id, static_cast<uint64_t>(descriptor->intValue))));
            break;
        default: break;
        }
    // Undoes for entries what the flag updates above may have set.
    if (descriptor->interfaceType == NODE_TYPE_ENUM_ENTRY)
        record.flags.fetch_and(~uint32_t(DPF_READ_ONLY | DPF_NOT_AVAILABLE));

    // The list starts with the notified parameter and is passed by pointer, so the camera code can
    // add others that changed with it; it can also set the flag when the record itself looks the
    // same.
    std::vector<unsigned> ids{id};
    bool changed = false;
    CameraControl("ParamUpdateCallback", 0, [&](CameraHW& camera) {
        camera.ParamUpdateCallback(&ids, &changed);
        return 0;
    });
    changed = changed || before.Changed(record, !timingDriven);
    if (changed && m_parameterUpdate)
        m_parameterUpdate(&ids);
}

// eBusCamera: the parameter vector built from the device's parameter array, the merging of the SDK's
// change reports and the lookups.
#include <strings.h>

#include <cfloat>
#include <cstring>

#include "PluginGlobals.h"
#include "eBusCamera.h"

namespace
{

// At most 255 characters and the terminator.
void CopyName(char (&target)[256], const PvString& text)
{
    // strncpy writes no terminator when the text fills all 255 bytes, so the last byte is set by
    // hand.
    std::strncpy(target, text.GetAscii(), sizeof(target) - 1);
    target[sizeof(target) - 1] = 0;
}

DEVICE_PARAMETER_DESC NewRecord(uint32_t kind, uint32_t type)
{
    DEVICE_PARAMETER_DESC record;
    record.kind = kind;
    record.type = type;
    return record;
}

// Replaces the bits of `mask` in `flags` by those of `bits`, each bit changed once.
void ReplaceFlags(atomic_flags<unsigned int>& flags, unsigned mask, unsigned bits)
{
    // With a mask of 3 and bits of 1 this sets bit 0 and the next step clears bit 1. A bit that
    // already has its new value never shows the opposite one to a concurrent reader.
    if (bits & mask)
        flags |= bits & mask;
    if (mask & ~bits)
        flags &= ~(mask & ~bits);
}

}  // namespace

// A record's id is its index in m_parameters, and the parent must already be in the table. The
// push may reallocate the vector, so references to records taken earlier are invalid after this
// call.
unsigned eBusCamera::AppendRecord(const DEVICE_PARAMETER_DESC& record, unsigned parent)
{
    const auto id = static_cast<unsigned>(m_parameters.size());
    m_parameters.push_back(record);
    m_parameters[parent].children.push_back(id);
    return id;
}

// Rebuilds the table as a flat vector in which parents come before their children and are linked
// by index. A parameter that cannot be described is skipped and does not fail the whole run; only
// a missing parameter array returns false, and then the table holds just the root.
bool eBusCamera::EnumParameters()
{
    m_parameters.clear();
    DEVICE_PARAMETER_DESC root = NewRecord(DPK_GROUP, DPT_BOOL);
    std::strcpy(root.name, "Root");
    std::strcpy(root.displayName, "Root");
    m_parameters.push_back(root);

    m_deviceParameters = m_device ? m_device->GetParameters() : nullptr;
    if (!m_deviceParameters)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get device parameter array", m_globalId);
        return false;
    }
    // Maps full category paths to record ids. The seeded entry for the root, which was pushed
    // first and so has id 0, is what ends the recursion in EnumParameters_GetGroupID.
    std::map<std::string, unsigned> groups{{"Root", 0}};
    const uint32_t count = m_deviceParameters->GetCount();
    for (uint32_t i = 0; i < count; ++i)
    {
        PvGenParameter* parameter = m_deviceParameters->Get(i);
        PvGenType type = PvGenTypeUndefined;
        PvString path;
        if (!parameter || !parameter->IsImplemented() || parameter->GetType(type).IsFailure() ||
            parameter->GetCategory(path).IsFailure())
            continue;
        const unsigned group = EnumParameters_GetGroupID(groups, path.GetAscii());
        if (group == INVALID_PARAMETER_ID)
            continue;

        DEVICE_PARAMETER_DESC record = NewRecord(DPK_PARAMETER, DPT_BOOL);
        PvString text;
        if (parameter->GetName(text).IsOK())
            CopyName(record.name, text);
        if (parameter->GetDisplayName(text).IsOK())
            CopyName(record.displayName, text);
        if (parameter->GetToolTip(text).IsOK())
            CopyName(record.description, text);
        record.flags = (parameter->IsWritable() ? 0u : unsigned(DPF_READ_ONLY)) |
                       (parameter->IsAvailable() ? 0u : unsigned(DPF_NOT_AVAILABLE));
        record.parent = group;
        const bool readable = parameter->IsReadable();
        // Added before its type is examined, because enum entries need the id of their parent. A
        // kind that turns out to be unsupported is taken out again below.
        const unsigned id = AppendRecord(record, group);
        DEVICE_PARAMETER_DESC& added = m_parameters[id];
        bool kept = true;
        switch (type)
        {
        case PvGenTypeInteger:
            added.type = DPT_INT;
            if (readable)
                UpdateIntegerParam(added, dynamic_cast<PvGenInteger*>(parameter));
            break;
        case PvGenTypeEnum:
        {
            auto* enumeration = dynamic_cast<PvGenEnum*>(parameter);
            int64_t entries = 0;
            if (!enumeration || enumeration->GetEntriesCount(entries).IsFailure())
            {
                kept = false;
                break;
            }
            added.type = DPT_ENUM;
            for (int64_t j = 0; j < entries; ++j)
            {
                const PvGenEnumEntry* entry = nullptr;
                // A skipped entry leaves no record, so the position of an entry among the children
                // can differ from its index in the SDK.
                if (enumeration->GetEntryByIndex(j, &entry).IsFailure() || !entry)
                    continue;
                DEVICE_PARAMETER_DESC item = NewRecord(DPK_ENTRY, DPT_ENUM);
                if (entry->GetName(text).IsOK())
                    CopyName(item.name, text);
                if (entry->GetDisplayName(text).IsOK())
                    CopyName(item.displayName, text);
                if (entry->GetToolTip(text).IsOK())
                    CopyName(item.description, text);
                int64_t value = 0;
                // An entry without a usable value still gets a record, marked as not available, so
                // that a later change report can find it by name and fill it in.
                if (entry->IsAvailable() && entry->GetValue(value).IsOK())
                    item.value = LongDouble::FromInt64(value);
                else
                    item.flags = DPF_NOT_AVAILABLE;
                // May move the table, after which `added` must not be used; the enum update below
                // looks the record up again by id.
                AppendRecord(item, id);
            }
            // Runs after the loop because the current value is stored as the id of one of the
            // entries just appended.
            if (readable)
                UpdateEnumParam(m_parameters[id], id, enumeration);
            break;
        }
        case PvGenTypeBoolean:
            added.type = DPT_BOOL;
            if (readable)
                UpdateBooleanParam(added, dynamic_cast<PvGenBoolean*>(parameter));
            break;
        case PvGenTypeString:
            added.type = DPT_STRING;
            if (readable)
                UpdateStringParam(added, dynamic_cast<PvGenString*>(parameter));
            break;
        case PvGenTypeCommand: added.type = DPT_COMMAND; break;
        case PvGenTypeFloat:
            added.type = DPT_FLOAT;
            if (readable)
                UpdateFloatParam(added, dynamic_cast<PvGenFloat*>(parameter));
            break;
        default: kept = false; break;
        }
        if (!kept)
        {
            // No path that clears `kept` has appended entries, so the last record and the group's
            // last child are both this parameter.
            m_parameters.pop_back();
            m_parameters[group].children.pop_back();
            continue;
        }
        // Change reports arrive in OnParameterUpdate. Registration comes last, once the record is
        // complete and certain to stay.
        if (type != PvGenTypeString)
            parameter->RegisterEventSink(this);
    }
    return true;
}

// Resolves a path from its end towards the root, creating the groups on the way that are not known
// yet. For "A\B\C" the leaf is C and the parent path "A\B", so A gets its record first, then B,
// then C. An empty leaf, as after a trailing backslash, gives INVALID_PARAMETER_ID.
unsigned eBusCamera::EnumParameters_GetGroupID(std::map<std::string, unsigned>& groups, const std::string& path)
{
    if (auto known = groups.find(path); known != groups.end())
        return known->second;
    // A path without a backslash names a category directly under the root.
    const size_t slash = path.rfind('\\');
    const std::string parentPath = slash == std::string::npos ? std::string("Root") : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Looked up by the leaf name alone and before the recursion, so an unknown category does not
    // create the groups above it.
    PvGenCategory* category = leaf.empty() ? nullptr : m_deviceParameters->GetCategory(leaf.c_str());
    if (!category)
        return INVALID_PARAMETER_ID;
    const unsigned parent = EnumParameters_GetGroupID(groups, parentPath);
    if (parent == INVALID_PARAMETER_ID)
        return INVALID_PARAMETER_ID;
    DEVICE_PARAMETER_DESC group = NewRecord(DPK_GROUP, DPT_BOOL);
    PvString text;
    if (category->GetName(text).IsOK())
        CopyName(group.name, text);
    if (category->GetDisplayName(text).IsOK())
        CopyName(group.displayName, text);
    const unsigned id = AppendRecord(group, parent);
    // Keyed by the full path, so equal leaf names under different parents get separate groups.
    groups[path] = id;
    return id;
}

// A null parameter, as a failed cast gives, leaves the record untouched. Limits that cannot be
// read widen to the whole int64 range and the increment falls back to 1, while an unreadable value
// keeps what the record had.
void eBusCamera::UpdateIntegerParam(DEVICE_PARAMETER_DESC& record, PvGenInteger* parameter)
{
    if (!parameter)
        return;
    int64_t min = INT64_MIN, max = INT64_MAX, increment = 1, value = 0;
    // The default is assigned again on failure, so the result does not depend on what the failed
    // call left in its output.
    if (parameter->GetMin(min).IsFailure())
        min = INT64_MIN;
    if (parameter->GetMax(max).IsFailure())
        max = INT64_MAX;
    if (parameter->GetIncrement(increment).IsFailure())
        increment = 1;
    record.min.Store(LongDouble::FromInt64(min));
    record.max.Store(LongDouble::FromInt64(max));
    record.increment.Store(LongDouble::FromInt64(increment));
    PvGenRepresentation representation = PvGenRepresentationUndefined;
    // The flag is only ever added here. In a change report it lands in the scratch record, and the
    // merge does not carry it over.
    if (parameter->GetRepresentation(representation).IsOK() && representation == PvGenRepresentationHexNumber)
        record.flags |= DPF_SHOW_HEX;
    if (parameter->GetValue(value).IsOK())
        record.value.Store(LongDouble::FromInt64(value));
}

void eBusCamera::UpdateBooleanParam(DEVICE_PARAMETER_DESC& record, PvGenBoolean* parameter)
{
    bool value = false;
    if (parameter && parameter->GetValue(value).IsOK())
        record.value.Store(LongDouble::FromInt64(value ? 1 : 0));
}

// The record holds the id of the matching entry, not the device's number: if the device reports 5
// and the entry with value 5 is record 42, the value becomes 42. A number without an entry leaves
// the record as it was.
void eBusCamera::UpdateEnumParam(DEVICE_PARAMETER_DESC& record, unsigned id, PvGenEnum* parameter)
{
    int64_t value = 0;
    if (!parameter || parameter->GetValue(value).IsFailure())
        return;
    const unsigned entry = FindEnumIDFromHWEnumValue(id, value);
    if (entry != INVALID_PARAMETER_ID)
        record.value.Store(LongDouble::FromInt64(entry));
}

// Limits are stored even when the value cannot be read. No increment is read for floats.
void eBusCamera::UpdateFloatParam(DEVICE_PARAMETER_DESC& record, PvGenFloat* parameter)
{
    if (!parameter)
        return;
    double min = FLT_MIN, max = FLT_MAX, value = 0;
    if (parameter->GetMin(min).IsFailure())
        min = FLT_MIN;
    if (parameter->GetMax(max).IsFailure())
        max = FLT_MAX;
    record.min.Store(LongDouble(min));
    record.max.Store(LongDouble(max));
    if (parameter->GetValue(value).IsOK())
        record.value.Store(LongDouble(value));
}

// The text of a string parameter is kept in the description, where it replaces the tool tip, and
// is cut to 255 characters. A failed read replaces the old text too.
void eBusCamera::UpdateStringParam(DEVICE_PARAMETER_DESC& record, PvGenString* parameter)
{
    PvString value;
    if (!parameter || parameter->GetValue(value).IsFailure())
        value = PvString();
    CopyName(record.description, value);
}

// Reads the changed parameter's state, merges it into the table, lets the camera plugin adjust the
// result and notifies the client only if something changed. The mutex is not recursive and stays
// held through both callbacks, so neither may lead back into this method on the same thread.
void eBusCamera::OnParameterUpdate(PvGenParameter* parameter)
{
    std::lock_guard<std::mutex> lock(m_updateMutex);
    PvGenType type = PvGenTypeUndefined;
    PvString name;
    // The node appends its own records to the table before it registers its callback: until then
    // the table may grow under this thread and is not read here.
    if (!m_updatesEnabled || !m_parameterUpdate || !parameter || parameter->GetType(type).IsFailure() ||
        parameter->GetName(name).IsFailure() || !parameter->IsImplemented())
        return;
    const unsigned id = FindParameter(name.GetAscii());
    if (id == INVALID_PARAMETER_ID)
        return;
    DEVICE_PARAMETER_DESC& stored = m_parameters[id];

    // The parameter's new state is gathered here first, so the stored record is touched only after
    // reading has finished. Enum entries are the exception: they are written straight to their own
    // records.
    DEVICE_PARAMETER_DESC scratch;
    scratch.type = stored.type;
    scratch.semantic = stored.semantic;
    scratch.semanticGroup = stored.semanticGroup;
    scratch.flags = (parameter->IsWritable() ? 0u : unsigned(DPF_READ_ONLY)) |
                    (parameter->IsAvailable() ? 0u : unsigned(DPF_NOT_AVAILABLE));
    const bool readable = parameter->IsReadable();
    bool withValues = readable;
    switch (type)
    {
    case PvGenTypeInteger:
        if (readable)
            UpdateIntegerParam(scratch, dynamic_cast<PvGenInteger*>(parameter));
        break;
    case PvGenTypeBoolean:
        if (readable)
            UpdateBooleanParam(scratch, dynamic_cast<PvGenBoolean*>(parameter));
        break;
    case PvGenTypeFloat:
        if (readable)
            UpdateFloatParam(scratch, dynamic_cast<PvGenFloat*>(parameter));
        break;
    case PvGenTypeString:
        // Only availability and writability reach the record; its text is not refreshed.
        withValues = false;
        break;
    case PvGenTypeEnum:
    {
        auto* enumeration = dynamic_cast<PvGenEnum*>(parameter);
        int64_t entries = 0;
        if (enumeration && enumeration->GetEntriesCount(entries).IsOK())
            for (int64_t j = 0; j < entries; ++j)
            {
                const PvGenEnumEntry* entry = nullptr;
                PvString entryName;
                if (enumeration->GetEntryByIndex(j, &entry).IsFailure() || !entry ||
                    entry->GetName(entryName).IsFailure())
                    continue;
                // Matched by name, since entries skipped during enumeration make the SDK's index
                // unreliable as a position in the table.
                const unsigned entryId = FindEnum(id, entryName.GetAscii());
                if (entryId == INVALID_PARAMETER_ID)
                    continue;
                DEVICE_PARAMETER_DESC& item = m_parameters[entryId];
                int64_t value = 0;
                if (entry->IsAvailable() && entry->GetValue(value).IsOK())
                {
                    item.value.Store(LongDouble::FromInt64(value));
                    item.flags &= ~unsigned(DPF_NOT_AVAILABLE);
                }
                else
                {
                    item.value.Store(LongDouble::FromInt64(0));
                    // Replaces all flags of the entry, whereas the branch above clears just this
                    // one.
                    item.flags = DPF_NOT_AVAILABLE;
                }
            }
        if (readable)
            UpdateEnumParam(scratch, id, enumeration);
        break;
    }
    default: return;  // commands and other kinds carry nothing to merge
    }

    // Taken before the merge, so that the comparison below covers both the device's change and
    // what the camera plugin does to the record.
    const DeviceParameterSnapshot before(stored);
    // A parameter that is not readable at the moment keeps its last known value and limits; only
    // its flags follow the device.
    if (withValues)
    {
        stored.value = scratch.value;
        stored.min = scratch.min;
        stored.max = scratch.max;
        stored.increment = scratch.increment;
    }
    // Restricted to the two bits read from the device, so others such as DPF_SHOW_HEX survive the
    // merge.
    ReplaceFlags(stored.flags, DPF_READ_ONLY | DPF_NOT_AVAILABLE, scratch.flags.load());

    bool changed = false;
    if (CameraHW* camera = m_plugin.Camera())
    {
        std::vector<unsigned> ids{id};
        try
        {
            // May alter the record and report that through `changed`. An exception must not travel
            // on into the SDK code that called this method, so it is logged and the merge goes on.
            camera->ParamUpdateCallback(&ids, &changed);
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Camera plugin failed while merging a parameter change", m_globalId);
        }
    }
    // Either the plugin's word or a difference from the snapshot is enough to notify.
    changed = changed || before.Changed(stored, true);
    if (changed && m_parameterUpdate)
    {
        // Built afresh, because the plugin received a writable pointer to the first list.
        std::vector<unsigned> ids{id};
        m_parameterUpdate(&ids);
    }
}

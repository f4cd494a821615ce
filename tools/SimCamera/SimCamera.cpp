/*
 * Presents a feature table as a flat vector of parameter records and keeps the two in step. The
 * factories parse the table, then Build gives features and entries their record ids and fills the
 * maps between both numberings, on which the later lookups rest. A write through
 * FeatureTableAccess goes to the table only; the table's listener then leads to FeaturesChanged,
 * which makes a fresh record, merges it into the stored one, asks the CameraHW and tells the
 * callback. Changes flow this way only while updates are enabled.
 */
#include "SimCamera.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ParameterUpdate.h"

namespace
{

// Text that does not fit is cut to size - 1 characters and still terminated. The "%s" keeps
// percent signs in the text from being read as formats.
void CopyText(char* target, size_t size, const std::string& text)
{
    std::snprintf(target, size, "%s", text.c_str());
}

uint32_t RecordType(FeatureKind kind)
{
    switch (kind)
    {
    case FeatureKind::Integer: return DPT_INT;
    case FeatureKind::Float: return DPT_FLOAT;
    case FeatureKind::Boolean: return DPT_BOOL;
    case FeatureKind::Enumeration: return DPT_ENUM;
    case FeatureKind::Command: return DPT_COMMAND;
    case FeatureKind::String: return DPT_STRING;
    // Categories end up here; their records are told apart by the kind DPK_GROUP, not by this
    // type.
    default: return DPT_BOOL;
    }
}

uint32_t AccessFlags(FeatureAccess access)
{
    // A write-only feature gets no flag, just like a read-write one; that its value cannot be read
    // shows only in Refresh's withValues.
    return access == FeatureAccess::NA   ? uint32_t(DPF_NOT_AVAILABLE)
           : access == FeatureAccess::RO ? uint32_t(DPF_READ_ONLY)
                                         : 0u;
}

}  // namespace

// The access object merely stores the pointer here, so passing it before construction is complete
// does no harm.
SimCamera::SimCamera() : m_access(this) {}

SimCamera::~SimCamera()
{
    // The listener captures this object, so it is removed before the records it works on are
    // destroyed.
    m_table.SetChangeListener(nullptr);
}

std::unique_ptr<SimCamera> SimCamera::FromText(const std::string& text, std::string* error)
{
    // The constructor is private, so std::make_unique cannot be used. If parsing fails, the
    // unfinished camera is released on return.
    std::unique_ptr<SimCamera> camera(new SimCamera());
    if (!camera->m_table.Parse(text, error))
        return nullptr;
    camera->Build();
    return camera;
}

std::unique_ptr<SimCamera> SimCamera::FromFile(const std::string& path, std::string* error)
{
    std::unique_ptr<SimCamera> camera(new SimCamera());
    if (!camera->m_table.Load(path, error))
        return nullptr;
    // Needs the loaded table: Build takes the feature count and the root from it.
    camera->Build();
    return camera;
}

void SimCamera::Build()
{
    const size_t count = m_table.Count();
    m_parameters.clear();
    m_recordSource.clear();
    // Features that Visit does not reach, or skips as NI, keep the invalid id, which later lookups
    // return as "no record".
    m_featureRecord.assign(count, INVALID_PARAMETER_ID);
    m_entryRecords.assign(count, {});
    Visit(m_table.Root(), INVALID_PARAMETER_ID);
    // Installed last, so that no change can arrive while the records and maps are still being
    // built.
    m_table.SetChangeListener([this](const std::vector<size_t>& features) { FeaturesChanged(features); });
}

// Ids are given in visiting order, a parent before its children. A root holding an enumeration
// with two entries and then an integer gives root 0, enumeration 1, entries 2 and 3, integer 4.
void SimCamera::Visit(size_t index, uint32_t parent)
{
    // Works on a copy, so the table's lock is not held during the recursion.
    const FEATURE feature = m_table.Snapshot(index);
    // For a category this leaves out the members below it too.
    if (feature.access == FeatureAccess::NI)
        return;
    const unsigned id = static_cast<unsigned>(m_parameters.size());
    bool withValues = false;
    m_parameters.push_back(Refresh(feature, &withValues));
    // Records are reached by index, not through a kept reference, because the push_back calls
    // further down may move the vector.
    m_parameters[id].parent = parent;
    // Must grow in step with m_parameters, since a record id indexes both. NPOS in place of an
    // entry marks the feature's own record.
    m_recordSource.emplace_back(index, FeatureTable::NPOS);
    m_featureRecord[index] = id;
    if (parent != INVALID_PARAMETER_ID)
        m_parameters[parent].children.push_back(id);

    if (feature.kind == FeatureKind::Category)
        for (size_t child : feature.children)
            Visit(child, id);
    if (feature.kind == FeatureKind::Enumeration)
    {
        // One slot per entry, including NI ones, so that the entry's position in the table stays a
        // valid index; skipped entries keep the invalid id.
        m_entryRecords[index].assign(feature.entries.size(), INVALID_PARAMETER_ID);
        for (size_t e = 0; e < feature.entries.size(); ++e)
        {
            const FEATURE_ENTRY& entry = feature.entries[e];
            if (entry.access == FeatureAccess::NI)
                continue;
            DEVICE_PARAMETER_DESC record;
            record.kind = DPK_ENTRY;
            record.type = DPT_ENUM;
            CopyText(record.name, sizeof(record.name), entry.name);
            CopyText(record.displayName, sizeof(record.displayName), entry.name);
            record.flags = entry.access == FeatureAccess::NA ? uint32_t(DPF_NOT_AVAILABLE) : 0u;
            // An entry's record holds the camera's number for it, whereas the enumeration's own
            // record holds the record id of the current entry.
            record.value = LongDouble::FromInt64(entry.value);
            record.parent = id;
            const unsigned entryId = static_cast<unsigned>(m_parameters.size());
            m_parameters.push_back(record);
            m_recordSource.emplace_back(index, e);
            m_entryRecords[index][e] = entryId;
            m_parameters[id].children.push_back(entryId);
        }
        // The enumeration's value is read after its entries have records.
        const DEVICE_PARAMETER_DESC refreshed = Refresh(feature, &withValues);
        // The first Refresh found no entry records and left the value unset. Only the value is
        // taken over now, because assigning the whole record would lose its parent and children.
        m_parameters[id].value = refreshed.value;
    }
}

// Builds a new record from the copied feature alone. Parent, children and semantic fields are not
// filled in, so callers have to set or keep them.
DEVICE_PARAMETER_DESC SimCamera::Refresh(const FEATURE& feature, bool* withValues) const
{
    DEVICE_PARAMETER_DESC record;
    record.kind = feature.kind == FeatureKind::Category ? DPK_GROUP : DPK_PARAMETER;
    record.type = RecordType(feature.kind);
    CopyText(record.name, sizeof(record.name), feature.name);
    CopyText(record.displayName, sizeof(record.displayName), feature.displayName);
    CopyText(record.description, sizeof(record.description), feature.description);
    uint32_t flags = AccessFlags(feature.access);
    // Hexadecimal numbers, IP addresses and MAC addresses all get the hexadecimal display flag.
    if (feature.kind == FeatureKind::Integer && feature.representation != FeatureRepresentation::Linear &&
        feature.representation != FeatureRepresentation::Logarithmic)
        flags |= DPF_SHOW_HEX;
    record.flags = flags;
    *withValues = feature.Readable();
    // Write-only and unavailable features leave here with their texts and flags but without value
    // or limits; the caller learns this from withValues.
    if (!*withValues)
        return record;
    switch (feature.kind)
    {
    case FeatureKind::Integer:
        record.value = LongDouble::FromInt64(feature.intValue);
        record.min = LongDouble::FromInt64(feature.intMin);
        record.max = LongDouble::FromInt64(feature.intMax);
        record.increment = LongDouble::FromInt64(feature.intIncrement);
        break;
    case FeatureKind::Boolean: record.value = LongDouble::FromInt64(feature.intValue ? 1 : 0); break;
    case FeatureKind::Float:
        record.value = LongDouble(feature.floatValue);
        record.min = LongDouble(feature.floatMin);
        record.max = LongDouble(feature.floatMax);
        record.increment = LongDouble(feature.floatIncrement);
        break;
    // A string's current text takes the place of the description copied above, as it has no
    // numeric value to go into.
    case FeatureKind::String: CopyText(record.description, sizeof(record.description), feature.text); break;
    case FeatureKind::Enumeration:
    {
        // The feature does not carry its own index, so it is looked up by name. The range checks
        // also cover the first pass of Visit, when the entry list is still empty.
        const size_t index = m_table.Find(feature.name);
        if (index < m_entryRecords.size() && feature.entry < m_entryRecords[index].size())
            record.value = LongDouble::FromInt64(m_entryRecords[index][feature.entry]);
        break;
    }
    default: break;
    }
    return record;
}

void SimCamera::SetCameraHW(CameraHW* camera, unsigned triggerModes)
{
    // The pointer is not owned, so the object must stay alive while updates can arrive. With null
    // the update path skips the question to it.
    m_cameraHW = camera;
    m_triggerModes = triggerModes;
}

void SimCamera::SetParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
{
    m_callback = callback;
    m_callbackContext = context;
}

unsigned SimCamera::RecordOf(const std::string& name) const
{
    const size_t index = m_table.Find(name);
    // NPOS is the largest size_t, so the range check also turns an unknown name into the invalid
    // id.
    return index < m_featureRecord.size() ? m_featureRecord[index] : INVALID_PARAMETER_ID;
}

unsigned SimCamera::RecordOfEntry(const std::string& name, const std::string& entry) const
{
    const size_t index = m_table.Find(name);
    if (index >= m_entryRecords.size())
        return INVALID_PARAMETER_ID;
    const FEATURE feature = m_table.Snapshot(index);
    // Features that are not enumerations have an empty list in m_entryRecords, so the loop ends at
    // once. An NI entry is found by name but yields the invalid id stored in its slot.
    for (size_t e = 0; e < feature.entries.size() && e < m_entryRecords[index].size(); ++e)
        if (feature.entries[e].name == entry)
            return m_entryRecords[index][e];
    return INVALID_PARAMETER_ID;
}

// On failure the outputs are left as they were.
bool SimCamera::FeatureOf(unsigned id, size_t* feature, size_t* entry) const
{
    if (id >= m_recordSource.size())
        return false;
    *feature = m_recordSource[id].first;
    *entry = m_recordSource[id].second;
    return true;
}

void SimCamera::FeaturesChanged(const std::vector<size_t>& features)
{
    // Changes made while updates are off are dropped, not queued: the record keeps its old content
    // until the feature is reported again.
    if (!m_updatesEnabled.load())
        return;
    for (size_t index : features)
    {
        if (index >= m_featureRecord.size() || m_featureRecord[index] == INVALID_PARAMETER_ID)
            continue;
        // The table's lock is already released, so with several writing threads this copy may hold
        // a newer value than the one that caused the report.
        const FEATURE feature = m_table.Snapshot(index);
        // A feature that has become NI since Build keeps its record, which is simply no longer
        // refreshed.
        if (feature.access == FeatureAccess::NI || feature.kind == FeatureKind::Category ||
            feature.kind == FeatureKind::Command)
            continue;
        const unsigned id = m_featureRecord[index];
        bool withValues = false;
        DEVICE_PARAMETER_DESC update = Refresh(feature, &withValues);
        // The table knows nothing of the semantic fields, so they are carried over from the stored
        // record; otherwise the update would bring in defaults.
        update.semantic = m_parameters[id].semantic;
        update.semanticGroup = m_parameters[id].semanticGroup;
        ParametersUpdateCallback(update, withValues, id);
    }
}

void SimCamera::ParametersUpdateCallback(const DEVICE_PARAMETER_DESC& update, bool withValues, unsigned id)
{
    DEVICE_PARAMETER_DESC& record = m_parameters[id];
    ParameterUpdate change(record, m_triggerModes);
    change.Apply(update, withValues);
    // The text of a string feature travels in the description, see Refresh, so it is copied as a
    // value would be.
    if (record.type == DPT_STRING)
        CopyText(record.description, sizeof(record.description), update.description);

    // The list starts with the changed record. The CameraHW gets a pointer to it, and the callback
    // receives the list as it stands after that call.
    std::vector<unsigned> ids{id};
    bool changed = false;
    if (m_cameraHW)
        m_cameraHW->ParamUpdateCallback(&ids, &changed);
    // Either side may ask for a report: the CameraHW through its flag or the merge into the
    // record.
    if ((changed || change.Changed()) && m_callback)
    {
        // Counted before the call, so a callback that reads Reports() finds its own report
        // included.
        m_reports.fetch_add(1);
        m_callback(m_callbackContext, &ids);
    }
}

// ---- FeatureTableAccess ----

bool FeatureTableAccess::Readable(const char* name, FeatureKind kind, FEATURE* feature)
{
    if (!name)
        return false;
    const size_t index = m_camera->m_table.Find(name);
    if (index == FeatureTable::NPOS)
        return false;
    *feature = m_camera->m_table.Snapshot(index);
    // The copy is filled even when the kind or the access mode does not fit, so callers must go by
    // the result, not by the content.
    return feature->kind == kind && feature->Readable();
}

bool FeatureTableAccess::SetBool(const char* name, bool value)
{
    // The null check has to come first, because a std::string must not be made from a null
    // pointer. The other operations that take names keep the same order.
    return name && m_camera->m_table.SetBool(name, value);
}

bool FeatureTableAccess::SetInt(const char* name, long value)
{
    return name && m_camera->m_table.SetInt(name, value);
}

bool FeatureTableAccess::SetFloat(const char* name, double value)
{
    return name && m_camera->m_table.SetFloat(name, value);
}

bool FeatureTableAccess::SetEnum(const char* name, const char* entry)
{
    return name && entry && m_camera->m_table.SetEnum(name, entry);
}

bool FeatureTableAccess::SetEnum(unsigned id, const char* entry)
{
    size_t feature = 0, entryIndex = 0;
    // The id must belong to a feature's own record; the id of an entry's record is turned down.
    if (!entry || !m_camera->FeatureOf(id, &feature, &entryIndex) || entryIndex != FeatureTable::NPOS)
        return false;
    // Goes back to the name, so the write takes the same path through the table as the overload
    // with a name.
    return m_camera->m_table.SetEnum(m_camera->m_table.Snapshot(feature).name, entry);
}

bool FeatureTableAccess::ExecuteCommand(const char* name, int)
{
    // The timeout plays no part.
    return name && m_camera->m_table.Execute(name);
}

bool FeatureTableAccess::GetBool(const char* name)
{
    FEATURE feature;
    // False stands both for a feature that is off and for one that cannot be read.
    return Readable(name, FeatureKind::Boolean, &feature) && feature.intValue != 0;
}

// The failure value -1 can also be a real integer value, so it does not prove that the read
// failed.
long FeatureTableAccess::GetInt(const char* name)
{
    if (!name)
        return -1;
    const size_t index = m_camera->m_table.Find(name);
    if (index == FeatureTable::NPOS)
        return -1;
    const FEATURE feature = m_camera->m_table.Snapshot(index);
    if (!feature.Readable())
        return -1;
    switch (feature.kind)
    {
    case FeatureKind::Boolean: return feature.intValue ? 1 : 0;
    // Gives the camera's number for the current entry, unlike GetEnum, which gives the entry's
    // record id.
    case FeatureKind::Enumeration: return static_cast<long>(feature.entries[feature.entry].value);
    case FeatureKind::Integer: return static_cast<long>(feature.intValue);
    default: return -1;
    }
}

double FeatureTableAccess::GetFloat(const char* name)
{
    FEATURE feature;
    return Readable(name, FeatureKind::Float, &feature) ? feature.floatValue : 0.0;
}

unsigned FeatureTableAccess::GetEnum(const char* name)
{
    FEATURE feature;
    if (!Readable(name, FeatureKind::Enumeration, &feature))
        return INVALID_PARAMETER_ID;
    // The result is invalid as well when the current entry is NI, since such an entry has no
    // record.
    return m_camera->RecordOfEntry(feature.name, feature.entries[feature.entry].name);
}

unsigned FeatureTableAccess::GetEnum(unsigned id)
{
    size_t feature = 0, entry = 0;
    // As in SetEnum, only a feature's own record is accepted; the kind is checked by the overload
    // with a name.
    if (!m_camera->FeatureOf(id, &feature, &entry) || entry != FeatureTable::NPOS)
        return INVALID_PARAMETER_ID;
    return GetEnum(m_camera->m_table.Snapshot(feature).name.c_str());
}

void FeatureTableAccess::GetString(const char* name, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    // Terminated before the lookup, so a failed read leaves an empty string. Text longer than the
    // buffer is cut to size - 1 characters.
    buffer[0] = 0;
    FEATURE feature;
    if (Readable(name, FeatureKind::String, &feature))
        std::snprintf(buffer, size, "%s", feature.text.c_str());
}

void FeatureTableAccess::GetFloatMinMax(const char* name, double* min, double* max)
{
    *min = FLT_MIN;
    *max = FLT_MAX;
    // The outputs already hold the fallback limits here, so an absent, unreadable or non-float
    // feature needs no branch of its own. Both pointers must be valid.
    FEATURE feature;
    if (Readable(name, FeatureKind::Float, &feature))
    {
        *min = feature.floatMin;
        *max = feature.floatMax;
    }
}

void FeatureTableAccess::GetIntMinMax(const char* name, long* min, long* max)
{
    *min = INT64_MIN;
    *max = INT64_MAX;
    FEATURE feature;
    if (Readable(name, FeatureKind::Integer, &feature))
    {
        *min = static_cast<long>(feature.intMin);
        *max = static_cast<long>(feature.intMax);
    }
}

unsigned FeatureTableAccess::FindParameterID(const char* name)
{
    return name ? m_camera->RecordOf(name) : INVALID_PARAMETER_ID;
}

unsigned FeatureTableAccess::FindParameterEnumID(unsigned id, const char* entry)
{
    size_t feature = 0, entryIndex = 0;
    // Takes the enumeration's own record id; an entry's id, an unknown id or a null entry name
    // gives the invalid id.
    if (!entry || !m_camera->FeatureOf(id, &feature, &entryIndex) || entryIndex != FeatureTable::NPOS)
        return INVALID_PARAMETER_ID;
    return m_camera->RecordOfEntry(m_camera->m_table.Snapshot(feature).name, entry);
}

// PvGen* classes of the stand-in over a feature table.
#include "SimEbusParameters.h"

#include <algorithm>

namespace
{

using Code = PvResult::Code;

// NI means the feature does not exist on this device. NA means that it exists but cannot be used
// at present, so it still counts as implemented.
bool Implemented(const FEATURE& feature)
{
    return feature.access != FeatureAccess::NI;
}

bool Available(const FEATURE& feature)
{
    return feature.access != FeatureAccess::NI && feature.access != FeatureAccess::NA;
}

PvGenType TypeOf(FeatureKind kind)
{
    switch (kind)
    {
    case FeatureKind::Integer: return PvGenTypeInteger;
    case FeatureKind::Enumeration: return PvGenTypeEnum;
    case FeatureKind::Boolean: return PvGenTypeBoolean;
    case FeatureKind::String: return PvGenTypeString;
    case FeatureKind::Command: return PvGenTypeCommand;
    case FeatureKind::Float: return PvGenTypeFloat;
    // Categories end here; the array keeps them apart and does not hand them out as parameters.
    default: return PvGenTypeUndefined;
    }
}

PvGenRepresentation RepresentationOf(FeatureRepresentation representation)
{
    switch (representation)
    {
    case FeatureRepresentation::Linear: return PvGenRepresentationLinear;
    case FeatureRepresentation::Logarithmic: return PvGenRepresentationLogarithmic;
    case FeatureRepresentation::HexNumber: return PvGenRepresentationHexNumber;
    case FeatureRepresentation::IPV4Address: return PvGenRepresentationIPV4Address;
    case FeatureRepresentation::MACAddress: return PvGenRepresentationMACAddress;
    default: return PvGenRepresentationUndefined;
    }
}

// A readable feature of `kind` behind a parameter implementation; the result code otherwise.
PvResult ReadableFeature(const PvGenParameterImpl* impl, FeatureKind kind, FEATURE* feature)
{
    *feature = impl->array->Snapshot(impl->feature);
    // The kind is tested first, so a wrong type gives INVALID_PARAMETER even if the feature is
    // unreadable as well. The snapshot has been stored by then in either case.
    if (feature->kind != kind)
        return Code::INVALID_PARAMETER;
    return feature->Readable() ? Code::OK : Code::ACCESS_DENIED;
}

// The category path of a feature: its categories from the root down, joined by backslashes.
std::string CategoryPath(const FeatureTable& table, const FEATURE& feature)
{
    // Walks upwards and puts each parent in front: a feature in "ImageFormat", itself in "Root",
    // gives "ImageFormat" and then "Root\ImageFormat".
    std::string path;
    std::string parent = feature.category;
    // The depth limit ends the walk when categories refer to each other in a circle; a chain
    // without repeats cannot be longer than the table.
    for (size_t depth = 0; !parent.empty() && depth < table.Count(); ++depth)
    {
        path = path.empty() ? parent : parent + "\\" + path;
        const size_t index = table.Find(parent);
        // A category that the table does not define still appears in the path, but ends the walk.
        parent = index == FeatureTable::NPOS ? std::string() : table.Snapshot(index).category;
    }
    return path;
}

// The class built here must agree with the kind, because ParameterOfKind casts back to it. The
// objects only borrow impl; the array keeps ownership.
std::unique_ptr<PvGenParameter> MakeParameter(FeatureKind kind, PvGenParameterImpl* impl)
{
    switch (kind)
    {
    case FeatureKind::Integer: return std::make_unique<PvGenInteger>(impl);
    case FeatureKind::Float: return std::make_unique<PvGenFloat>(impl);
    case FeatureKind::Boolean: return std::make_unique<PvGenBoolean>(impl);
    case FeatureKind::Enumeration: return std::make_unique<PvGenEnum>(impl);
    case FeatureKind::Command: return std::make_unique<PvGenCommand>(impl);
    case FeatureKind::String: return std::make_unique<PvGenString>(impl);
    // An unexpected kind still gets a plain parameter, so it takes up a position like the others.
    default: return std::make_unique<PvGenParameter>(impl);
    }
}

}  // namespace

// Builds all wrapper objects once, so the pointers handed out stay the same for the array's
// lifetime. parameters, parameterImpls, paths, entries and sinks run in parallel and share one
// position. Categories take no position, so it can lag behind the table index: with a category at
// 0, Width at 1 and Height at 2, Width gets position 0 and Height 1. positionOfFeature translates
// between the two.
PvGenArrayImpl::PvGenArrayImpl(FeatureTable* table_, std::shared_ptr<simebus::EventQueue> events_, FaultCheck faults_,
                               CommandHook executed_, std::set<std::string> stuckCommands)
    : table(table_), events(std::move(events_)), faults(std::move(faults_)), executed(std::move(executed_)),
      stuck(std::move(stuckCommands))
{
    for (size_t index = 0; index < table->Count(); ++index)
    {
        const FEATURE feature = table->Snapshot(index);
        if (feature.kind == FeatureKind::Category)
        {
            // Position 0 is only a filler here: the category methods read the feature index and
            // never the position.
            auto impl = std::make_unique<PvGenParameterImpl>(PvGenParameterImpl{this, index, 0});
            categories[feature.name] = std::make_unique<PvGenCategory>(impl.get());
            categoryImpls[feature.name] = std::move(impl);
            continue;
        }
        const size_t position = parameters.size();
        // Allocated separately because the parameter keeps a raw pointer to it, which has to
        // survive the growth of the vectors.
        auto impl = std::make_unique<PvGenParameterImpl>(PvGenParameterImpl{this, index, position});
        parameters.push_back(MakeParameter(feature.kind, impl.get()));
        parameterImpls.push_back(std::move(impl));
        // Computed once, so GetCategory need not walk the table on each call.
        paths.push_back(CategoryPath(*table, feature));
        positionOfFeature[index] = position;
        std::vector<std::unique_ptr<PvGenEnumEntry>> featureEntries;
        for (size_t entry = 0; entry < feature.entries.size(); ++entry)
        {
            entryImpls.push_back(std::make_unique<PvGenEntryImpl>(PvGenEntryImpl{this, index, entry}));
            featureEntries.push_back(std::make_unique<PvGenEnumEntry>(entryImpls.back().get()));
        }
        // Pushed for every parameter, with an empty list when it has no entries; otherwise the
        // positions would drift apart.
        entries.push_back(std::move(featureEntries));
    }
    sinks.resize(parameters.size());
}

// Reached from the table's change listener. sinkMutex is held across the whole loop, so Detach
// cannot slip in between the attached test and a Post.
void PvGenArrayImpl::PostChanges(const std::vector<size_t>& features)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (!attached)
        return;
    for (size_t feature : features)
    {
        auto found = positionOfFeature.find(feature);
        // Categories have no position and therefore no sinks.
        if (found == positionOfFeature.end())
            continue;
        // One event per registered sink: two sinks on Width receive two events for one change.
        for (PvGenEventSink* sink : sinks[found->second])
            events->Post(this, sink, parameters[found->second].get());
    }
}

// The order matters. Clearing attached first bars new events, then Purge removes the queued ones
// and waits for the one in delivery; the other way round, a change posted in between would outlive
// the array.
void PvGenArrayImpl::Detach()
{
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        attached = false;
    }
    // Called without sinkMutex, since a sink still running may want to register or unregister and
    // would block on that lock while Purge waits for it.
    events->Purge(this);
}

// Counts registrations, not distinct sinks: one sink on three parameters counts as 3.
unsigned PvGenArrayImpl::SinkCount()
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    size_t count = 0;
    for (const auto& list : sinks)
        count += list.size();
    return static_cast<unsigned>(count);
}

// Builds the fault key from call and feature name, such as "type:Width", so a scenario can make a
// single feature fail. Without a hook nothing fails.
bool PvGenArrayImpl::Fails(const std::string& call, size_t feature) const
{
    return faults && faults(call + ":" + table->Snapshot(feature).name);
}

std::unique_ptr<PvGenParameterArray> MakeParameterArray(std::unique_ptr<PvGenArrayImpl> impl)
{
    // Ownership passes to the array object, whose destructor deletes the implementation.
    return std::make_unique<PvGenParameterArray>(impl.release());
}

// ---- PvGenEventSink ----

PvGenEventSink::~PvGenEventSink() = default;
void PvGenEventSink::OnParameterUpdate(PvGenParameter*) {}

// ---- PvGenParameter ----

PvGenParameter::~PvGenParameter() = default;

bool PvGenParameter::IsImplemented() const
{
    return Implemented(m_impl->array->Snapshot(m_impl->feature));
}

bool PvGenParameter::IsAvailable() const
{
    return Available(m_impl->array->Snapshot(m_impl->feature));
}

bool PvGenParameter::IsReadable() const
{
    return m_impl->array->Snapshot(m_impl->feature).Readable();
}

bool PvGenParameter::IsWritable() const
{
    return m_impl->array->Snapshot(m_impl->feature).Writable();
}

// Two separate faults: "type" makes the call itself fail, while "othertype" lets it succeed with
// the register type, which TypeOf gives for no kind.
PvResult PvGenParameter::GetType(PvGenType& type) const
{
    if (m_impl->array->Fails("type", m_impl->feature))
        return Code::GENERIC_ERROR;
    type = m_impl->array->Fails("othertype", m_impl->feature) ? PvGenTypeRegister
                                                              : TypeOf(m_impl->array->Snapshot(m_impl->feature).kind);
    return Code::OK;
}

PvResult PvGenParameter::GetName(PvString& name) const
{
    if (m_impl->array->Fails("name", m_impl->feature))
        return Code::GENERIC_ERROR;
    name = PvString(m_impl->array->Snapshot(m_impl->feature).name);
    return Code::OK;
}

PvResult PvGenParameter::GetDisplayName(PvString& name) const
{
    const FEATURE feature = m_impl->array->Snapshot(m_impl->feature);
    // Falls back to the feature name, so a feature without a display name still has a label.
    name = PvString(feature.displayName.empty() ? feature.name : feature.displayName);
    return Code::OK;
}

PvResult PvGenParameter::GetToolTip(PvString& text) const
{
    text = PvString(m_impl->array->Snapshot(m_impl->feature).description);
    return Code::OK;
}

PvResult PvGenParameter::GetCategory(PvString& path) const
{
    if (m_impl->array->Fails("category", m_impl->feature))
        return Code::GENERIC_ERROR;
    // Indexed by position rather than by feature; the two differ as soon as a category precedes
    // the parameter in the table.
    path = PvString(m_impl->array->paths[m_impl->position]);
    return Code::OK;
}

PvResult PvGenParameter::RegisterEventSink(PvGenEventSink* sink)
{
    if (!sink)
        return Code::INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(m_impl->array->sinkMutex);
    auto& list = m_impl->array->sinks[m_impl->position];
    // Registering the same sink again succeeds but adds nothing, so each change is reported to it
    // once and a single unregister removes it.
    if (std::find(list.begin(), list.end(), sink) == list.end())
        list.push_back(sink);
    return Code::OK;
}

// Affects this parameter only; the sink stays registered on others. A null sink gives NOT_FOUND,
// since registration refuses null.
PvResult PvGenParameter::UnregisterEventSink(PvGenEventSink* sink)
{
    std::lock_guard<std::mutex> lock(m_impl->array->sinkMutex);
    auto& list = m_impl->array->sinks[m_impl->position];
    const auto found = std::find(list.begin(), list.end(), sink);
    if (found == list.end())
        return Code::NOT_FOUND;
    list.erase(found);
    return Code::OK;
}

// ---- kinds ----

PvResult PvGenInteger::GetMin(int64_t& value) const
{
    // Limits follow the same rule as the value: an unreadable feature refuses them with
    // ACCESS_DENIED, and the caller's variable is left untouched. The other typed getters below
    // work alike.
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Integer, &feature);
    if (result.IsOK())
        value = feature.intMin;
    return result;
}

PvResult PvGenInteger::GetMax(int64_t& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Integer, &feature);
    if (result.IsOK())
        value = feature.intMax;
    return result;
}

PvResult PvGenInteger::GetIncrement(int64_t& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Integer, &feature);
    // An increment of 0 or less is reported as 1, so callers can step or divide by it.
    if (result.IsOK())
        value = feature.intIncrement > 0 ? feature.intIncrement : 1;
    return result;
}

PvResult PvGenInteger::GetRepresentation(PvGenRepresentation& representation) const
{
    // Answered without a kind or access check, since it describes how to show the number and not
    // its present value.
    representation = RepresentationOf(m_impl->array->Snapshot(m_impl->feature).representation);
    return Code::OK;
}

PvResult PvGenInteger::GetValue(int64_t& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Integer, &feature);
    if (result.IsOK())
        value = feature.intValue;
    return result;
}

PvResult PvGenFloat::GetMin(double& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Float, &feature);
    if (result.IsOK())
        value = feature.floatMin;
    return result;
}

PvResult PvGenFloat::GetMax(double& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Float, &feature);
    if (result.IsOK())
        value = feature.floatMax;
    return result;
}

PvResult PvGenFloat::GetValue(double& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Float, &feature);
    if (result.IsOK())
        value = feature.floatValue;
    return result;
}

PvResult PvGenBoolean::GetValue(bool& value) const
{
    FEATURE feature;
    // Booleans live in the table's integer field, where anything but 0 counts as true.
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Boolean, &feature);
    if (result.IsOK())
        value = feature.intValue != 0;
    return result;
}

PvResult PvGenString::GetValue(PvString& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::String, &feature);
    if (result.IsOK())
        value = PvString(feature.text);
    return result;
}

// The table decides first. On refusal the hook is not called, so a locked AcquisitionStart does
// not start frames.
PvResult PvGenCommand::Execute()
{
    const std::string name = m_impl->array->Snapshot(m_impl->feature).name;
    if (!m_impl->array->table->Execute(name))
        return Code::ACCESS_DENIED;
    // Runs on the caller's thread; through this hook the device learns of AcquisitionStart and
    // AcquisitionStop and updates its stream.
    if (m_impl->array->executed)
        m_impl->array->executed(name);
    return Code::OK;
}

PvResult PvGenCommand::IsDone(bool& done)
{
    const FEATURE feature = m_impl->array->Snapshot(m_impl->feature);
    if (!Implemented(feature))
        return Code::ACCESS_DENIED;
    // Execution is not tracked: a command counts as done at once, even if never executed, unless
    // the scenario lists it as stuck. A stuck one never finishes, which exercises the caller's
    // timeout.
    done = m_impl->array->stuck.count(feature.name) == 0;
    return Code::OK;
}

PvResult PvGenEnum::GetEntriesCount(int64_t& count) const
{
    if (m_impl->array->Fails("entrycount", m_impl->feature))
        return Code::GENERIC_ERROR;
    // Includes entries that are not implemented. GetEntryByIndex answers NOT_FOUND for those, so a
    // loop up to this count has to skip them instead of stopping.
    count = static_cast<int64_t>(m_impl->array->entries[m_impl->position].size());
    return Code::OK;
}

PvResult PvGenEnum::GetEntryByIndex(int64_t index, const PvGenEnumEntry** entry) const
{
    // The list was built in the order of the table's entries, so one index serves both it and the
    // snapshot below.
    const auto& list = m_impl->array->entries[m_impl->position];
    if (!entry || index < 0 || static_cast<size_t>(index) >= list.size())
        return Code::INVALID_PARAMETER;
    // Entries that are not implemented cannot be fetched.
    const FEATURE feature = m_impl->array->Snapshot(m_impl->feature);
    if (feature.entries[static_cast<size_t>(index)].access == FeatureAccess::NI)
        return Code::NOT_FOUND;
    *entry = list[static_cast<size_t>(index)].get();
    return Code::OK;
}

PvResult PvGenEnum::GetValue(int64_t& value) const
{
    FEATURE feature;
    const PvResult result = ReadableFeature(m_impl, FeatureKind::Enumeration, &feature);
    if (result.IsOK())
    {
        // Guards against an entry index outside the list, for instance when the enumeration has no
        // entries at all.
        if (feature.entry >= feature.entries.size())
            return Code::GENERIC_ERROR;
        // Returns the number assigned to the entry, not its place in the list: if the second entry
        // has value 5, the result is 5.
        value = feature.entries[feature.entry].value;
    }
    return result;
}

// ---- entries and categories ----

PvGenEnumEntry::~PvGenEnumEntry() = default;

PvResult PvGenEnumEntry::GetName(PvString& name) const
{
    // Read from the table on each call; the entry object itself holds only the feature and entry
    // indices.
    name = PvString(m_impl->array->Snapshot(m_impl->feature).entries[m_impl->entry].name);
    return Code::OK;
}

PvResult PvGenEnumEntry::GetDisplayName(PvString& name) const
{
    // Entries use their name as label too, so both calls agree.
    return GetName(name);
}

PvResult PvGenEnumEntry::GetToolTip(PvString& text) const
{
    text = PvString();
    return Code::OK;
}

bool PvGenEnumEntry::IsAvailable() const
{
    // Looks at the entry's own access only. An entry can be available while the whole feature is
    // not.
    const FeatureAccess access = m_impl->array->Snapshot(m_impl->feature).entries[m_impl->entry].access;
    return access != FeatureAccess::NA && access != FeatureAccess::NI;
}

PvResult PvGenEnumEntry::GetValue(int64_t& value) const
{
    // Needs no read access to the feature, because an entry's number is part of its definition.
    value = m_impl->array->Snapshot(m_impl->feature).entries[m_impl->entry].value;
    return Code::OK;
}

PvGenCategory::~PvGenCategory() = default;

PvResult PvGenCategory::GetName(PvString& name) const
{
    name = PvString(m_impl->array->Snapshot(m_impl->feature).name);
    return Code::OK;
}

PvResult PvGenCategory::GetDisplayName(PvString& name) const
{
    const FEATURE feature = m_impl->array->Snapshot(m_impl->feature);
    name = PvString(feature.displayName.empty() ? feature.name : feature.displayName);
    return Code::OK;
}

// ---- the array ----

namespace
{

// The parameter of `name` when it is of `kind`, else null.
template <typename T>
T* ParameterOfKind(PvGenArrayImpl* impl, const PvString& name, FeatureKind kind)
{
    // Unknown names, categories and features of another kind all end as null, which the callers
    // turn into NOT_FOUND.
    const size_t feature = impl->table->Find(name.GetAscii());
    if (feature == FeatureTable::NPOS)
        return nullptr;
    auto found = impl->positionOfFeature.find(feature);
    if (found == impl->positionOfFeature.end() || impl->table->Snapshot(feature).kind != kind)
        return nullptr;
    // The kind was compared above and MakeParameter chose the class by kind, so the cast succeeds.
    return dynamic_cast<T*>(impl->parameters[found->second].get());
}

// The table answers only yes or no, so every refused write comes back as ACCESS_DENIED, whatever
// the reason.
PvResult WriteResult(bool accepted)
{
    return accepted ? Code::OK : Code::ACCESS_DENIED;
}

}  // namespace

PvGenParameterArray::~PvGenParameterArray()
{
    // Destroys the parameters, entries and categories with it, so pointers obtained from this
    // array end here. Detach must have run before, or queued events would refer to them.
    delete m_impl;
}

// Categories are not counted; they are reached by name through GetCategory.
uint32_t PvGenParameterArray::GetCount() const
{
    return static_cast<uint32_t>(m_impl->parameters.size());
}

// The index is a position among the parameters, not a table index. One past the end gives null, so
// callers may probe.
PvGenParameter* PvGenParameterArray::Get(uint32_t index)
{
    return index < m_impl->parameters.size() ? m_impl->parameters[index].get() : nullptr;
}

PvGenParameter* PvGenParameterArray::Get(const PvString& name)
{
    const size_t feature = m_impl->table->Find(name.GetAscii());
    // An unknown name yields NPOS, which is never a key here, so it needs no test of its own.
    // Categories are missing from the map as well and also give null.
    auto found = m_impl->positionOfFeature.find(feature);
    return found == m_impl->positionOfFeature.end() ? nullptr : m_impl->parameters[found->second].get();
}

PvGenCategory* PvGenParameterArray::GetCategory(const PvString& name)
{
    auto found = m_impl->categories.find(name.GetAscii());
    return found == m_impl->categories.end() ? nullptr : found->second.get();
}

PvGenCommand* PvGenParameterArray::GetCommand(const PvString& name)
{
    return ParameterOfKind<PvGenCommand>(m_impl, name, FeatureKind::Command);
}

PvGenString* PvGenParameterArray::GetString(const PvString& name)
{
    return ParameterOfKind<PvGenString>(m_impl, name, FeatureKind::String);
}

PvResult PvGenParameterArray::GetBooleanValue(const PvString& name, bool& value)
{
    PvGenBoolean* parameter = ParameterOfKind<PvGenBoolean>(m_impl, name, FeatureKind::Boolean);
    return parameter ? parameter->GetValue(value) : PvResult(Code::NOT_FOUND);
}

PvResult PvGenParameterArray::GetIntegerValue(const PvString& name, int64_t& value)
{
    PvGenInteger* parameter = ParameterOfKind<PvGenInteger>(m_impl, name, FeatureKind::Integer);
    return parameter ? parameter->GetValue(value) : PvResult(Code::NOT_FOUND);
}

PvResult PvGenParameterArray::GetFloatValue(const PvString& name, double& value)
{
    PvGenFloat* parameter = ParameterOfKind<PvGenFloat>(m_impl, name, FeatureKind::Float);
    return parameter ? parameter->GetValue(value) : PvResult(Code::NOT_FOUND);
}

PvResult PvGenParameterArray::GetEnumValue(const PvString& name, int64_t& value)
{
    PvGenEnum* parameter = ParameterOfKind<PvGenEnum>(m_impl, name, FeatureKind::Enumeration);
    return parameter ? parameter->GetValue(value) : PvResult(Code::NOT_FOUND);
}

PvResult PvGenParameterArray::GetEnumValue(const PvString& name, PvString& entry)
{
    PvGenEnum* parameter = ParameterOfKind<PvGenEnum>(m_impl, name, FeatureKind::Enumeration);
    if (!parameter)
        return Code::NOT_FOUND;
    FEATURE feature;
    // The check and the entry name come from one snapshot, so a change on another thread cannot
    // mix two states.
    const PvResult result = ReadableFeature(parameter->Impl(), FeatureKind::Enumeration, &feature);
    if (result.IsOK())
    {
        if (feature.entry >= feature.entries.size())
            return Code::GENERIC_ERROR;
        entry = PvString(feature.entries[feature.entry].name);
    }
    return result;
}

PvResult PvGenParameterArray::GetIntegerRange(const PvString& name, int64_t& min, int64_t& max)
{
    PvGenInteger* parameter = ParameterOfKind<PvGenInteger>(m_impl, name, FeatureKind::Integer);
    if (!parameter)
        return Code::NOT_FOUND;
    // Read into locals first, so the caller gets both limits or neither of them changed.
    int64_t low = 0, high = 0;
    PvResult result = parameter->GetMin(low);
    if (result.IsOK())
        result = parameter->GetMax(high);
    if (result.IsOK())
    {
        min = low;
        max = high;
    }
    return result;
}

PvResult PvGenParameterArray::GetFloatRange(const PvString& name, double& min, double& max)
{
    PvGenFloat* parameter = ParameterOfKind<PvGenFloat>(m_impl, name, FeatureKind::Float);
    if (!parameter)
        return Code::NOT_FOUND;
    // As with integers, min and max are assigned together only after both reads succeeded.
    double low = 0, high = 0;
    PvResult result = parameter->GetMin(low);
    if (result.IsOK())
        result = parameter->GetMax(high);
    if (result.IsOK())
    {
        min = low;
        max = high;
    }
    return result;
}

PvResult PvGenParameterArray::SetBooleanValue(const PvString& name, bool value)
{
    // Only the kind is checked here. The write itself goes by name through the table, whose change
    // listener then notifies the sinks.
    if (!ParameterOfKind<PvGenBoolean>(m_impl, name, FeatureKind::Boolean))
        return Code::NOT_FOUND;
    return WriteResult(m_impl->table->SetBool(name.GetAscii(), value));
}

PvResult PvGenParameterArray::SetIntegerValue(const PvString& name, int64_t value)
{
    // The check is needed because SetInt also serves booleans and enumerations; without it this
    // call could write features of those kinds.
    if (!ParameterOfKind<PvGenInteger>(m_impl, name, FeatureKind::Integer))
        return Code::NOT_FOUND;
    return WriteResult(m_impl->table->SetInt(name.GetAscii(), value));
}

PvResult PvGenParameterArray::SetFloatValue(const PvString& name, double value)
{
    if (!ParameterOfKind<PvGenFloat>(m_impl, name, FeatureKind::Float))
        return Code::NOT_FOUND;
    return WriteResult(m_impl->table->SetFloat(name.GetAscii(), value));
}

PvResult PvGenParameterArray::SetEnumValue(const PvString& name, const PvString& entry)
{
    if (!ParameterOfKind<PvGenEnum>(m_impl, name, FeatureKind::Enumeration))
        return Code::NOT_FOUND;
    // Selects by entry name; whether that entry can be chosen is left to the table.
    return WriteResult(m_impl->table->SetEnum(name.GetAscii(), entry.GetAscii()));
}

PvResult PvGenParameterArray::SetEnumValue(const PvString& name, int64_t value)
{
    if (!ParameterOfKind<PvGenEnum>(m_impl, name, FeatureKind::Enumeration))
        return Code::NOT_FOUND;
    // Uses the table's integer write after confirming the kind, so an ordinary integer feature
    // cannot be set through this overload.
    return WriteResult(m_impl->table->SetInt(name.GetAscii(), value));
}

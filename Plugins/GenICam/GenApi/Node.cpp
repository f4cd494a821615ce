// GenApi::INode: access to one node of a node map through aravis, with the facade's access, range
// and change rules (GenApi.h).
#include <arv.h>

#include <cstring>

#include "GenApi.h"

namespace GenApi
{

namespace
{

using Guard = std::lock_guard<std::recursive_mutex>;

// Used for the message of RequireType; kinds without a case of their own, such as intfIBase, are
// called "value".
const char* TypeName(EInterfaceType type)
{
    switch (type)
    {
    case intfIInteger: return "integer";
    case intfIBoolean: return "boolean";
    case intfICommand: return "command";
    case intfIFloat: return "float";
    case intfIString: return "string";
    case intfIRegister: return "register";
    case intfICategory: return "category";
    case intfIEnumeration: return "enumeration";
    case intfIEnumEntry: return "enumeration entry";
    case intfIPort: return "port";
    default: return "value";
    }
}

// The node is kept as void* so that GenApi.h needs no aravis header. Callers test
// ARV_IS_GC_FEATURE_NODE or the interface type before they rely on this cast.
ArvGcFeatureNode* Feature(void* node)
{
    return ARV_GC_FEATURE_NODE(node);
}

// The first property child of `node` of one of the two kinds, or null.
ArvGcPropertyNode* Property(void* node, ArvGcPropertyNodeType first, ArvGcPropertyNodeType second)
{
    // Looks at direct children only and takes whichever of the two kinds comes first, so a caller
    // can ask for a constant and its "p" reference form in one search.
    for (ArvDomNode* child = arv_dom_node_get_first_child(ARV_DOM_NODE(node)); child;
         child = arv_dom_node_get_next_sibling(child))
    {
        if (!ARV_IS_GC_PROPERTY_NODE(child))
            continue;
        const ArvGcPropertyNodeType type = arv_gc_property_node_get_node_type(ARV_GC_PROPERTY_NODE(child));
        if (type == first || type == second)
            return ARV_GC_PROPERTY_NODE(child);
    }
    return nullptr;
}

}  // namespace

// Private, so that nodes come from the NodeMap; the node pointer is borrowed from the map's
// document and must not be released here.
INode::INode(NodeMap& map, void* node, EInterfaceType type, std::string name, std::string symbolic)
    : m_map(map), m_node(node), m_type(type), m_name(std::move(name)), m_symbolic(std::move(symbolic))
{}

// Must come before the aravis cast of a typed call, since m_node carries no type of its own. It is
// made even when the caller passes verify as false.
void INode::RequireType(EInterfaceType type, const char* operation) const
{
    if (m_type != type)
        throw GenericException(std::string(operation) + " of " + m_name + ": the node is not a " + TypeName(type));
}

// Works out the access mode afresh, which may read registers and so may itself throw a port error.
void INode::RequireReadable(const char* operation) const
{
    if (!IsReadable(GetAccessMode()))
        throw GenericException(std::string(operation) + " of " + m_name + ": the node is not readable");
}

// The setters and Execute call this whatever their verify argument says, so verify = false does
// not get round a read-only or locked node.
void INode::RequireWritable(const char* operation) const
{
    if (!IsWritable(GetAccessMode()))
        throw GenericException(std::string(operation) + " of " + m_name + ": the node is not writable");
}

// Falls back to the node name when the description gives no display name or an empty one, so the
// result can be shown as it is.
std::string INode::GetDisplayName() const
{
    Guard lock(m_map.m_mutex);
    if (!ARV_IS_GC_FEATURE_NODE(m_node))
        return m_name;
    const char* text = arv_gc_feature_node_get_display_name(Feature(m_node));
    return text && text[0] ? text : m_name;
}

std::string INode::GetToolTip() const
{
    Guard lock(m_map.m_mutex);
    if (!ARV_IS_GC_FEATURE_NODE(m_node))
        return std::string();
    const char* text = arv_gc_feature_node_get_tooltip(Feature(m_node));
    return text ? text : "";
}

// Asks in the order implemented, available, declared access, locked, and stops at the first answer
// that settles the mode. The state queries for a node that is not implemented therefore end after
// the first one.
EAccessMode INode::GetAccessMode() const
{
    Guard lock(m_map.m_mutex);
    // A node that is not an aravis feature has none of these states, so it is reported as not
    // implemented instead of being cast.
    if (!ARV_IS_GC_FEATURE_NODE(m_node))
        return NI;
    // One GError pointer serves the three queries. That works because Check throws when it is set,
    // so it is still null when the next query starts, as GLib requires.
    GError* error = nullptr;
    const gboolean implemented = arv_gc_feature_node_is_implemented(Feature(m_node), &error);
    m_map.Check(error, "IsImplemented", this);
    if (!implemented)
        return NI;
    const gboolean available = arv_gc_feature_node_is_available(Feature(m_node), &error);
    m_map.Check(error, "IsAvailable", this);
    if (!available)
        return NA;
    // Categories and entries are only ever read.
    if (m_type == intfICategory || m_type == intfIEnumEntry)
        return RO;
    // RW is the starting point, and it also stands for any declared mode that is neither RO nor
    // WO.
    EAccessMode mode = RW;
    switch (arv_gc_feature_node_get_actual_access_mode(Feature(m_node)))
    {
    case ARV_GC_ACCESS_MODE_RO: mode = RO; break;
    case ARV_GC_ACCESS_MODE_WO: mode = WO; break;
    default: break;
    }
    const gboolean locked = arv_gc_feature_node_is_locked(Feature(m_node), &error);
    m_map.Check(error, "IsLocked", this);
    // A lock takes away writing: RW and RO become RO, while WO has nothing left and becomes NA.
    if (locked)
        mode = mode == WO ? NA : RO;
    return mode;
}

std::vector<INode*> INode::GetFeatures() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfICategory, "GetFeatures");
    std::vector<INode*> features;
    // The category's own pFeature elements, in order: aravis' list of them is built anew, one append
    // at a time, on every call, which makes a large category quadratic.
    for (ArvDomNode* child = arv_dom_node_get_first_child(ARV_DOM_NODE(m_node)); child;
         child = arv_dom_node_get_next_sibling(child))
        if (ARV_IS_GC_PROPERTY_NODE(child) &&
            arv_gc_property_node_get_node_type(ARV_GC_PROPERTY_NODE(child)) == ARV_GC_PROPERTY_NODE_TYPE_P_FEATURE)
            if (INode* feature = m_map.Wrap(arv_gc_property_node_get_linked_node(ARV_GC_PROPERTY_NODE(child))))
                features.push_back(feature);
    return features;
}

// ---- Integer ----

int64_t INode::GetIntValue(bool verify) const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIInteger, "GetValue");
    // Skipping this saves the register reads of the access mode; the type check above stays in any
    // case.
    if (verify)
        RequireReadable("GetValue");
    return ReadIntValue();
}

// Takes no lock and checks no type, so the caller must hold the map's mutex and know that the node
// is an integer.
int64_t INode::ReadIntValue() const
{
    GError* error = nullptr;
    const int64_t value = arv_gc_integer_get_value(ARV_GC_INTEGER(m_node), &error);
    m_map.Check(error, "GetValue", this);
    return value;
}

// The limits and the increment are read without an access check, so they can be asked for on a
// node that is not readable at the moment. They may depend on other nodes, so a value read earlier
// can be out of date.
int64_t INode::GetIntMin() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIInteger, "GetMin");
    GError* error = nullptr;
    const int64_t value = arv_gc_integer_get_min(ARV_GC_INTEGER(m_node), &error);
    m_map.Check(error, "GetMin", this);
    return value;
}

int64_t INode::GetIntMax() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIInteger, "GetMax");
    GError* error = nullptr;
    const int64_t value = arv_gc_integer_get_max(ARV_GC_INTEGER(m_node), &error);
    m_map.Check(error, "GetMax", this);
    return value;
}

int64_t INode::GetIntInc() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIInteger, "GetInc");
    GError* error = nullptr;
    const int64_t value = arv_gc_integer_get_inc(ARV_GC_INTEGER(m_node), &error);
    m_map.Check(error, "GetInc", this);
    return value;
}

// A representation that is not one of the seven listed becomes _UndefinedRepresentation.
ERepresentation INode::GetRepresentation() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIInteger, "GetRepresentation");
    switch (arv_gc_integer_get_representation(ARV_GC_INTEGER(m_node)))
    {
    case ARV_GC_REPRESENTATION_LINEAR: return Linear;
    case ARV_GC_REPRESENTATION_LOGARITHMIC: return Logarithmic;
    case ARV_GC_REPRESENTATION_BOOLEAN: return Boolean;
    case ARV_GC_REPRESENTATION_PURE_NUMBER: return PureNumber;
    case ARV_GC_REPRESENTATION_HEX_NUMBER: return HexNumber;
    case ARV_GC_REPRESENTATION_IPV4_ADDRESS: return IPV4Address;
    case ARV_GC_REPRESENTATION_MAC_ADDRESS: return MACAddress;
    default: return _UndefinedRepresentation;
    }
}

void INode::SetIntValue(int64_t value, bool verify)
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIInteger, "SetValue");
    // Outside the verify block on purpose: verify = false leaves out only the range and increment
    // checks.
    RequireWritable("SetValue");
    if (verify)
    {
        // The mutex is recursive, so these getters can lock it again, and the limits cannot be
        // changed through the facade between the check and the write.
        const int64_t min = GetIntMin(), max = GetIntMax(), increment = GetIntInc();
        if (value < min || value > max)
            throw GenericException("SetValue of " + m_name + ": " + std::to_string(value) + " is outside [" +
                                   std::to_string(min) + ", " + std::to_string(max) + "]");
        // Steps count from the minimum, not from 0: with min 16 and increment 8, 32 passes (16 % 8
        // = 0) and 30 is refused (14 % 8 = 6). The subtraction is unsigned because the distance
        // between two int64_t values can exceed INT64_MAX; the range check before it ensures value
        // >= min. The test increment > 1 also keeps a 0 out of the modulo.
        if (increment > 1 && (static_cast<uint64_t>(value) - static_cast<uint64_t>(min)) % uint64_t(increment) != 0)
            throw GenericException("SetValue of " + m_name + ": " + std::to_string(value) +
                                   " is not on the increment " + std::to_string(increment));
    }
    GError* error = nullptr;
    arv_gc_integer_set_value(ARV_GC_INTEGER(m_node), value, &error);
    m_map.Check(error, "SetValue", this);
    // Reached only after a successful write, since Check throws otherwise. Callbacks run in here
    // with the mutex held, so a setter may return after other nodes have changed too.
    m_map.NotifyChanges(this);
}

// ---- Float ----

double INode::GetFloatValue(bool verify) const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIFloat, "GetValue");
    if (verify)
        RequireReadable("GetValue");
    return ReadFloatValue();
}

// Like ReadIntValue, this relies on the caller for the lock and the type check.
double INode::ReadFloatValue() const
{
    GError* error = nullptr;
    const double value = arv_gc_float_get_value(ARV_GC_FLOAT(m_node), &error);
    m_map.Check(error, "GetValue", this);
    return value;
}

double INode::GetFloatMin() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIFloat, "GetMin");
    GError* error = nullptr;
    const double value = arv_gc_float_get_min(ARV_GC_FLOAT(m_node), &error);
    m_map.Check(error, "GetMin", this);
    return value;
}

double INode::GetFloatMax() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIFloat, "GetMax");
    GError* error = nullptr;
    const double value = arv_gc_float_get_max(ARV_GC_FLOAT(m_node), &error);
    m_map.Check(error, "GetMax", this);
    return value;
}

// Looks for the element in the description instead of asking for a value, so no register is read.
EIncMode INode::GetFloatIncMode() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIFloat, "GetIncMode");
    return Property(m_node, ARV_GC_PROPERTY_NODE_TYPE_INCREMENT, ARV_GC_PROPERTY_NODE_TYPE_P_INCREMENT) ? fixedIncrement
                                                                                                        : noIncrement;
}

double INode::GetFloatInc() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIFloat, "GetInc");
    // A float without an increment is an error here and not a 0, so callers should ask
    // GetFloatIncMode first.
    if (GetFloatIncMode() != fixedIncrement)
        throw GenericException("GetInc of " + m_name + ": the float has no increment");
    GError* error = nullptr;
    const double value = arv_gc_float_get_inc(ARV_GC_FLOAT(m_node), &error);
    m_map.Check(error, "GetInc", this);
    return value;
}

void INode::SetFloatValue(double value, bool verify)
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIFloat, "SetValue");
    RequireWritable("SetValue");
    if (verify)
    {
        const double min = GetFloatMin(), max = GetFloatMax();
        // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
        // refused as well. The increment is not checked for floats: a value between two steps goes
        // on to aravis.
        if (!(value >= min && value <= max))
            throw GenericException("SetValue of " + m_name + ": " + std::to_string(value) + " is outside [" +
                                   std::to_string(min) + ", " + std::to_string(max) + "]");
    }
    GError* error = nullptr;
    arv_gc_float_set_value(ARV_GC_FLOAT(m_node), value, &error);
    m_map.Check(error, "SetValue", this);
    m_map.NotifyChanges(this);
}

// ---- Boolean ----

bool INode::GetBoolValue(bool verify) const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIBoolean, "GetValue");
    if (verify)
        RequireReadable("GetValue");
    return ReadBoolValue();
}

// gboolean is an int, so the comparison with FALSE turns any non-zero value into true.
bool INode::ReadBoolValue() const
{
    GError* error = nullptr;
    const gboolean value = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(m_node), &error);
    m_map.Check(error, "GetValue", this);
    return value != FALSE;
}

// The verify argument has no name because a boolean has no range to check; the access check is
// made either way.
void INode::SetBoolValue(bool value, bool)
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIBoolean, "SetValue");
    RequireWritable("SetValue");
    GError* error = nullptr;
    arv_gc_boolean_set_value(ARV_GC_BOOLEAN(m_node), value ? TRUE : FALSE, &error);
    m_map.Check(error, "SetValue", this);
    m_map.NotifyChanges(this);
}

// ---- Command ----

void INode::Execute(bool)
{
    Guard lock(m_map.m_mutex);
    RequireType(intfICommand, "Execute");
    // Execute needs write access only, so a write-only command works. Its verify argument has no
    // effect.
    RequireWritable("Execute");
    GError* error = nullptr;
    arv_gc_command_execute(ARV_GC_COMMAND(m_node), &error);
    m_map.Check(error, "Execute", this);
    // A command can change other nodes, so watched nodes are read again here just as after a value
    // write. This does not wait for the command to finish; that is what IsDone is for.
    m_map.NotifyChanges(this);
}

bool INode::IsDone(bool verify) const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfICommand, "IsDone");
    // Asks only that the command is implemented, not that it is readable, because commands are
    // often write-only and would otherwise fail this check.
    if (verify && GetAccessMode() == NI)
        throw GenericException("IsDone of " + m_name + ": the command is not implemented");
    // Only a pValue reference counts here, so both kinds passed are the same; the command value
    // may be a constant or a reference.
    ArvGcPropertyNode* value = Property(m_node, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE);
    ArvGcPropertyNode* command =
        Property(m_node, ARV_GC_PROPERTY_NODE_TYPE_COMMAND_VALUE, ARV_GC_PROPERTY_NODE_TYPE_P_COMMAND_VALUE);
    // A command without a register to look at completes when it is written.
    if (!value || !command)
        return true;
    GError* error = nullptr;
    const int64_t current = arv_gc_property_node_get_int64(value, &error);
    m_map.Check(error, "IsDone", this);
    const int64_t executing = arv_gc_property_node_get_int64(command, &error);
    m_map.Check(error, "IsDone", this);
    // With a command value of 1, a register that still reads 1 means the command is running, and
    // one that reads 0 means it is done.
    return current != executing;
}

// ---- String ----

std::string INode::GetStringValue(bool verify) const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIString, "GetValue");
    if (verify)
        RequireReadable("GetValue");
    return ReadStringValue();
}

// The text is copied into a std::string while the caller still holds the lock, so the result does
// not depend on aravis' own buffer. A null text becomes an empty string.
std::string INode::ReadStringValue() const
{
    GError* error = nullptr;
    const char* value = arv_gc_string_get_value(ARV_GC_STRING(m_node), &error);
    m_map.Check(error, "GetValue", this);
    return value ? value : "";
}

// ---- Enumeration ----

std::vector<INode*> INode::GetEntries() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIEnumeration, "GetEntries");
    std::vector<INode*> entries;
    // The document's children keep the description's order.
    for (ArvDomNode* child = arv_dom_node_get_first_child(ARV_DOM_NODE(m_node)); child;
         child = arv_dom_node_get_next_sibling(child))
        if (ARV_IS_GC_ENUM_ENTRY(child))
            if (INode* entry = m_map.Wrap(child))
                entries.push_back(entry);
    return entries;
}

// The comparison is exact, including case, and the first match in the description's order wins. A
// null name returns null before the type check; otherwise GetEntries throws when the node is not
// an enumeration.
INode* INode::GetEntryByName(const char* symbolic) const
{
    if (!symbolic)
        return nullptr;
    Guard lock(m_map.m_mutex);
    for (INode* entry : GetEntries())
        if (entry->GetSymbolic() == symbolic)
            return entry;
    return nullptr;
}

int64_t INode::GetEnumIntValue(bool verify) const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIEnumeration, "GetIntValue");
    if (verify)
        RequireReadable("GetIntValue");
    return ReadEnumIntValue();
}

// Returns the raw value, which need not belong to any entry; GetCurrentEntry does the matching.
int64_t INode::ReadEnumIntValue() const
{
    GError* error = nullptr;
    const int64_t value = arv_gc_enumeration_get_int_value(ARV_GC_ENUMERATION(m_node), &error);
    m_map.Check(error, "GetIntValue", this);
    return value;
}

// The type and access checks happen inside GetEnumIntValue. If two entries share a value, the
// earlier one in the description is returned.
INode* INode::GetCurrentEntry(bool verify) const
{
    Guard lock(m_map.m_mutex);
    const int64_t value = GetEnumIntValue(verify);
    for (INode* entry : GetEntries())
        if (entry->GetEntryValue() == value)
            return entry;
    return nullptr;
}

void INode::SetEnumIntValue(int64_t value, bool verify)
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIEnumeration, "SetIntValue");
    RequireWritable("SetIntValue");
    if (verify)
    {
        bool offered = false;
        // The first entry with this value decides; a later entry with the same value is not looked
        // at.
        for (INode* entry : GetEntries())
            if (entry->GetEntryValue() == value)
            {
                const EAccessMode mode = entry->GetAccessMode();
                // An entry's access mode is NI, NA or RO, never RW, so the test is for
                // availability; asking IsWritable here would refuse every entry.
                offered = mode != NI && mode != NA;
                break;
            }
        if (!offered)
            throw GenericException("SetIntValue of " + m_name + ": " + std::to_string(value) +
                                   " is not an available entry");
    }
    GError* error = nullptr;
    arv_gc_enumeration_set_int_value(ARV_GC_ENUMERATION(m_node), value, &error);
    m_map.Check(error, "SetIntValue", this);
    m_map.NotifyChanges(this);
}

// Makes no access check, so the value of an entry that is not available can be read too;
// GetCurrentEntry and SetEnumIntValue rely on this when they compare entries.
int64_t INode::GetEntryValue() const
{
    Guard lock(m_map.m_mutex);
    RequireType(intfIEnumEntry, "GetValue");
    GError* error = nullptr;
    const int64_t value = arv_gc_enum_entry_get_value(ARV_GC_ENUM_ENTRY(m_node), &error);
    m_map.Check(error, "GetValue", this);
    return value;
}

}  // namespace GenApi

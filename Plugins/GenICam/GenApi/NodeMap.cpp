// GenApi::NodeMap: the aravis document of one description, its port device, the node wrappers and
// the change callbacks.
#include <arv.h>

#include <cstring>
#include <unordered_map>

#include "GenApi.h"
#include "PortDevice.h"
#include "ReferenceCheck.h"

namespace GenApi
{

namespace
{

// Floats are compared by bit pattern, so a value that stays NaN counts as unchanged, although NaN
// never equals itself as a double. By the same rule 0.0 and -0.0 differ.
int64_t Bits(double value)
{
    int64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The tests run from the specific to the general, and the first match wins. Aravis derives its
// integer, float and string register nodes from the plain register node, and the value nodes from
// the feature node, so moving either general test up would hide the types below it.
EInterfaceType InterfaceTypeOf(ArvGcNode* node)
{
    if (ARV_IS_GC_CATEGORY(node))
        return intfICategory;
    if (ARV_IS_GC_ENUMERATION(node))
        return intfIEnumeration;
    if (ARV_IS_GC_ENUM_ENTRY(node))
        return intfIEnumEntry;
    if (ARV_IS_GC_COMMAND(node))
        return intfICommand;
    if (ARV_IS_GC_BOOLEAN(node))
        return intfIBoolean;
    if (ARV_IS_GC_FLOAT_NODE(node) || ARV_IS_GC_FLOAT_REG_NODE(node) || ARV_IS_GC_CONVERTER_NODE(node) ||
        ARV_IS_GC_SWISS_KNIFE_NODE(node))
        return intfIFloat;
    if (ARV_IS_GC_INTEGER_NODE(node) || ARV_IS_GC_INT_REG_NODE(node) || ARV_IS_GC_MASKED_INT_REG_NODE(node) ||
        ARV_IS_GC_INT_CONVERTER_NODE(node) || ARV_IS_GC_INT_SWISS_KNIFE_NODE(node) || ARV_IS_GC_STRUCT_ENTRY_NODE(node))
        return intfIInteger;
    if (ARV_IS_GC_STRING(node))
        return intfIString;
    if (ARV_IS_GC_REGISTER_NODE(node))
        return intfIRegister;
    if (ARV_IS_GC_PORT(node))
        return intfIPort;
    return ARV_IS_GC_FEATURE_NODE(node) ? intfIValue : intfIBase;
}

// The text of the first child element `tag` of a node, or empty.
std::string ChildText(ArvGcNode* node, const char* tag)
{
    for (ArvDomNode* child = arv_dom_node_get_first_child(ARV_DOM_NODE(node)); child;
         child = arv_dom_node_get_next_sibling(child))
    {
        const char* name = arv_dom_node_get_node_name(child);
        if (!name || std::strcmp(name, tag) != 0)
            continue;
        // The first element with the tag decides, even when it is empty; later ones of the same
        // name are not looked at.
        ArvDomNode* text = arv_dom_node_get_first_child(child);
        const char* value = text ? arv_dom_node_get_node_value(text) : nullptr;
        return value ? value : "";
    }
    return std::string();
}

// The XML of a one-entry archive; the entry's inflated size is checked before anything is inflated.
std::string Inflate(const void* data, size_t size)
{
    ArvZip* zip = arv_zip_new(data, size);
    if (!zip)
        throw GenericException("the ZIP archive of the description cannot be read");
    const GSList* files = arv_zip_get_file_list(zip);
    if (!files || !files->data)
    {
        arv_zip_free(zip);
        throw GenericException("the ZIP archive of the description has no entry");
    }
    // Only the first entry is used; further entries are ignored.
    auto* file = static_cast<ArvZipFile*>(files->data);
    // The name is copied because the archive, which owns the original, is freed before the later
    // messages are built.
    const std::string name = arv_zip_file_get_name(file) ? arv_zip_file_get_name(file) : "";
    const uint64_t inflated = arv_zip_file_get_uncompressed_size(file);
    if (inflated > NodeMap::MAX_INFLATED_DESCRIPTION)
    {
        arv_zip_free(zip);
        throw GenericException("the description '" + name + "' inflates to " + std::to_string(inflated) +
                               " bytes, more than 64 MiB");
    }
    size_t length = 0;
    void* xml = arv_zip_get_file(zip, name.c_str(), &length);
    arv_zip_free(zip);
    if (!xml)
        throw GenericException("the description '" + name + "' cannot be inflated");
    // The inflated buffer is an allocation of its own that outlives the archive; it is copied into
    // the string and then released with g_free.
    std::string text(static_cast<const char*>(xml), length);
    g_free(xml);
    return text;
}

}  // namespace

// What a change callback compares: the access mode and whatever the node shows of its value, range
// and increment.
struct NodeMap::NodeState
{
    EAccessMode access = NI;
    // Cells that a node type does not use stay 0, so they never make two states of the same node
    // differ.
    int64_t cells[4] = {};
    std::string text;

    bool operator==(const NodeState&) const = default;
};

// The access mode is read once: the getters' own checks would read it again for each value.
bool NodeMap::ReadState(const INode& node, NodeState* state)
{
    try
    {
        // The state is built in a local and moved out at the end, so a read that throws halfway
        // leaves the caller's state untouched.
        NodeState now;
        now.access = node.GetAccessMode();
        // An unreadable node is still a valid state: its access mode with empty values. Losing or
        // regaining readability therefore shows up as a change.
        if (IsReadable(now.access))
            switch (node.GetPrincipalInterfaceType())
            {
            case intfIInteger:
                now.cells[0] = node.ReadIntValue();
                now.cells[1] = node.GetIntMin();
                now.cells[2] = node.GetIntMax();
                now.cells[3] = node.GetIntInc();
                break;
            case intfIFloat:
                now.cells[0] = Bits(node.ReadFloatValue());
                now.cells[1] = Bits(node.GetFloatMin());
                now.cells[2] = Bits(node.GetFloatMax());
                // The increment is asked for only where the node has a fixed one; otherwise the
                // cell stays 0.
                now.cells[3] = node.GetFloatIncMode() == fixedIncrement ? Bits(node.GetFloatInc()) : 0;
                break;
            case intfIBoolean: now.cells[0] = node.ReadBoolValue() ? 1 : 0; break;
            case intfIEnumeration: now.cells[0] = node.ReadEnumIntValue(); break;
            case intfIString: now.text = node.ReadStringValue(); break;
            // Categories, commands, registers and the other remaining types are compared by access
            // mode alone.
            default: break;
            }
        *state = std::move(now);
        return true;
    }
    catch (const GenericException&)
    {
        return false;
    }
}

// One watched node with all its callbacks and the state last seen. While `known` is false no state
// has been read yet, and the first successful read counts as a change.
struct NodeMap::Watched
{
    INode* node;
    std::vector<ChangeCallback> callbacks;
    NodeState state;
    bool known = false;
};

struct NodeMap::Internals
{
    ArvDevice* device = nullptr;
    ArvGc* gc = nullptr;
    // Keyed by the aravis node, so each node has at most one wrapper.
    std::unordered_map<void*, std::unique_ptr<INode>> nodes;
    // The entry of m_watched of each node that has callbacks, so that registering stays linear.
    std::unordered_map<INode*, Watched*> watchedByNode;
};

NodeMap::NodeMap(IPort* port, const void* data, size_t size, bool zipped) : m_internals(std::make_unique<Internals>())
{
    // Declared outside the branch because `data` points into it until arv_gc_new has parsed the
    // text.
    std::string inflated;
    if (zipped)
    {
        inflated = Inflate(data, size);
        data = inflated.data();
        size = inflated.size();
    }
    m_internals->device = PortDeviceNew(port);
    m_internals->gc = arv_gc_new(m_internals->device, data, size);
    if (!m_internals->gc || !ARV_IS_GC_CATEGORY(arv_gc_get_node(m_internals->gc, "Root")))
    {
        // The destructor does not run when a constructor throws, so both references are released
        // by hand on each failing path.
        if (m_internals->gc)
            g_object_unref(m_internals->gc);
        g_object_unref(m_internals->device);
        throw GenericException("the description has no \"Root\" category");
    }
    try
    {
        // Runs before any node is wrapped or evaluated, since evaluating a node that refers back
        // to itself would not end.
        CheckReferences(m_internals->gc);
    }
    catch (...)
    {
        g_object_unref(m_internals->gc);
        g_object_unref(m_internals->device);
        throw;
    }
    // Every read goes to the device: values change behind the map's back (the camera's own updates).
    arv_gc_set_register_cache_policy(m_internals->gc, ARV_REGISTER_CACHE_POLICY_DISABLE);
    // Ranges and access are checked here, where the answers are known.
    arv_gc_set_range_check_policy(m_internals->gc, ARV_RANGE_CHECK_POLICY_DISABLE);
    arv_gc_set_access_check_policy(m_internals->gc, ARV_ACCESS_CHECK_POLICY_DISABLE);
}

NodeMap::~NodeMap()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The raw pointers go first, then the entries they point to, then the wrappers those entries
    // name, and the aravis objects last.
    m_internals->watchedByNode.clear();
    m_watched.clear();
    m_internals->nodes.clear();
    // The document refers to its device: it goes first.
    g_object_unref(m_internals->gc);
    g_object_unref(m_internals->device);
}

// Only answers whether the description has a port of this name; a null or empty name is accepted
// without a lookup.
bool NodeMap::Connect(const char* portName)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!portName || !portName[0])
        return true;
    return ARV_IS_GC_PORT(arv_gc_get_node(m_internals->gc, portName));
}

// Returns the same wrapper for the same aravis node until the map is destroyed. Callbacks rely on
// this, as they find and compare nodes by pointer. It takes no lock itself; GetNode calls it with
// the mutex held.
INode* NodeMap::Wrap(void* node)
{
    if (!node || !ARV_IS_GC_NODE(node))
        return nullptr;
    auto known = m_internals->nodes.find(node);
    if (known != m_internals->nodes.end())
        return known->second.get();
    auto* gcNode = static_cast<ArvGcNode*>(node);
    const EInterfaceType type = InterfaceTypeOf(gcNode);
    const char* name = ARV_IS_GC_FEATURE_NODE(gcNode) ? arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(gcNode)) : "";
    std::string symbolic;
    if (type == intfIEnumEntry)
    {
        // An entry named EnumEntry_PixelFormat_Mono8 whose Symbolic element says Mono8 gets the
        // symbolic "Mono8"; without that element it falls back to the full name.
        symbolic = ChildText(gcNode, "Symbolic");
        if (symbolic.empty())
            symbolic = name ? name : "";
    }
    auto wrapper = std::unique_ptr<INode>(new INode(*this, node, type, name ? name : "", symbolic));
    INode* result = wrapper.get();
    m_internals->nodes.emplace(node, std::move(wrapper));
    return result;
}

INode* NodeMap::GetNode(const char* name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return Wrap(arv_gc_get_node(m_internals->gc, name));
}

void NodeMap::RegisterCallback(INode* node, ChangeCallback callback)
{
    if (!node || !callback)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto known = m_internals->watchedByNode.find(node);
    if (known != m_internals->watchedByNode.end())
    {
        // The stored state is not read again, so a change since the last notification is still
        // reported, to the new callback as well.
        known->second->callbacks.push_back(std::move(callback));
        return;
    }
    auto watched = std::make_unique<Watched>();
    watched->node = node;
    watched->callbacks.push_back(std::move(callback));
    // This is the baseline for the first comparison. If it cannot be read, registration still
    // succeeds and the next readable state is reported.
    watched->known = ReadState(*node, &watched->state);
    // The raw pointer stays valid after the move below, because the entry itself lives on the
    // heap.
    m_internals->watchedByNode.emplace(node, watched.get());
    m_watched.push_back(std::move(watched));
}

void NodeMap::NotifyChanges(INode* written)
{
    // All states are read first, so that a callback that writes again compares with what is now.
    std::vector<Watched*> changed;
    for (size_t i = 0; i < m_watched.size(); ++i)
    {
        Watched& watched = *m_watched[i];
        NodeState now;
        // A failed read is no change: the old state is kept for the next comparison and no
        // callback runs, not even for the written node.
        if (!ReadState(*watched.node, &now))
            continue;
        const bool differs = !watched.known || !(now == watched.state);
        watched.state = std::move(now);
        watched.known = true;
        // The written node is reported even if its state is the same, for example after writing
        // 100 over 100. With a null `written` only real differences count.
        if (differs || watched.node == written)
            changed.push_back(&watched);
    }
    for (Watched* watched : changed)
        for (size_t c = 0; c < watched->callbacks.size(); ++c)
            watched->callbacks[c](watched->node);
}

// Does nothing on a null error; otherwise it takes ownership, copies the message, frees the error
// and throws.
void NodeMap::Check(void* error, const char* operation, const INode* node) const
{
    auto* gerror = static_cast<GError*>(error);
    if (!gerror)
        return;
    // Only the port's domain carries a port result, so codes from other domains are dropped to 0.
    // A port read that returned -1 arrives here as code -1 and is thrown with portError true.
    const bool portError = gerror->domain == PortDeviceErrorQuark();
    const int code = portError ? gerror->code : 0;
    std::string what = std::string(operation) + " of " + (node ? node->GetName() : std::string("?")) + ": " +
                       (gerror->message ? gerror->message : "failed");
    g_error_free(gerror);
    throw GenericException(what, portError, code);
}

}  // namespace GenApi

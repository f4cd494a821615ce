// GenApi: the node-map interface that libgrab_genicam uses to reach the features a GenICam
// description defines. It is a thin facade over Debian's aravis (libaravis-0.8), which parses the
// description and evaluates its nodes; the facade adds what the plugin needs on top:
// - register access through the plugin's port (IPort): a failing read or write of the producer is an
//   error of the feature access (GenericException with the producer's code), never a made-up value;
// - access modes NI / NA / WO / RO / RW computed from the implemented, available and locked state;
// - value, range and increment access per interface type, with access checks (a read needs RO or RW,
//   a write WO or RW) and range checks;
// - increments of floats only where the description gives an Inc or pInc element;
// - IsDone of commands: the command register no longer holds the command value;
// - change callbacks: after every successful write through the facade the nodes that have callbacks
//   are read again, and the callbacks of the written node and of every node whose access, value,
//   range or increment changed run on the writing thread, inside the node-map lock;
// - descriptions in one-entry ZIP archives, refused when the entry inflates beyond 64 MiB.
// No aravis register cache is used, and nothing of aravis that discovers devices, opens cameras or
// sockets, or fakes cameras is touched.
//
// Threads: every operation of a node map and of its nodes takes the map's one recursive mutex, so any
// thread may call them; change callbacks run with that mutex held (a callback may use the map again
// on the same thread). Take the mutex yourself (Lock()) to make several calls one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace GenApi
{

// The principal interface of a node.
enum EInterfaceType
{
    intfIValue = 0,
    intfIBase = 1,
    intfIInteger = 2,
    intfIBoolean = 3,
    intfICommand = 4,
    intfIFloat = 5,
    intfIString = 6,
    intfIRegister = 7,
    intfICategory = 8,
    intfIEnumeration = 9,
    intfIEnumEntry = 10,
    intfIPort = 11,
};

enum EAccessMode
{
    NI,  // not implemented
    NA,  // not available
    WO,
    RO,
    RW,
};

enum ERepresentation
{
    Linear,
    Logarithmic,
    Boolean,
    PureNumber,
    HexNumber,
    IPV4Address,
    MACAddress,
    _UndefinedRepresentation,
};

enum EIncMode
{
    noIncrement,
    fixedIncrement,
    listIncrement,
};

inline bool IsReadable(EAccessMode mode)
{
    return mode == RO || mode == RW;
}
inline bool IsWritable(EAccessMode mode)
{
    return mode == WO || mode == RW;
}

// Every failure of a node-map operation. A failed register access of the port carries the port's
// result code (portError() true); anything else is an error of the description or of the request.
class GenericException : public std::runtime_error
{
public:
    explicit GenericException(const std::string& what, bool portError = false, int code = 0)
        : std::runtime_error(what), m_portError(portError), m_code(code)
    {}
    bool PortError() const { return m_portError; }
    int Code() const { return m_code; }

private:
    bool m_portError;
    int m_code;
};

// The device's register space. Results are the port's own codes, 0 for success.
class IPort
{
public:
    virtual ~IPort() = default;
    virtual int Read(void* buffer, int64_t address, int64_t length) = 0;
    virtual int Write(const void* buffer, int64_t address, int64_t length) = 0;
};

class NodeMap;

// One node of a node map. Nodes live as long as their map; the same name always gives the same node.
// Operations for another interface type than the node's throw GenericException.
class INode
{
public:
    INode(const INode&) = delete;
    INode& operator=(const INode&) = delete;

    const std::string& GetName() const { return m_name; }
    std::string GetDisplayName() const;
    std::string GetToolTip() const;
    EInterfaceType GetPrincipalInterfaceType() const { return m_type; }
    // Reads the implemented, available and locked state (which may touch registers).
    EAccessMode GetAccessMode() const;

    // The value getters take `verify`: false leaves out their access check (the access mode's own
    // register reads), for a caller that read the access mode just before under the map's lock.

    // Category: its features in the description's order (names without a node are left out).
    std::vector<INode*> GetFeatures() const;

    // Integer.
    int64_t GetIntValue(bool verify = true) const;
    void SetIntValue(int64_t value, bool verify = true);
    int64_t GetIntMin() const;
    int64_t GetIntMax() const;
    int64_t GetIntInc() const;
    ERepresentation GetRepresentation() const;

    // Float. GetFloatIncMode is fixedIncrement only when the description gives an Inc or pInc.
    double GetFloatValue(bool verify = true) const;
    void SetFloatValue(double value, bool verify = true);
    double GetFloatMin() const;
    double GetFloatMax() const;
    double GetFloatInc() const;
    EIncMode GetFloatIncMode() const;

    // Integers always have a fixed increment (1 unless the description gives one).
    EIncMode GetIntIncMode() const { return fixedIncrement; }

    // Boolean.
    bool GetBoolValue(bool verify = true) const;
    void SetBoolValue(bool value, bool verify = true);

    // Command: Execute writes the command value; IsDone is true once the command register no longer
    // holds it.
    void Execute(bool verify = true);
    bool IsDone(bool verify = true) const;

    // String.
    std::string GetStringValue(bool verify = true) const;

    // Enumeration: all entries in the description's order, the entry of a symbolic name (null when
    // none), the entry of the current value (null when none matches) and the value itself.
    std::vector<INode*> GetEntries() const;
    INode* GetEntryByName(const char* symbolic) const;
    INode* GetCurrentEntry(bool verify = true) const;
    int64_t GetEnumIntValue(bool verify = true) const;
    void SetEnumIntValue(int64_t value, bool verify = true);

    // Enumeration entry.
    const std::string& GetSymbolic() const { return m_symbolic; }
    int64_t GetEntryValue() const;

private:
    friend class NodeMap;
    INode(NodeMap& map, void* node, EInterfaceType type, std::string name, std::string symbolic);

    void RequireType(EInterfaceType type, const char* operation) const;
    void RequireReadable(const char* operation) const;
    void RequireWritable(const char* operation) const;
    // The value reads behind the getters, without their type and access checks: for callers under the
    // map's lock that made both already (the map's re-read of its watched nodes).
    int64_t ReadIntValue() const;
    double ReadFloatValue() const;
    bool ReadBoolValue() const;
    int64_t ReadEnumIntValue() const;
    std::string ReadStringValue() const;

    NodeMap& m_map;
    void* m_node;  // ArvGcNode*, owned by the map's document
    EInterfaceType m_type;
    std::string m_name;
    std::string m_symbolic;
};

// Called after a change of the node it was registered for, with the map's mutex held.
using ChangeCallback = std::function<void(INode* node)>;

// A node map built from one description and bound to one port.
class NodeMap
{
public:
    // Inflated descriptions larger than this are refused before inflating.
    static constexpr uint64_t MAX_INFLATED_DESCRIPTION = 64ull << 20;

    // Builds the map from XML text (zipped: a ZIP archive whose first entry is the XML). Throws
    // GenericException when the description cannot be read or has no "Root" node.
    NodeMap(IPort* port, const void* data, size_t size, bool zipped);
    ~NodeMap();
    NodeMap(const NodeMap&) = delete;
    NodeMap& operator=(const NodeMap&) = delete;

    // Binds the map's port node `portName` to the port (an empty name: the map's ports as they are);
    // false when the description has no port of that name.
    bool Connect(const char* portName);

    // The node of that name, or null.
    INode* GetNode(const char* name);

    // Registers `callback` for `node`; the node's state at this moment is the base of later changes.
    void RegisterCallback(INode* node, ChangeCallback callback);

    std::recursive_mutex& Lock() { return m_mutex; }

private:
    friend class INode;
    struct Internals;
    struct NodeState;
    struct Watched;

    INode* Wrap(void* node);
    // The state of `node` now; false when it cannot be read (the callbacks then skip the node).
    static bool ReadState(const INode& node, NodeState* state);
    // After a successful write of `written`: callbacks of the written node and of every changed one.
    void NotifyChanges(INode* written);
    // Throws GenericException for a set GError (and frees it).
    void Check(void* error, const char* operation, const INode* node) const;

    std::recursive_mutex m_mutex;
    std::unique_ptr<Internals> m_internals;
    std::vector<std::unique_ptr<Watched>> m_watched;
};

}  // namespace GenApi

// HWParameters: the feature model of one opened GenTL camera. It reads the device's GenICam
// description through the producer (LoadXML: the port's URLs, "Local:<name>;<address>;<size>"),
// builds the node map over the device's port (ParseXML), walks it once to make the camera's
// DEVICE_PARAMETER_DESC records (EnumParameters: root category record 0, depth first, entries after
// their enumeration, NI nodes without a record) and keeps the two-way map between nodes and records.
// Afterwards every change of a node that has a record reaches the camera through the change procedure
// (OnNodeChangedCallback), while parameter updates are enabled.
//
// Threads: the node map's recursive mutex (Lock()) guards the node map and runs around every change
// callback, which therefore runs on whichever thread wrote the feature (the node's control thread or
// the camera-control plugin inside its own calls). The node/record maps are built by ParseXML on the
// control thread before any other thread uses the object and only read afterwards. The update switch
// is an atomic.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "AccessPort.h"
#include "DeviceParameter.h"

class HWParameters : public AccessPort
{
public:
    // Receives the refreshed copy of a record (its value only when withValues) and the record's ID.
    typedef void (*CHANGE_PROCEDURE)(void* context, const DEVICE_PARAMETER_DESC& record, bool withValues, unsigned id);

    static constexpr unsigned PORT_NAME_SIZE = 256;
    // A description larger than this is not read.
    static constexpr uint64_t MAX_XML_SIZE = 0x2000000;

    // `records` may be null: the node map is then made without records.
    HWParameters(GTL_ENTRY_POINTS* entryPoints, void* port, const char* name,
                 std::vector<DEVICE_PARAMETER_DESC>* records, CHANGE_PROCEDURE change, void* context);
    ~HWParameters() override;

    // Reads the description the port's URLs name and builds the node map and the records; false after
    // the reasons were logged.
    bool LoadXML();
    bool ParseXML(void* data, unsigned size, bool zipped);
    // Appends the records of `node` and the nodes below it; false when the node has no record.
    bool EnumParameters(GenApi::INode* node, unsigned parentId);

    GenApi::INode* GetNode(const char* name);
    // Throws std::out_of_range for an identifier outside the vector.
    GenApi::INode* GetNode(unsigned id);
    unsigned GetId(GenApi::INode* node) const;

    void EnableParametersUpdate(bool enable) { m_updatesEnabled.store(enable); }
    bool ParametersUpdateEnabled() const { return m_updatesEnabled.load(); }
    void OnNodeChangedCallback(GenApi::INode* node);

    // The node map, null before ParseXML succeeded.
    GenApi::NodeMap* NodeMap() { return m_nodeMap.get(); }
    const char* PortName() const { return m_portName; }

private:
    // Drops the records from `id` on (the node's and everything appended after it) and its entry in
    // the parent's children.
    void DropRecords(unsigned id, unsigned parentId);
    // Reads the node's value, range and increment into `record` (Refresh rules); a failing register
    // access throws.
    void RefreshRecord(GenApi::INode* node, DEVICE_PARAMETER_DESC* record);

    std::unique_ptr<GenApi::NodeMap> m_nodeMap;
    std::map<GenApi::INode*, unsigned> m_nodeToRecord;
    std::vector<GenApi::INode*> m_recordToNode;
    std::vector<DEVICE_PARAMETER_DESC>* m_records;
    char m_portName[PORT_NAME_SIZE] = {};
    CHANGE_PROCEDURE m_change;
    void* m_context;
    std::atomic<bool> m_updatesEnabled{false};
};

// _DeviceHWAccess: the feature access that a GenTL camera lends to its camera-control plugin, by
// feature name or record identifier, over the camera's feature model (HWParameters). Every operation
// catches every error of the node map and answers with its failure value (false, -1, 0.0, 0xFFFFFFFF,
// an empty string, the default limits), also for a name that is not a node. Reads go to the device.
// Writes are verified against the node's access mode and range; they run the change path of the node
// map on the calling thread.
//
// Threads: the control thread and the camera-control plugin's own calls; each node-map call takes the
// map's mutex, which is not held across the waits of ExecuteCommand. Detach runs on the control thread
// when the feature model is deleted, while no other call is in progress.
#pragma once

#include "DeviceHWAccess.h"
#include "HWParameters.h"

class _DeviceHWAccess : public DeviceHWAccess
{
public:
    // Pause between two IsDone questions of ExecuteCommand.
    static constexpr int COMMAND_POLL_MS = 50;

    explicit _DeviceHWAccess(HWParameters* parameters) : m_parameters(parameters) {}

    // The feature model is gone: every operation answers with its failure value from now on.
    void Detach() { m_parameters = nullptr; }

    bool SetBool(const char* name, bool value) override;
    bool SetInt(const char* name, long value) override;
    bool SetFloat(const char* name, double value) override;
    bool SetEnum(const char* name, const char* entry) override;
    bool SetEnum(unsigned id, const char* entry) override;
    // Executes the command; with a time-out above 0 it waits until the command is done, asking every
    // 50 ms and once more when the time is up: false when it is still not done. A time-out of 0 or
    // below returns true right after the command was written.
    bool ExecuteCommand(const char* name, int timeoutMs) override;
    bool GetBool(const char* name) override;
    long GetInt(const char* name) override;
    double GetFloat(const char* name) override;
    unsigned GetEnum(const char* name) override;
    unsigned GetEnum(unsigned id) override;
    void GetString(const char* name, char* buffer, unsigned size) override;
    void GetFloatMinMax(const char* name, double* min, double* max) override;
    void GetIntMinMax(const char* name, long* min, long* max) override;
    unsigned FindParameterID(const char* name) override;
    unsigned FindParameterEnumID(unsigned id, const char* entry) override;

private:
    // The node of `name` with that principal type; throws when there is none.
    GenApi::INode* Node(const char* name, GenApi::EInterfaceType type);
    bool SelectEntry(GenApi::INode* enumeration, const char* entry);
    unsigned CurrentEntryId(GenApi::INode* enumeration);

    HWParameters* m_parameters;
};

// DeviceHWAccess: feature access by name that a capture-hardware plugin lends to the camera-control
// plugin of one camera. Names are the internal names of the camera's parameter records; identifiers
// are record indices; an enumeration value is the identifier of its entry record; 0xFFFFFFFF means
// not found.
//
// The order of the virtual operations is the binary contract between the two plugins: never reorder,
// insert or remove one.
//
// Threads: called on the capture plugin's control thread and its parameter-update path; the object
// serialises nothing itself (each capture plugin's header says which of its own locks apply).
#pragma once

class DeviceHWAccess
{
public:
    // Slots 1 and 2: complete and deleting destructor.
    virtual ~DeviceHWAccess() {}
    // True when written; false when the name or entry is absent, the feature is not writable or the
    // SDK fails.
    virtual bool SetBool(const char* name, bool value) = 0;
    virtual bool SetInt(const char* name, long value) = 0;
    virtual bool SetFloat(const char* name, double value) = 0;
    virtual bool SetEnum(const char* name, const char* entry) = 0;
    virtual bool SetEnum(unsigned id, const char* entry) = 0;
    virtual bool ExecuteCommand(const char* name, int timeoutMs) = 0;
    virtual bool GetBool(const char* name) = 0;
    virtual long GetInt(const char* name) = 0;
    virtual double GetFloat(const char* name) = 0;
    virtual unsigned GetEnum(const char* name) = 0;
    virtual unsigned GetEnum(unsigned id) = 0;
    // At most size-1 characters and a terminating zero.
    virtual void GetString(const char* name, char* buffer, unsigned size) = 0;
    // Outputs start as FLT_MIN / FLT_MAX and stay so when the feature is absent.
    virtual void GetFloatMinMax(const char* name, double* min, double* max) = 0;
    // Outputs start as INT64_MIN / INT64_MAX and stay so when the feature is absent.
    virtual void GetIntMinMax(const char* name, long* min, long* max) = 0;
    virtual unsigned FindParameterID(const char* name) = 0;
    // Identifier of `entry` among the children of record `id`.
    virtual unsigned FindParameterEnumID(unsigned id, const char* entry) = 0;
};

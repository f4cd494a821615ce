// SimCamera: a feature-table camera as a capture plugin presents it to a camera-control plugin. It
// builds the parameter vector from the table as a GenApi capture plugin walks its node map (root
// category = record 0, depth first, entries after their enumeration, NI features give no record),
// lends a DeviceHWAccess over the table with the failure values of the GenApi access object, and runs
// the update path: a feature the camera changed is refreshed into its record, the CameraHW's
// ParamUpdateCallback is asked, and the node's parameter-update callback is told when the record
// changed.
//
// Threads: writes reach the table on the caller's thread and the update path runs right there (as
// GenApi's change callbacks do). Record value cells and flags are written atomically. The CameraHW,
// trigger modes and callback are set before updates are enabled.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "DeviceHWAccess.h"
#include "DeviceParameter.h"
#include "FeatureTable.h"

class SimCamera;

// DeviceHWAccess over a SimCamera's table and records. Every operation returns its failure value for
// an absent name, a wrong kind, an access mode that forbids it or a refused write.
class FeatureTableAccess : public DeviceHWAccess
{
public:
    explicit FeatureTableAccess(SimCamera* camera) : m_camera(camera) {}

    bool SetBool(const char* name, bool value) override;
    bool SetInt(const char* name, long value) override;
    bool SetFloat(const char* name, double value) override;
    bool SetEnum(const char* name, const char* entry) override;
    bool SetEnum(unsigned id, const char* entry) override;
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
    // A readable feature of `kind`, copied; false when there is none.
    bool Readable(const char* name, FeatureKind kind, FEATURE* feature);

    SimCamera* m_camera;
};

class SimCamera
{
public:
    // False with a message when the table cannot be read.
    static std::unique_ptr<SimCamera> FromText(const std::string& text, std::string* error);
    static std::unique_ptr<SimCamera> FromFile(const std::string& path, std::string* error);

    ~SimCamera();
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    FeatureTable& Table() { return m_table; }
    std::vector<DEVICE_PARAMETER_DESC>& Parameters() { return m_parameters; }
    DeviceHWAccess* Access() { return &m_access; }

    // Who is asked on every update, and which of its values are driven from outside (the trigger modes
    // in effect: bits 0-1 keep the frame rate's value, bit 2 the exposure's).
    void SetCameraHW(CameraHW* camera, unsigned triggerModes);
    void SetParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context);
    void EnableParametersUpdate(bool enabled) { m_updatesEnabled.store(enabled); }

    // Record of a feature (by name) or of one of its entries; INVALID_PARAMETER_ID when it has none.
    unsigned RecordOf(const std::string& name) const;
    unsigned RecordOfEntry(const std::string& name, const std::string& entry) const;
    // Feature and entry of a record (entry = NPOS for a feature's own record); false beyond the vector.
    bool FeatureOf(unsigned id, size_t* feature, size_t* entry) const;

    // Updates that reached the node's callback so far.
    unsigned Reports() const { return m_reports.load(); }

private:
    SimCamera();
    void Build();
    void Visit(size_t feature, uint32_t parent);
    // A record made from the feature as it is now; false when values could not be read.
    DEVICE_PARAMETER_DESC Refresh(const FEATURE& feature, bool* withValues) const;
    void FeaturesChanged(const std::vector<size_t>& features);
    void ParametersUpdateCallback(const DEVICE_PARAMETER_DESC& update, bool withValues, unsigned id);

    FeatureTable m_table;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
    // record -> (feature, entry or NPOS); feature -> record; feature -> its entries' records
    std::vector<std::pair<size_t, size_t>> m_recordSource;
    std::vector<unsigned> m_featureRecord;
    std::vector<std::vector<unsigned>> m_entryRecords;
    FeatureTableAccess m_access;
    CameraHW* m_cameraHW = nullptr;
    unsigned m_triggerModes = 0;
    PARAMETER_UPDATE_CALLBACK m_callback = nullptr;
    void* m_callbackContext = nullptr;
    std::atomic<bool> m_updatesEnabled{false};
    std::atomic<unsigned> m_reports{0};

    friend class FeatureTableAccess;
};

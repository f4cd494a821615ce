// GenericCamera: the CameraHW of any camera that follows the standard feature names. It turns the
// feature tree a capture plugin enumerated into the system's parameter model (semantic generation),
// writes the node's settings into the camera's features and reads them back, and decodes the camera's
// pixel formats. libcamctl_generic exports it unchanged; every make plugin derives one class from it
// and links this static library.
//
// Threads: the capture plugin's control thread runs the lifecycle and the settings; its parameter-update
// path runs ParamUpdateCallback, for some plugins on an SDK thread of their own, during a setting or
// after it. The fields both paths use are atomics (sequentially consistent): the resizing flags and the
// maximum frame rate and exposure. Record flags and value cells change only atomically (their types
// allow nothing else). The object has no lock of its own.
//
// Faults: record access by ID is bounds-tested (std::out_of_range); every CameraHW operation catches
// whatever is thrown inside it, logs it at level 2 and returns its failure value.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "CameraHW.h"
#include "PixelFormat.h"
#include "PluginGlobals.h"

class GenericCamera : public CameraHW
{
public:
    // One camera pixel format offered for a family and a component size.
    struct _Available_PF_
    {
        uint32_t id;          // the PixelFormat (or PixelCoding) entry record
        PIXEL_FORMAT format;  // what the entry decodes to
        bool packed;          // the entry name marks a packed layout
        bool disabled;        // a make excluded it
    };
    // The formats of one component size: tried in list order, packed layouts first.
    struct FORMAT_LISTS
    {
        std::vector<_Available_PF_> mono;
        std::vector<_Available_PF_> bayer;
        std::vector<_Available_PF_> color;
    };
    static constexpr unsigned MAX_COMPONENT_BITS = 64;
    static constexpr unsigned FORMAT_LIST_COUNT = MAX_COMPONENT_BITS + 1;  // index = bits, 0 = none given

    // `capability`: the trigger capability mask of a make's class (the generic camera has none).
    GenericCamera(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                  CAMERA_INTERFACE_INFO* info, unsigned capability = 0);
    ~GenericCamera() override;
    GenericCamera(const GenericCamera&) = delete;
    GenericCamera& operator=(const GenericCamera&) = delete;

    unsigned NegotiateTriggerMode(unsigned requestedMask, CAMERA_SYNC_MODE mode) override;
    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool ShutdownDevice() override;
    bool SetAcquisitionState(bool on) override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) override;
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic) override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;
    uint64_t GetMaxDataRate() override;

    // Setting steps that the settings code calls and a make may replace.
    virtual bool SetWidth(DEVICE_PARAMETER__SETTING* setting);
    virtual bool SetHeight(DEVICE_PARAMETER__SETTING* setting);
    virtual bool SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    virtual bool SetFrameRate(DEVICE_PARAMETER__SETTING* settings, unsigned count);

    // Pixel-format decoders. Every output may be null; only the outputs asked for count for success.
    // The dispatcher decodes `value` as a PFNC code (or a CoaXPress code on CoaXPress links when it fits
    // in 16 bits) and falls back to the name.
    bool ParsePixelFormatFromHWEnumValue(unsigned value, char* name, PIXEL_FORMAT* format, int* componentBits,
                                         int* pixelBits);
    bool ParsePixelFormatFromHWEnumValue_CXP(uint32_t code, PIXEL_FORMAT* format, int* componentBits, int* pixelBits);
    bool ParsePixelFormatFromHWEnumValue_GTL(uint32_t code, PIXEL_FORMAT* format, int* componentBits, int* pixelBits);
    bool ParsePixelFormatFromHWEnumValue_Str(char* name, PIXEL_FORMAT* format, int* componentBits, int* pixelBits);

    // Case-insensitive substring test on names of at most 256 characters.
    static bool ContainsNoCase(const char* text, const char* word);

    // ---- Tables of the make classes ----

    // One row of a make's feature mapping: the feature (or, when it is absent, `alternate`) gets the
    // semantic and group (0: left alone) and the flag bits.
    struct FEATURE_MARK
    {
        const char* name;
        uint32_t semantic = SEMANTIC_NONE;
        uint32_t group = SEMANTIC_GROUP_NONE;
        uint32_t flags = 0;
        const char* alternate = nullptr;
    };
    // One step of a make's fixed initialisation sequence.
    enum INIT_STEP_KIND : uint8_t
    {
        INIT_REQUIRED,     // the feature must exist, be writable and accept the value; else message, false
        INIT_OPTIONAL,     // only when the feature exists; a refusal logs the message, if any
        INIT_IF_WRITABLE,  // only when the feature exists and is writable; a refusal logs the message
        INIT_LOGGED,       // missing, not writable or refused: the message, and the sequence goes on
        INIT_BLIND,        // written by name whether the feature exists or not; the outcome is not examined
    };
    enum INIT_VALUE_KIND : uint8_t
    {
        INIT_ENTRY,  // an enumeration entry, selected by record ID
        INIT_INT,    // SetInt of `number`
        INIT_FLOAT,  // SetFloat of `number`
        INIT_BOOL,   // SetBool of `number` != 0
    };
    struct INIT_STEP
    {
        INIT_STEP_KIND kind = INIT_REQUIRED;
        uint32_t semantic = SEMANTIC_NONE;  // the record of this semantic, or none: the feature `name`
        const char* name = nullptr;
        INIT_VALUE_KIND value = INIT_ENTRY;
        const char* external = nullptr;  // entry in sync mode 4 (external signal to each camera)
        const char* other = nullptr;     // entry in the other modes; null: the same as `external`
        const char* fallback = nullptr;  // entry tried when the first is refused; null: none
        double number = 0;               // value of a number step
        const char* message = nullptr;   // format with the camera ID and then the feature's name
        bool hide = false;               // hidden when the step runs (required steps: when present)
    };

protected:
    // Ends the time after a width change in which the camera's frame-rate reports set the maximum: a
    // make that measures or sets the maximum itself calls it first.
    void EndResizeReports()
    {
        m_resizing.store(false);
        m_resizeReportPending.store(false);
    }
    // Three-way result of an internal setting step.
    enum STEP_RESULT : int
    {
        STEP_FAILED = -1,
        STEP_NOT_HANDLED = 0,
        STEP_DONE = 1,
    };

    // Runs `body`; anything it throws is logged at level 2 with the operation's name and gives `failure`.
    template <typename Result, typename Body>
    Result Guarded(const char* operation, Result failure, Body&& body) noexcept
    {
        try
        {
            return body();
        }
        catch (const std::exception& error)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: %s failed (%s)", m_cameraId, operation, error.what());
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: %s failed", m_cameraId, operation);
        }
        return failure;
    }

    // A make's override: the GenericCamera operation's result `generic` first (false ends it at once),
    // then the make's own steps, guarded like every operation.
    template <typename Steps>
    bool ThenMakeSteps(bool generic, const char* operation, Steps&& steps) noexcept
    {
        return generic && Guarded(operation, false, std::forward<Steps>(steps));
    }

    // Record access by ID; throws std::out_of_range beyond the vector.
    DEVICE_PARAMETER_DESC& Record(unsigned id) { return m_parameters->at(id); }
    bool IsRecord(unsigned id) const { return m_parameters && id < m_parameters->size(); }
    // The map's record for a semantic, or INVALID_PARAMETER_ID.
    unsigned SemanticID(unsigned semantic) const
    {
        return semantic < SEMANTIC_COUNT ? m_semanticMap[semantic] : INVALID_PARAMETER_ID;
    }
    unsigned Find(const char* name) { return m_access->FindParameterID(name); }
    // The first of `names` that the camera has, or INVALID_PARAMETER_ID.
    unsigned FindFirst(std::initializer_list<const char*> names);
    bool Writable(unsigned id) { return IsRecord(id) && !Record(id).flags.Any(DPF_NOT_WRITABLE); }
    void Hide(unsigned id);
    // Sets semantic and group of the named feature (group 0 leaves the group alone); its ID or invalid.
    unsigned Mark(const char* name, uint32_t semantic, uint32_t group = 0, bool hide = false);
    // A record that a make already gave `semantic` (a seeded map slot first, then the record's own
    // field), or INVALID_PARAMETER_ID.
    unsigned MakeSemanticRecord(uint32_t semantic) const;
    unsigned Append(const DEVICE_PARAMETER_DESC& record);
    void AddToRoot(unsigned id);
    void MoveToNewParent(unsigned id, unsigned newParent);
    void UpdateSemanticMapping();

    // The frame rate the record stands for, clamped into [max(min, 1), max] so that no rate of zero,
    // below zero or NaN reaches a division.
    static double ClampedFrameRate(double rate, double min, double max);
    static uint32_t ExposureForRate(double rate);
    // A numeric cell of a record as a double, by the record's type.
    static double NumericValue(const DEVICE_PARAMETER_DESC& record, const LongDouble& cell);
    // Gives the frame-rate record a new maximum; a value above it comes down to it, a value below it
    // stays (a higher maximum never raises the rate by itself).
    static void StoreFrameRateMax(DEVICE_PARAMETER_DESC& rate, double max);

    void PrintParameter(unsigned id, bool prefixed);
    static void ParamValue2Str(bool isFloat, LongDouble value, char* buffer, unsigned size);

    bool AddSpecialParameters();
    bool AddSpecialParameters_PixelFormat();
    // Steps of AddSpecialParameters_PixelFormat.
    // Sorts the available entries of the format record into the format lists by component size;
    // counts mono and colour entries and marks the component sizes seen (bit n-1 for n bits).
    void CollectPixelFormats(unsigned source, bool byName, uint64_t* sizesSeen, unsigned* monoCount,
                             unsigned* colorCount);
    // The _PIXEL_FORMAT_ record with its Mono and Color entries; false when the camera has neither.
    bool AddPixelFormatFamily(unsigned monoCount, unsigned colorCount);
    // The formats named no size: the sizes of the PixelSize entries, or 8 bits when there is none.
    uint64_t ComponentSizesOfPixelSize();
    // The _COMPONENT_SIZE_ record with an entry per size seen.
    void AddComponentSizes(uint64_t sizesSeen);
    void AddSpecialParameters_WB();

    int ImageFormatStep(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    // How a white-balance colour record is reached: STEP_NOT_HANDLED when record `id` is no colour or the
    // camera balances neither by ratio nor by gain; STEP_FAILED when the ratio selector or the ratio is
    // missing or the camera refuses the colour; STEP_DONE with `*ratio` the ratio feature's name (the
    // colour now selected), or left null when the camera balances by gain.
    int WhiteBalanceRoute(unsigned id, const char** ratio);
    int WhiteBalanceStep(DEVICE_PARAMETER__SETTING* setting);
    bool PlainWrite(DEVICE_PARAMETER__SETTING* setting);
    int ImageFormatRead(DEVICE_PARAMETER__SETTING* setting);
    int WhiteBalanceRead(DEVICE_PARAMETER__SETTING* setting);
    // True when `entry` is one of the entries of enumeration `id`; else logs the invalid value.
    bool IsEntryOf(unsigned id, uint64_t entry);
    bool SelectFirstAccepted(unsigned target, const std::vector<_Available_PF_>& list, _Available_PF_* chosen);
    bool SetSize(DEVICE_PARAMETER__SETTING* setting, bool horizontal);
    // A requested width (or height) raised to a multiple of the alignment record's value, one step
    // lower when that passes the size record's maximum.
    int64_t AlignedSize(int64_t requested, bool horizontal);

    // ---- Steps shared by the make classes (GenericCamera_MakeSteps.cpp) ----

    // When the camera's current PixelFormat entry decodes to a format above Bayer (RGB, BGR, YUV),
    // selects the first entry that decodes to Mono or Bayer and that the camera accepts; false after
    // "Failed to set non RGB mode" when it accepts none. A current entry that is Mono or Bayer, or that
    // cannot be read or decoded, writes nothing.
    bool SelectNonRGBFormat();
    // Selects the first of `entries` that enumeration record `id` accepts (by record ID); false when
    // there is no such record or it accepts none.
    bool SelectFirstEntry(unsigned id, std::initializer_list<const char*> entries);
    // The entry a setting chooses, when the setting is for the record of `semantic` and its value is
    // one of that enumeration's entries; null otherwise (the generic step then refuses it).
    const DEVICE_PARAMETER_DESC* ChosenEntry(const DEVICE_PARAMETER__SETTING& setting, uint32_t semantic);
    // `value` clamped into [min, max] and truncated toward zero; NaN gives the minimum. Limits beyond
    // the 64-bit range count as that range, so the result always fits.
    static int64_t ClampedInteger(double value, double min, double max);

    // Switches the camera's own trigger input on in sync mode 4 (TriggerMode "On", TriggerSource
    // `line`, TriggerActivation "RisingEdge", then, when the camera has a trigger delay, `delayEnable`
    // false when given and the delay 0.0) and off in the other modes; TriggerMode is hidden. Failures
    // of mode and source are logged; nothing fails.
    void SetLineTrigger(const char* line, const char* delayEnable);

    // Applies the rows in order, then rebuilds the semantic map.
    void ApplyMarks(const FEATURE_MARK* marks, size_t count);
    template <size_t N>
    void ApplyMarks(const FEATURE_MARK (&marks)[N])
    {
        ApplyMarks(marks, N);
    }

    // Runs the steps in order; false at the first required step that fails.
    bool RunInitSequence(const INIT_STEP* steps, size_t count);
    template <size_t N>
    bool RunInitSequence(const INIT_STEP (&steps)[N])
    {
        return RunInitSequence(steps, N);
    }
    static DEVICE_PARAMETER_DESC MakeRecord(uint32_t kind, uint32_t type, const char* name, const char* displayName,
                                            uint32_t flags, uint32_t semantic, uint32_t group);
    FORMAT_LISTS* FormatLists(unsigned bits) { return bits < FORMAT_LIST_COUNT ? m_formatLists[bits].get() : nullptr; }
    FORMAT_LISTS& FormatListsFor(unsigned bits);

    bool GenerateSemantics();
    bool MapFrameRate();
    void MapExposure();
    void MapWhiteBalanceRatio();
    // A white-balance colour's range and value: those of float feature `feature` when the camera has
    // the colour `selected`, else [fallbackMin, 3.0] at 1.0.
    void ReadWhiteBalanceRange(bool selected, unsigned feature, double fallbackMin, DEVICE_PARAMETER_DESC& record);
    bool RefuseMissingFeatures();
    void FindSensorMaxima();
    void FindMaxPixelBits();

    // State, in this order.
    unsigned m_cameraId;
    CAMERA_INTERFACE_INFO m_interface;
    unsigned m_triggerMask = 0;  // the capability until negotiated, then the negotiated mask
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    DeviceHWAccess* m_access;
    std::vector<DEVICE_PARAMETER_DESC>* m_parameters;
    unsigned m_semanticMap[SEMANTIC_COUNT];
    uint32_t m_maxWidth = 0;
    uint32_t m_maxHeight = 0;
    uint32_t m_maxPixelBits = 0;
    std::atomic<double> m_maxFrameRate{0};
    std::atomic<double> m_maxExposure{0};
    // Set while a width change is applied: the camera's frame-rate reports carry its maximum for the
    // new size, higher or lower than before. Pending from the width change to the first such report,
    // which a plugin may deliver after SetDeviceParameters has returned.
    std::atomic<bool> m_resizing{false};
    std::atomic<bool> m_resizeReportPending{false};
    std::unique_ptr<FORMAT_LISTS> m_formatLists[FORMAT_LIST_COUNT];
    bool m_wbByRatio = false;
    bool m_wbByGain = false;
    unsigned m_gainSelectorRestore = INVALID_PARAMETER_ID;
};

// Initialisation step shared by makes: region mode "Off" (or "OFF"); missing, not writable or refused
// only logs.
inline constexpr GenericCamera::INIT_STEP g_InitStepRegionModeOff{.kind = GenericCamera::INIT_LOGGED,
                                                                  .semantic = SEMANTIC_REGION_MODE,
                                                                  .external = "Off",
                                                                  .fallback = "OFF",
                                                                  .message = "Camera %u: Failed to set Region Mode"};

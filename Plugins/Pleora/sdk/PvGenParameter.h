// The eBUS SDK's GenICam parameters as libgrab_pleora uses them: the parameter array of a device or a
// stream, the parameter kinds, enumeration entries, categories and the event sink through which the
// SDK reports changed parameters.
//
// Threads: the array and its parameters may be used from any thread; PvGenEventSink::OnParameterUpdate
// is called on an SDK thread.
#pragma once

#include <cstdint>

#include "PvBase.h"

// Tells which derived class a PvGenParameter can be cast to, for example PvGenTypeFloat for
// PvGenFloat. The numbers are part of the library's binary interface and must not be reordered.
enum PvGenType : uint32_t
{
    PvGenTypeInteger = 0,
    PvGenTypeEnum = 1,
    PvGenTypeBoolean = 2,
    PvGenTypeString = 3,
    PvGenTypeCommand = 4,
    PvGenTypeFloat = 5,
    PvGenTypeRegister = 6,
    PvGenTypeUndefined = 999,
};

// A hint for displaying an integer; it does not change the value that GetValue delivers.
enum PvGenRepresentation : uint32_t
{
    PvGenRepresentationLinear = 0,
    PvGenRepresentationLogarithmic = 1,
    PvGenRepresentationBoolean = 2,
    PvGenRepresentationPureNumber = 3,
    PvGenRepresentationHexNumber = 4,
    PvGenRepresentationIPV4Address = 5,
    PvGenRepresentationMACAddress = 6,
    PvGenRepresentationUndefined = 999,
};

class PvGenParameter;
// The implementation structs stay incomplete here, so code including this header can pass their
// pointers around but cannot look inside.
struct PvGenParameterImpl;
struct PvGenEntryImpl;
struct PvGenArrayImpl;

// Receives change reports of the parameters it is registered with.
class PV_API PvGenEventSink
{
public:
    virtual ~PvGenEventSink();
    // Runs on an SDK thread, so an override must synchronise any data it shares with the control
    // thread. It is virtual but not pure, so a sink need not override it.
    virtual void OnParameterUpdate(PvGenParameter* parameter);
};

// Common part of the parameter kinds. The value classes offer reading only; writing goes by name
// through the Set methods of PvGenParameterArray.
class PV_API PvGenParameter
{
public:
    virtual ~PvGenParameter();
    // Copying is disabled because an object stands for one m_impl; pass parameters by pointer.
    PvGenParameter(const PvGenParameter&) = delete;
    PvGenParameter& operator=(const PvGenParameter&) = delete;

    bool IsImplemented() const;
    bool IsAvailable() const;
    // Access can change while the device runs, so test it right before use, as
    // _DeviceHWAccess::GetString does before reading.
    bool IsReadable() const;
    bool IsWritable() const;
    // Results come back through the reference and the PvResult tells whether they count, so check
    // it before using the output. The same pattern holds for the other getters returning PvResult.
    PvResult GetType(PvGenType& type) const;
    PvResult GetName(PvString& name) const;
    PvResult GetDisplayName(PvString& name) const;
    PvResult GetToolTip(PvString& text) const;
    // Category path, parts separated by a backslash ("Root\ImageFormatControl").
    PvResult GetCategory(PvString& path) const;
    // Takes a plain pointer, so the sink has to stay alive until it is unregistered from each
    // parameter it was registered with.
    PvResult RegisterEventSink(PvGenEventSink* sink);
    PvResult UnregisterEventSink(PvGenEventSink* sink);

    explicit PvGenParameter(PvGenParameterImpl* impl) : m_impl(impl) {}
    PvGenParameterImpl* Impl() const { return m_impl; }

protected:
    PvGenParameterImpl* m_impl;
};

class PV_API PvGenInteger : public PvGenParameter
{
public:
    using PvGenParameter::PvGenParameter;
    PvResult GetMin(int64_t& value) const;
    PvResult GetMax(int64_t& value) const;
    // Step between valid values, counted from the minimum: with minimum 16 and increment 8, 24 is
    // valid and 20 is not.
    PvResult GetIncrement(int64_t& value) const;
    PvResult GetRepresentation(PvGenRepresentation& representation) const;
    PvResult GetValue(int64_t& value) const;
};

// Unlike PvGenInteger it declares no increment or representation, so code handling both kinds
// needs a separate branch for each.
class PV_API PvGenFloat : public PvGenParameter
{
public:
    using PvGenParameter::PvGenParameter;
    PvResult GetMin(double& value) const;
    PvResult GetMax(double& value) const;
    PvResult GetValue(double& value) const;
};

class PV_API PvGenBoolean : public PvGenParameter
{
public:
    using PvGenParameter::PvGenParameter;
    PvResult GetValue(bool& value) const;
};

class PV_API PvGenString : public PvGenParameter
{
public:
    using PvGenParameter::PvGenParameter;
    PvResult GetValue(PvString& value) const;
};

class PV_API PvGenCommand : public PvGenParameter
{
public:
    using PvGenParameter::PvGenParameter;
    // Success means the device took the command, not that the work is complete; IsDone answers
    // that.
    PvResult Execute();
    // Two answers have to be combined: the PvResult says whether the query worked, and done is
    // meaningful only then. ExecuteCommand requires both.
    PvResult IsDone(bool& done);
};

// Not a PvGenParameter: an entry has its own availability and number but no event sink and no
// access flags besides IsAvailable.
class PV_API PvGenEnumEntry
{
public:
    explicit PvGenEnumEntry(PvGenEntryImpl* impl) : m_impl(impl) {}
    ~PvGenEnumEntry();
    PvGenEnumEntry(const PvGenEnumEntry&) = delete;
    PvGenEnumEntry& operator=(const PvGenEnumEntry&) = delete;

    PvResult GetName(PvString& name) const;
    PvResult GetDisplayName(PvString& name) const;
    PvResult GetToolTip(PvString& text) const;
    bool IsAvailable() const;
    PvResult GetValue(int64_t& value) const;

private:
    PvGenEntryImpl* m_impl;
};

class PV_API PvGenEnum : public PvGenParameter
{
public:
    using PvGenParameter::PvGenParameter;
    // The count is an int64_t like the index of GetEntryByIndex, so a loop over the entries should
    // use that type.
    PvResult GetEntriesCount(int64_t& count) const;
    // The entry is delivered as a pointer to const and is not the caller's to delete.
    PvResult GetEntryByIndex(int64_t index, const PvGenEnumEntry** entry) const;
    // The integer value of the current entry.
    PvResult GetValue(int64_t& value) const;
};

// Also outside the PvGenParameter hierarchy, although it wraps the same implementation type; it
// offers names only.
class PV_API PvGenCategory
{
public:
    explicit PvGenCategory(PvGenParameterImpl* impl) : m_impl(impl) {}
    ~PvGenCategory();
    PvGenCategory(const PvGenCategory&) = delete;
    PvGenCategory& operator=(const PvGenCategory&) = delete;

    PvResult GetName(PvString& name) const;
    PvResult GetDisplayName(PvString& name) const;

private:
    PvGenParameterImpl* m_impl;
};

// The parameters of a device or a stream, owned by it; every parameter object stays valid as long as
// the array.
class PV_API PvGenParameterArray
{
public:
    explicit PvGenParameterArray(PvGenArrayImpl* impl) : m_impl(impl) {}
    ~PvGenParameterArray();
    PvGenParameterArray(const PvGenParameterArray&) = delete;
    PvGenParameterArray& operator=(const PvGenParameterArray&) = delete;

    uint32_t GetCount() const;
    PvGenParameter* Get(uint32_t index);
    // A const char* converts to PvString implicitly, and a null one becomes an empty name.
    PvGenParameter* Get(const PvString& name);
    PvGenCategory* GetCategory(const PvString& name);
    // Callers test the returned pointer for null before using it, as ExecuteCommand does;
    // GetString is handled the same way.
    PvGenCommand* GetCommand(const PvString& name);
    PvGenString* GetString(const PvString& name);

    PvResult GetBooleanValue(const PvString& name, bool& value);
    PvResult GetIntegerValue(const PvString& name, int64_t& value);
    PvResult GetFloatValue(const PvString& name, double& value);
    PvResult GetEnumValue(const PvString& name, PvString& entry);
    // The overload is chosen by the variable passed: a PvString receives the entry's name, an
    // int64_t its number. Another integer type does not bind to the reference.
    PvResult GetEnumValue(const PvString& name, int64_t& value);
    PvResult GetIntegerRange(const PvString& name, int64_t& min, int64_t& max);
    PvResult GetFloatRange(const PvString& name, double& min, double& max);
    PvResult SetBooleanValue(const PvString& name, bool value);
    PvResult SetIntegerValue(const PvString& name, int64_t value);
    PvResult SetFloatValue(const PvString& name, double value);
    // Selects the entry by name, whereas the overload below selects it by number; the numbers need
    // not match entry indexes.
    PvResult SetEnumValue(const PvString& name, const PvString& entry);
    PvResult SetEnumValue(const PvString& name, int64_t value);

    PvGenArrayImpl* Impl() const { return m_impl; }

private:
    PvGenArrayImpl* m_impl;
};

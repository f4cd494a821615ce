/*
 * Turns C calls with plain strings into operations on the devices of the simulated world that is
 * current at that moment. Device calls look the device up afresh and hold a shared pointer until
 * they return, so a world replaced meanwhile cannot free the device under them. Text results go
 * through one bounded copy helper. Feature writes go to the table that the device's parameter
 * array also uses, so its change listener sees them like writes made by the application. No state
 * is kept here between calls.
 */
#include "SimEbusControl.h"

#include <cstdio>
#include <cstring>

#include "SimEbusWorld.h"

#define SIMEBUS_EXPORT __attribute__((visibility("default")))

namespace
{

using simebus::SimDevice;

// A null ID, a missing world and an unknown ID all give a null device, so callers need a single
// check.
std::shared_ptr<SimDevice> FindDevice(const char* id)
{
    const std::shared_ptr<simebus::World> world = simebus::CurrentWorld();
    return world && id ? world->Device(id) : nullptr;
}

// Copies what fits, terminates it and returns the full length, so a caller can detect truncation:
// "Width" into a 4-byte buffer stores "Wid" and returns 5. With a null buffer or size 0 nothing is
// written and the call only measures.
unsigned CopyText(const std::string& text, char* buffer, unsigned size)
{
    if (buffer && size)
    {
        const size_t length = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
    }
    return static_cast<unsigned>(text.size());
}

std::string ValueText(const FEATURE& feature)
{
    char number[64];
    switch (feature.kind)
    {
    case FeatureKind::Integer:
    case FeatureKind::Boolean: return std::to_string(feature.intValue);
    // %g keeps six significant digits, so 1234567.0 reads as "1.23457e+06"; tests must not expect
    // an exact round trip.
    case FeatureKind::Float: std::snprintf(number, sizeof(number), "%g", feature.floatValue); return number;
    case FeatureKind::Enumeration:
        // An entry index past the list, as with an enumeration that has no entries, reads as empty
        // text.
        return feature.entry < feature.entries.size() ? feature.entries[feature.entry].name : "";
    case FeatureKind::String: return feature.text;
    default: return "";
    }
}

}  // namespace

extern "C"
{
    SIMEBUS_EXPORT unsigned SimEbus_LoadError(char* text, unsigned size)
    {
        return CopyText(simebus::LoadError(), text, size);
    }

    SIMEBUS_EXPORT int SimEbus_GetFeature(const char* device, const char* name, char* text, unsigned size)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        // NPOS covers an unknown device, a null name and an unknown feature alike, so one test
        // refuses them all.
        const size_t index = found && name ? found->Table().Find(name) : FeatureTable::NPOS;
        if (index == FeatureTable::NPOS)
            return 0;
        // The length is dropped: result 1 tells only that the feature exists, even when its text
        // was cut to size-1 characters.
        CopyText(ValueText(found->Table().Snapshot(index)), text, size);
        return 1;
    }

    SIMEBUS_EXPORT int SimEbus_SetFeature(const char* device, const char* name, const char* value)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        const size_t index = found && name && value ? found->Table().Find(name) : FeatureTable::NPOS;
        if (index == FeatureTable::NPOS)
            return 0;
        FeatureTable& table = found->Table();
        int64_t number = 0;
        // The feature's own kind decides how the text is read. Strings, commands and categories
        // are not written here and give 0.
        switch (table.Snapshot(index).kind)
        {
        case FeatureKind::Integer:
        // Text that does not parse stops at the && and never reaches the table. Booleans are
        // written as numbers too.
        case FeatureKind::Boolean: return ParseTableInteger(value, &number) && table.SetInt(name, number);
        case FeatureKind::Float: return table.SetFloat(name, std::strtod(value, nullptr));
        case FeatureKind::Enumeration: return table.SetEnum(name, value);
        default: return 0;
        }
    }

    SIMEBUS_EXPORT int SimEbus_SetAccess(const char* device, const char* name, const char* access)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        if (!found || !name || !access || found->Table().Find(name) == FeatureTable::NPOS)
            return 0;
        // The match is exact and case-sensitive; "rw" finds no mode and leaves the access as it
        // was.
        for (FeatureAccess mode :
             {FeatureAccess::RO, FeatureAccess::RW, FeatureAccess::WO, FeatureAccess::NA, FeatureAccess::NI})
            if (std::strcmp(FeatureAccessName(mode), access) == 0)
            {
                found->Table().SetAccess(name, mode);
                return 1;
            }
        return 0;
    }

    SIMEBUS_EXPORT int SimEbus_SetFailure(const char* device, const char* failure, int on)
    {
        if (!failure)
            return 0;
        if (!device || !*device)
        {
            const std::shared_ptr<simebus::World> world = simebus::CurrentWorld();
            if (!world)
                return 0;
            // The system's fault list is locked here by its caller, whereas a device locks its own
            // inside SetFailure.
            std::lock_guard<std::mutex> lock(world->faultMutex);
            return world->systemFaults.Apply(failure, on != 0);
        }
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        if (!found)
            return 0;
        return found->SetFailure(failure, on != 0);
    }

    SIMEBUS_EXPORT int SimEbus_WaitEventsIdle(unsigned timeoutMs)
    {
        const std::shared_ptr<simebus::World> world = simebus::CurrentWorld();
        // Without a world no event can be pending, so the wait reports idle at once.
        return world ? world->events->WaitIdle(timeoutMs) : 1;
    }

    SIMEBUS_EXPORT uint64_t SimEbus_EventsDelivered(void)
    {
        const std::shared_ptr<simebus::World> world = simebus::CurrentWorld();
        return world ? world->events->Delivered() : 0;
    }

    SIMEBUS_EXPORT unsigned SimEbus_EventSinkCount(const char* device)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        return found ? found->SinkCount() : 0;
    }

    SIMEBUS_EXPORT int SimEbus_IsConnected(const char* device)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        return found ? found->Connected() : -1;
    }

    SIMEBUS_EXPORT int SimEbus_IsStreamOpen(const char* device)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        return found ? found->StreamOpen() : -1;
    }

    SIMEBUS_EXPORT uint64_t SimEbus_RetrieveCalls(const char* device)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        // The counter is atomic, so it can be read while streams are running without taking a
        // device lock.
        return found ? found->retrieveCalls.load() : 0;
    }

    SIMEBUS_EXPORT uint64_t SimEbus_FramesDropped(const char* device)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        return found ? found->framesDropped.load() : 0;
    }

    SIMEBUS_EXPORT unsigned SimEbus_ConfigurationLog(const char* device, char* text, unsigned size)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        return CopyText(found ? found->ConfigurationLog() : "", text, size);
    }

    SIMEBUS_EXPORT unsigned SimEbus_WriteLog(const char* device, char* text, unsigned size)
    {
        const std::shared_ptr<SimDevice> found = FindDevice(device);
        std::string log;
        // An accepted command gives "Execute AcquisitionStart", a refused write "SetInt Width=641
        // !". The "=" is left out when the value is empty.
        if (found)
            for (const FEATURE_WRITE& write : found->Table().WriteLog())
                log += write.operation + " " + write.name + (write.value.empty() ? "" : "=" + write.value) +
                       (write.accepted ? "" : " !") + "\n";
        return CopyText(log, text, size);
    }

}  // extern "C"

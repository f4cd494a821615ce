/*
 * Turns requests by feature name or record id into calls on GenApi nodes. Each call looks its node
 * up afresh through m_parameters and stores no node pointer, so clearing that one pointer cuts off
 * the whole object. The work runs as a lambda inside Guarded, where a throw from Node or from the
 * node map becomes the failure value. SelectEntry and CurrentEntryId serve both the name and the
 * id overloads; they do not catch anything themselves and so must be called inside Guarded.
 */
#include "GTLDeviceHWAccess.h"

#include <cfloat>
#include <cstdio>
#include <exception>

#include "sysport/sysport.h"

using GenApi::INode;

namespace
{

// Runs `body`; any error gives `failure`.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept
{
    // Result is deduced from `failure`, so the type of that argument fixes what the body's value
    // is converted to. The catch-all is needed because an exception leaving a noexcept function
    // ends the program.
    try
    {
        return body();
    }
    catch (...)
    {
        return failure;
    }
}

}  // namespace

// Demands the exact principal type, so GetFloat on an integer feature fails instead of converting.
// The message replaces a null name, since building a string from a null pointer is undefined.
INode* _DeviceHWAccess::Node(const char* name, GenApi::EInterfaceType type)
{
    INode* node = m_parameters ? m_parameters->GetNode(name) : nullptr;
    if (!node || node->GetPrincipalInterfaceType() != type)
        throw GenApi::GenericException(std::string("no node of that type: ") + (name ? name : "(null)"));
    return node;
}

bool _DeviceHWAccess::SetBool(const char* name, bool value)
{
    return Guarded(false, [&] {
        Node(name, GenApi::intfIBoolean)->SetBoolValue(value, true);
        return true;
    });
}

// Chooses the write by the node's type, so it does its own lookup instead of calling Node. A value
// of 5 sets a Boolean to true and selects the enumeration entry whose integer value is 5, not the
// fifth entry. Float and other nodes give false.
bool _DeviceHWAccess::SetInt(const char* name, long value)
{
    return Guarded(false, [&] {
        INode* node = m_parameters ? m_parameters->GetNode(name) : nullptr;
        if (!node)
            return false;
        switch (node->GetPrincipalInterfaceType())
        {
        case GenApi::intfIBoolean: node->SetBoolValue(value != 0, true); return true;
        case GenApi::intfIEnumeration: node->SetEnumIntValue(value, true); return true;
        case GenApi::intfIInteger: node->SetIntValue(value, true); return true;
        default: return false;
        }
    });
}

bool _DeviceHWAccess::SetFloat(const char* name, double value)
{
    return Guarded(false, [&] {
        Node(name, GenApi::intfIFloat)->SetFloatValue(value, true);
        return true;
    });
}

// Needs an enumeration that is both readable and writable, and an entry that exists and is
// available at present.
bool _DeviceHWAccess::SelectEntry(INode* enumeration, const char* entry)
{
    if (!enumeration || enumeration->GetPrincipalInterfaceType() != GenApi::intfIEnumeration ||
        enumeration->GetAccessMode() != GenApi::RW)
        return false;
    INode* chosen = enumeration->GetEntryByName(entry);
    if (!chosen)
        return false;
    // Read-only is enough for the entry, because the write goes to the enumeration. What this
    // turns away are entries that are not implemented or not available.
    const GenApi::EAccessMode mode = chosen->GetAccessMode();
    if (mode != GenApi::WO && mode != GenApi::RO && mode != GenApi::RW)
        return false;
    enumeration->SetEnumIntValue(chosen->GetEntryValue(), true);
    return true;
}

bool _DeviceHWAccess::SetEnum(const char* name, const char* entry)
{
    return Guarded(false, [&] { return m_parameters && SelectEntry(m_parameters->GetNode(name), entry); });
}

bool _DeviceHWAccess::SetEnum(unsigned id, const char* entry)
{
    return Guarded(false, [&] { return m_parameters && SelectEntry(m_parameters->GetNode(id), entry); });
}

// The time-out is counted in pauses, not measured. With 120 ms, `remaining` runs 120, 70, 20:
// three questions, three pauses of 50 ms, and the last question after about 150 ms.
bool _DeviceHWAccess::ExecuteCommand(const char* name, int timeoutMs)
{
    return Guarded(false, [&] {
        INode* command = Node(name, GenApi::intfICommand);
        command->Execute(true);
        if (timeoutMs <= 0)
            return true;
        for (int remaining = timeoutMs; remaining > 0; remaining -= COMMAND_POLL_MS)
        {
            if (command->IsDone(true))
                return true;
            OS_Sleep(COMMAND_POLL_MS);
        }
        // The last pause may have been the one the command needed.
        return command->IsDone(true);
    });
}

bool _DeviceHWAccess::GetBool(const char* name)
{
    return Guarded(false, [&] { return Node(name, GenApi::intfIBoolean)->GetBoolValue(); });
}

long _DeviceHWAccess::GetInt(const char* name)
{
    // The return type is written out because the branches yield different integer types, from
    // which a lambda cannot deduce one. A feature whose value is -1 reads the same as a failure.
    return Guarded(-1L, [&]() -> long {
        INode* node = m_parameters ? m_parameters->GetNode(name) : nullptr;
        if (!node)
            return -1;
        switch (node->GetPrincipalInterfaceType())
        {
        case GenApi::intfIBoolean: return node->GetBoolValue() ? 1 : 0;
        case GenApi::intfIEnumeration: return node->GetEnumIntValue();
        case GenApi::intfIInteger: return node->GetIntValue();
        default: return -1;
        }
    });
}

double _DeviceHWAccess::GetFloat(const char* name)
{
    return Guarded(0.0, [&] { return Node(name, GenApi::intfIFloat)->GetFloatValue(); });
}

// Gives the record id of the selected entry, not its integer value. It uses m_parameters
// unchecked, so callers test the pointer first.
unsigned _DeviceHWAccess::CurrentEntryId(INode* enumeration)
{
    if (!enumeration || enumeration->GetPrincipalInterfaceType() != GenApi::intfIEnumeration)
        return INVALID_PARAMETER_ID;
    INode* entry = enumeration->GetCurrentEntry();
    return entry ? m_parameters->GetId(entry) : INVALID_PARAMETER_ID;
}

unsigned _DeviceHWAccess::GetEnum(const char* name)
{
    return Guarded(INVALID_PARAMETER_ID,
                   [&] { return m_parameters ? CurrentEntryId(m_parameters->GetNode(name)) : INVALID_PARAMETER_ID; });
}

unsigned _DeviceHWAccess::GetEnum(unsigned id)
{
    return Guarded(INVALID_PARAMETER_ID,
                   [&] { return m_parameters ? CurrentEntryId(m_parameters->GetNode(id)) : INVALID_PARAMETER_ID; });
}

void _DeviceHWAccess::GetString(const char* name, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    // Emptied before the read, so a failure leaves a valid empty string.
    buffer[0] = 0;
    Guarded(0, [&] {
        const std::string value = Node(name, GenApi::intfIString)->GetStringValue();
        // Cuts the text to fit and always terminates it: "Continuous" in a buffer of 8 becomes
        // "Continu".
        std::snprintf(buffer, size, "%s", value.c_str());
        return 0;
    });
}

void _DeviceHWAccess::GetFloatMinMax(const char* name, double* min, double* max)
{
    if (!min || !max)
        return;
    *min = FLT_MIN;
    *max = FLT_MAX;
    Guarded(0, [&] {
        INode* node = Node(name, GenApi::intfIFloat);
        // Both limits are read before either is stored. If the second read throws, the caller
        // keeps the default pair and not a mix of old and new.
        const double low = node->GetFloatMin(), high = node->GetFloatMax();
        *min = low;
        *max = high;
        return 0;
    });
}

void _DeviceHWAccess::GetIntMinMax(const char* name, long* min, long* max)
{
    if (!min || !max)
        return;
    *min = INT64_MIN;
    *max = INT64_MAX;
    Guarded(0, [&] {
        INode* node = Node(name, GenApi::intfIInteger);
        // Read into locals first for the same reason as in GetFloatMinMax.
        const int64_t low = node->GetIntMin(), high = node->GetIntMax();
        *min = low;
        *max = high;
        return 0;
    });
}

unsigned _DeviceHWAccess::FindParameterID(const char* name)
{
    return Guarded(INVALID_PARAMETER_ID, [&] {
        return m_parameters ? m_parameters->GetId(m_parameters->GetNode(name)) : INVALID_PARAMETER_ID;
    });
}

// Returns the same kind of id as GetEnum, so the two can be compared to see whether an entry is
// selected.
unsigned _DeviceHWAccess::FindParameterEnumID(unsigned id, const char* entry)
{
    return Guarded(INVALID_PARAMETER_ID, [&] {
        if (!m_parameters)
            return INVALID_PARAMETER_ID;
        INode* enumeration = m_parameters->GetNode(id);
        if (!enumeration || enumeration->GetPrincipalInterfaceType() != GenApi::intfIEnumeration)
            return INVALID_PARAMETER_ID;
        INode* chosen = enumeration->GetEntryByName(entry);
        return chosen ? m_parameters->GetId(chosen) : INVALID_PARAMETER_ID;
    });
}

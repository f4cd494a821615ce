// The device's parameter table: borrowed from the plugin, with one state record per parameter and the
// semantic map; the reading and setting of values (at once or pending for the deferred apply), the
// changes the camera reports (notification 302), the hash of the table and the list writers that
// follow the semantic map.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Common/crc.h"
#include "LogLib/Log.h"
#include "Node/Capture/Device.h"
#include "Node/Config/ParamBuf.h"
#include "Node/ErrorReport.h"
#include "Node/Notify.h"

namespace
{

// Divides the power of ten at or above a parameter's maximum to get its step: a maximum of 1920
// gives 10000 / 100 = 100.
constexpr uint32_t StepDivisor = 100;
// Bytes given to one name in the hashed block. Changing it, or the seed below, changes the hash of
// an unchanged table.
constexpr uint32_t HashNameSize = 256;
constexpr uint32_t ParameterHashSeed = 0xDEADBEEF;
// Initial size of a 302 body per setting: the size of a descriptor record.
constexpr uint32_t UpdateBytesPerSetting = 888;

// 10^ceil(log10(maximum)); 0 when the maximum is not above 0.
double PowerOfTenAbove(double maximum)
{
    // Written as a negation so that NaN also ends here and does not reach log10.
    if (!(maximum > 0.0))
        return 0.0;
    return std::pow(10.0, std::ceil(std::log10(maximum)));
}

// A value the parameter's type can hold and, when `ranged`, its range allows; else why not, in
// *reason. Limits that are not a range (maximum not above the minimum) leave the value free.
bool ValueFits(const std::vector<DEVICE_PARAMETER_DESC>& table, uint32_t id, const LongDouble& value, bool ranged,
               std::string* reason)
{
    // The id is not checked here; the caller must have compared it with the table size.
    const DEVICE_PARAMETER_DESC& record = table[id];
    char text[160];
    switch (record.type)
    {
    case DPT_BOOL:
        if (value.AsInt64() == 0 || value.AsInt64() == 1)
            return true;
        std::snprintf(text, sizeof(text), "%" PRId64 " is not a boolean (0 or 1)", value.AsInt64());
        break;
    case DPT_INT:
    {
        // With limits 0 and 0 the maximum is not above the minimum, so any integer passes.
        const int64_t minimum = record.min.AsInt64(), maximum = record.max.AsInt64();
        if (!ranged || maximum <= minimum || (value.AsInt64() >= minimum && value.AsInt64() <= maximum))
            return true;
        std::snprintf(text, sizeof(text), "%" PRId64 " is outside its range %" PRId64 "..%" PRId64, value.AsInt64(),
                      minimum, maximum);
        break;
    }
    case DPT_FLOAT:
    {
        // NaN and infinity are refused even when the range is not applied, while a NaN limit makes
        // the comparison false and leaves finite numbers free.
        const double minimum = record.min.AsDouble(), maximum = record.max.AsDouble();
        const double number = value.AsDouble();
        if (std::isfinite(number) && (!ranged || !(maximum > minimum) || (number >= minimum && number <= maximum)))
            return true;
        std::snprintf(text, sizeof(text), "%g is outside its range %g..%g", number, minimum, maximum);
        break;
    }
    // An enum's value is the id of one of its child records, not the value stored in that record.
    // This holds whether or not the range is applied.
    case DPT_ENUM:
        for (unsigned child : record.children)
            if (int64_t(child) == value.AsInt64())
                return true;
        std::snprintf(text, sizeof(text), "%" PRId64 " is not one of its entries", value.AsInt64());
        break;
    // Other types are accepted unchecked, and the reason string stays untouched as it does for any
    // value that fits.
    default: return true;
    }
    *reason = text;
    return false;
}

}  // namespace

// Gives a numeric record a usable step, in place, and leaves other types alone. It runs over the
// whole table at start-up and again on a record before its change is sent, because the step
// depends on limits that may have moved.
void Device::FixStep(DEVICE_PARAMETER_DESC* record, uint32_t divisor)
{
    if (divisor == 0)
        return;
    if (record->type == DPT_INT)
    {
        // A positive integer step from the plugin is kept whatever the range; the float branch is
        // stricter.
        if (record->increment.AsInt64() > 0)
            return;
        const int64_t maximum = record->max.AsInt64();
        int64_t step = 1;
        if (maximum > 0)
        {
            // A maximum near 9.2e18 rounds up to 1e19, which an int64 cannot hold, so casting
            // before dividing would be undefined; divided first it gives 1e17.
            const double power = PowerOfTenAbove(static_cast<double>(maximum));
            // Above the int64 range the power is divided as a double first.
            step = power >= 9.0e18 ? static_cast<int64_t>(power / divisor) : static_cast<int64_t>(power) / divisor;
        }
        record->increment.Store(LongDouble::FromInt64(step));
    }
    else if (record->type == DPT_FLOAT)
    {
        const double increment = record->increment.AsDouble();
        const double minimum = record->min.AsDouble();
        const double maximum = record->max.AsDouble();
        if (increment > 0.0)
        {
            // A float step is kept if it cuts the range into at least 2 and fewer than 400 parts.
            // For 0..100 a step of 1 gives 100 parts and stays; a step of 0.1 gives 1000 and is
            // replaced by 100 / 100 = 1.
            const double steps = (maximum - minimum) / increment;
            if (steps >= 2.0 && steps < 400.0)
                return;
        }
        const double step = maximum > 0.0 ? PowerOfTenAbove(maximum) / divisor : 1.0;
        record->increment.Store(LongDouble(step));
    }
}

// Borrows the plugin's table, completes it in place, then builds the state records and the
// semantic map from the finished flags and groups. Both must come last, since they copy what the
// earlier steps may change.
bool Device::InitParameters()
{
    std::vector<DEVICE_PARAMETER_DESC>* table = nullptr;
    // An empty table counts as failure: record 0 is used below as the root group, and count - 1
    // would wrap.
    if (!m_captureHardware->QueryDeviceParameters(m_hardwareIndex, &table) || !table || table->empty())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %d: Failed to get hw device parameter list",
                    static_cast<int>(m_globalDeviceID));
        return false;
    }
    for (DEVICE_PARAMETER_DESC& record : *table)
        FixStep(&record, StepDivisor);

    // FreeParameterState enters the same lock again, so this relies on the section being
    // re-enterable by its owner. Until the second locked part sets the count, it stays 0 and
    // ParameterUpdate skips the ids it is given.
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    FreeParameterState();
    m_parameterTable = table;
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);

    // The table pointer must already be set here, because PropogateGroupSemanticAndPrivacy returns
    // at once without it. The address of record 0 and the count are taken afterwards, so they stay
    // right if records were added.
    AddSoftFeaturesParameters();
    PropogateGroupSemanticAndPrivacy(&(*table)[0]);

    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    const uint32_t count = static_cast<uint32_t>(table->size());
    m_parameterStates.assign(count, PARAMETER_STATE{});
    m_parameterCount = count;
    std::fill(std::begin(m_semanticMap), std::end(m_semanticMap), INVALID_PARAMETER_ID);
    for (uint32_t id = 0; id < count; ++id)
    {
        const DEVICE_PARAMETER_DESC& record = (*table)[id];
        const uint32_t flags = record.flags.load();
        PARAMETER_STATE& state = m_parameterStates[id];
        // The state keeps its own copy of these flags; SetDeviceParameter can later change the
        // reallocation class without touching the record.
        state.deferred = (flags & DPF_DEFERRED) != 0;
        state.reallocationClass = flags & DPF_CLASS_MASK;
        state.semanticGroup = record.semanticGroup;
        const uint32_t semantic = record.semantic;
        // Semantic 0 is not mapped, and numbers beyond the map are skipped to stay inside the
        // array.
        if (semantic >= 1 && semantic < SemanticMapSize)
            m_semanticMap[semantic] = id;  // a later record with the same semantic wins
    }
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
    // Record 0, the root group, is left out of the total.
    m_shared->parameterTotal += count - 1;
    m_holdNotifications.store(0);
    return true;
}

// The plugin's update threads read the table under the parameter-update lock.
void Device::FreeParameterState()
{
    // The table itself is not deleted, as it belongs to the plugin; the pointer is just dropped.
    // Count and pointer change under one lock, so an update thread cannot see an old count with no
    // table.
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    m_parameterStates = std::vector<PARAMETER_STATE>();
    m_parameterCount = 0;
    m_parameterTable = nullptr;
    m_changedSet.clear();
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
}

// Hands a group's semantic group and privacy down to its descendants. The group must be an element
// of the current table, since its id is computed from its address.
void Device::PropogateGroupSemanticAndPrivacy(DEVICE_PARAMETER_DESC* group)
{
    if (!m_parameterTable || !group)
        return;
    std::vector<DEVICE_PARAMETER_DESC>& table = *m_parameterTable;
    // Depth first without recursion; each group is visited once, so a table whose groups list an
    // ancestor as a child still ends.
    std::vector<uint8_t> visited(table.size(), 0);
    // Holds pointers into the table, which stay valid because nothing here resizes it.
    std::vector<DEVICE_PARAMETER_DESC*> pending{group};
    while (!pending.empty())
    {
        DEVICE_PARAMETER_DESC* parent = pending.back();
        pending.pop_back();
        const size_t parentID = static_cast<size_t>(parent - table.data());
        if (parentID < table.size())
            visited[parentID] = 1;
        // Privacy is added and not removed: a private child of a public group stays private.
        const uint32_t privacy = parent->flags.load() & DPF_PRIVATE;
        for (uint32_t childID : parent->children)
        {
            if (childID >= table.size())
                continue;
            DEVICE_PARAMETER_DESC& child = table[childID];
            // A child with its own semantic group keeps it, and passes that one on to its children
            // instead of the parent's.
            if (child.semanticGroup == SEMANTIC_GROUP_NONE)
                child.semanticGroup = parent->semanticGroup;
            if (privacy)
                child.flags |= privacy;
            if (child.kind == DPK_GROUP && !visited[childID])
            {
                // Marked when queued, not when taken out, so a group listed by two parents is not
                // queued twice.
                visited[childID] = 1;
                pending.push_back(&child);
            }
        }
    }
}

// Turns a raw value into the one it stands for. For an enum the raw value is a record id: raw 12
// resolves to the value stored in record 12. Other types pass through.
bool Device::ResolveParameterValue(uint32_t id, const LongDouble& raw, LongDouble* resolved) const
{
    if (!m_parameterTable || id >= m_parameterCount)
        return false;
    if ((*m_parameterTable)[id].type != DPT_ENUM)
    {
        *resolved = raw;
        return true;
    }
    const int64_t entry = raw.AsInt64();
    // The sign is tested before the cast, which would turn -1 into a huge id.
    if (entry < 0 || static_cast<uint64_t>(entry) >= m_parameterCount)
        return false;
    *resolved = (*m_parameterTable)[entry].value.Load();
    return true;
}

// The value read is left raw in the input setting, so an enum shows its entry's id there, while
// the output setting receives the resolved value. With `cache` the raw value is also remembered,
// for SetDeviceParameter to compare against.
bool Device::GetDeviceParameter(DEVICE_PARAMETER__SETTING* in, DEVICE_PARAMETER__SETTING* out, bool cache)
{
    const uint32_t id = in->id;
    const bool known = m_parameterTable && id < m_parameterCount;
    // Invalidated before the read, so that a failed read does not leave an old value marked as
    // current.
    if (cache && known)
        m_parameterStates[id].cached = false;
    const bool read = GetDeviceParameterImm(in);
    if (read && cache && known)
    {
        m_parameterStates[id].currentValue = in->value;
        m_parameterStates[id].cached = true;
    }
    else if (!read && id != INVALID_PARAMETER_ID)
    {
        Log(LOG_LEVEL_ERROR, "%s %u: Cannot get parameter %s", TypeName(), m_globalDeviceID,
            known ? (*m_parameterTable)[id].displayName : "");
    }
    LongDouble resolved;
    if (out && known && ResolveParameterValue(id, in->value, &resolved))
    {
        out->id = id;
        out->value = resolved;
    }
    return read;
}

bool Device::AnyParameterPending() const
{
    for (uint32_t id = 0; id < m_parameterCount; ++id)
        if (m_parameterStates[id].pending)
            return true;
    return false;
}

// True means the value was refused and reported, and the setting was read again. An unknown id
// returns false because SetDeviceParameter reports that case itself.
bool Device::RefuseValueOutside(DEVICE_PARAMETER__SETTING* setting)
{
    const uint32_t id = setting->id;
    std::string outside;
    if (!m_parameterTable || id >= m_parameterCount)
        return false;
    // A deferred value meets its range at the apply, where the values pending with it (an image size
    // for a frame rate) have set the range, and the camera's own rule clamps it.
    const bool ranged = !((*m_parameterTable)[id].flags.load() & DPF_DEFERRED);
    if (ValueFits(*m_parameterTable, id, setting->value, ranged, &outside))
        return false;
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: %u \"%s\" refused: %s; the value in effect is kept", TypeName(),
                m_globalDeviceID, id, (*m_parameterTable)[id].displayName, outside.c_str());
    // The reply shows the value in effect.
    GetDeviceParameterImm(setting);
    return true;
}

// Sets a value at once, or stores it for the deferred apply if the parameter is deferred by nature
// or the caller asks for it. On the pending path success means stored, not that the camera has
// taken it.
bool Device::SetDeviceParameter(DEVICE_PARAMETER__SETTING* setting, bool deferred)
{
    const uint32_t id = setting->id;
    if (!m_parameterTable || id >= m_parameterCount)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Invalid parameter ID (Set)", TypeName(), m_globalDeviceID);
        return false;
    }
    DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
    PARAMETER_STATE& state = m_parameterStates[id];
    bool pendingPath = state.deferred;
    if (deferred && !(record.flags.load() & DPF_DEFERRED))
    {
        // Asked to wait although the camera takes it at once: it needs no new buffers.
        state.reallocationClass = DPF_CLASS_NO_REALLOC;
        pendingPath = true;
    }

    if (!pendingPath)
    {
        // The flag works as a question to the plugin: ParameterUpdate clears it when this
        // parameter is reported as changed. It must be set before the call, since the report may
        // come during it.
        record.flags |= DPF_SETTING;
        // Changes reported during the set gather in the changed set and go out together at the
        // release. Each hold needs its release, or later notifications stay back.
        HoldNotifications();
        const bool set = SetDeviceParameterImm(setting);
        ReleaseNotifications();
        // The camera holds another value now: a pending value equal to the old one is a change again.
        state.cached = false;
        // The plugin reported no change of this parameter: read back what the camera holds.
        if (record.flags.load() & DPF_SETTING)
        {
            GetDeviceParameterImm(setting);
            record.flags &= ~uint32_t(DPF_SETTING);
        }
        // The result is that of the set; a failed read-back does not alter it.
        return set;
    }

    state.pending = true;
    state.pendingValue = setting->value;
    // Setting a parameter back to the value in effect withdraws its pending change. The device
    // stays marked as pending while another parameter still waits.
    if (state.cached && state.currentValue.SameBits(setting->value))
    {
        state.pending = false;
        if (!AnyParameterPending())
            SetDeferredPending(false);
        return true;
    }
    SetDeferredPending(true);
    // Marks the record for GetSaveLoadParameters, which lists stored parameters besides the
    // synchronised ones.
    record.flags |= DPF_STORED;
    return true;
}

void Device::GetSaveLoadParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings)
{
    if (!m_parameterTable)
        return;
    GetSyncParameters(settings);
    std::vector<uint8_t> listed(m_parameterCount, 0);
    // Ids already in the list are marked first, so a parameter that is both synchronised and
    // stored is not added twice.
    for (const DEVICE_PARAMETER__SETTING& setting : *settings)
        if (setting.id < m_parameterCount)
            listed[setting.id] = 1;
    for (uint32_t id = 0; id < m_parameterCount; ++id)
    {
        const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
        if (!listed[id] && (record.flags.load() & DPF_STORED))
            settings->push_back(DEVICE_PARAMETER__SETTING{id, record.value.Load()});
    }
}

// Hashes the names in table order, so a renamed, added or moved parameter changes the result and a
// new value does not. 0 is returned when there is no table or the block cannot be built.
uint32_t Device::GetParametersHash()
{
    if (!m_parameterTable || m_parameterCount == 0)
        return 0;
    // Computed in 64 bits, as the length passed to crc32 has 32: 16777216 parameters would need
    // 4294967296 bytes, one more than fits.
    const uint64_t size = uint64_t(m_parameterCount) * HashNameSize;
    if (size > 0xFFFFFFFFull)
        return 0;
    std::vector<char> block;
    try
    {
        block.assign(size, 0);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    for (uint32_t id = 0; id < m_parameterCount; ++id)
    {
        const char* name = (*m_parameterTable)[id].name;
        // At most 255 bytes are copied into a zeroed slot, so the name is padded with zeros and
        // stray bytes after its end do not reach the hash. Parameter 3 starts at byte 768.
        std::memcpy(&block[uint64_t(id) * HashNameSize], name, strnlen(name, HashNameSize - 1));
    }
    return crc32(ParameterHashSeed, block.data(), static_cast<uint32_t>(size));
}

void Device::ParameterUpdate(std::vector<unsigned>* ids)
{
    if (!ids || ids->empty())
        return;
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    if (m_parameterTable)
    {
        for (unsigned id : *ids)
        {
            if (id >= m_parameterCount)
                continue;
            DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
            // Cleared for hidden parameters too: SetDeviceParameter waits for this sign, although
            // a hidden change is not put in the notification.
            record.flags &= ~uint32_t(DPF_SETTING);
            if (!(record.flags.load() & DPF_HIDDEN))
                m_changedSet.insert(id);
        }
    }
    // While a hold is active the ids stay in the set, and the last ReleaseNotifications sends
    // them.
    if (m_holdNotifications.load() == 0)
        SendParameterUpdate();
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
}

// Moves the collected changes into one notification body, a head followed by the settings. Returns
// false with size 0 when there is nothing to send or writing fails.
bool Device::TakeParameterUpdate(Buffer& body, uint32_t* size)
{
    *size = 0;
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    if (m_changedSet.empty() || !m_parameterTable)
    {
        m_changedSet.clear();
        OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
        return false;
    }
    const CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE head{static_cast<uint32_t>(m_deviceType), m_globalDeviceID};
    // Three changed parameters reserve 4 * 888 = 3552 bytes plus the head; the extra share leaves
    // room for what closes the list.
    bool written = body.Grow((uint64_t(m_changedSet.size()) + 1) * UpdateBytesPerSetting + sizeof(head)) != 0;
    uint32_t length = 0;
    if (written)
    {
        std::memcpy(body.data, &head, sizeof(head));
        ParamBuf list(body, sizeof(head));
        for (uint32_t id : m_changedSet)
        {
            DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
            // The camera may have changed the range with the value.
            FixStep(&record, StepDivisor);
            // After one failure no further setting is written, and the whole body is given up.
            written = written && list.PutSetting(id, &record, nullptr, m_parameterTable, false);
        }
        written = written && list.Length() > 0 && list.EndGroup();
        length = list.Length();
    }
    // Emptied even when writing failed, so those changes are not sent later unless they are
    // reported again.
    m_changedSet.clear();
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
    if (!written)
        return false;
    *size = static_cast<uint32_t>(sizeof(head)) + length;
    return true;
}

void Device::SendParameterUpdate()
{
    Buffer body(0);
    uint32_t size = 0;
    if (TakeParameterUpdate(body, &size))
        NotifyParameterUpdate(body.data, size);
}

// Ends one hold and sends what has gathered if no other remains.
void Device::ReleaseNotifications()
{
    // After a successful exchange `holds` is still the count before the decrement: 2 sends
    // nothing, 1 sends. At 0 nothing is subtracted, which would wrap, and the changes are still
    // sent.
    uint32_t holds = m_holdNotifications.load();
    while (holds > 0 && !m_holdNotifications.compare_exchange_weak(holds, holds - 1))
    {}
    if (holds <= 1)
        SendParameterUpdate();
}

void Device::ParameterUpdateCacheFlush()
{
    ReleaseNotifications();
}

// A semantic with nothing to list, a hidden record or one already used returns true; false means
// that writing to the list failed.
bool Device::AddEntryWithSemantic(ParamBuf& list, uint32_t semantic, const char* displayName, bool privacy)
{
    if (semantic >= SemanticMapSize || !m_parameterTable)
        return true;
    const uint32_t id = m_semanticMap[semantic];
    if (id >= m_parameterCount || list.IsUsed(id) || ((*m_parameterTable)[id].flags.load() & DPF_HIDDEN))
        return true;
    return list.PutEntry(id, m_parameterTable, displayName, privacy);
}

bool Device::AddEntriesInSemanticGroup(ParamBuf& list, uint32_t group, const char* groupName, bool privacy)
{
    if (!m_parameterTable)
        return true;
    bool opened = false;
    for (uint32_t id = 0; id < m_parameterCount; ++id)
    {
        const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
        if (record.semanticGroup != group || list.IsUsed(id) || (record.flags.load() & DPF_HIDDEN))
            continue;
        // The group is opened at its first listed record, so a group without visible entries
        // leaves no empty heading. Without a name the entries are written ungrouped.
        if (groupName && !opened)
        {
            if (!list.PutGroup(groupName, "", group, false))
                return false;
            opened = true;
        }
        if (!list.PutEntry(id, m_parameterTable, nullptr, privacy))
            return false;
    }
    // Closed just when it was opened, to keep the list's groups balanced.
    return !opened || list.EndGroup();
}

// Asks the device through GetDeviceParameterImm rather than using the cached value, and resolves
// an enum to its entry's value. On false the output is left unchanged.
bool Device::ReadSemanticValue(uint32_t semantic, double* value)
{
    if (semantic >= SemanticMapSize || m_semanticMap[semantic] == INVALID_PARAMETER_ID || !m_parameterTable)
        return false;
    const uint32_t id = m_semanticMap[semantic];
    DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
    LongDouble resolved;
    if (!GetDeviceParameterImm(&setting) || !ResolveParameterValue(id, setting.value, &resolved))
        return false;
    *value = (*m_parameterTable)[id].type == DPT_FLOAT ? resolved.AsDouble() : static_cast<double>(resolved.AsInt64());
    return true;
}

// Copies the record's description, not its value. An unmapped semantic gives an empty string.
void Device::ReadSemanticString(uint32_t semantic, char* out, size_t size)
{
    out[0] = 0;
    if (semantic >= SemanticMapSize || m_semanticMap[semantic] == INVALID_PARAMETER_ID || !m_parameterTable ||
        size == 0)
        return;
    const DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[m_semanticMap[semantic]];
    // Bounded by the array, in case the text fills it without a terminator.
    const size_t length = strnlen(record.description, sizeof(record.description));
    // One byte is kept for the terminator: with a size of 8, a text of 10 characters is cut to 7.
    const size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(out, record.description, kept);
    out[kept] = 0;
}

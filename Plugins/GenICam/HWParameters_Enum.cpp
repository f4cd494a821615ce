// HWParameters: the walk that makes the records, the record refresh and the change path.
#include <cfloat>
#include <cstdio>

#include "HWParameters.h"
#include "PluginGlobals.h"

using GenApi::EInterfaceType;
using GenApi::INode;

namespace
{

// The array size is deduced from the target, so longer text is cut to N - 1 characters and the
// result is still terminated: a 4-byte target keeps "Gai" of "Gain".
template <size_t N>
void CopyText(char (&target)[N], const std::string& text)
{
    std::snprintf(target, N, "%s", text.c_str());
}

bool HasRecord(EInterfaceType type)
{
    switch (type)
    {
    case GenApi::intfICategory:
    case GenApi::intfIInteger:
    case GenApi::intfIBoolean:
    case GenApi::intfICommand:
    case GenApi::intfIFloat:
    case GenApi::intfIString:
    case GenApi::intfIEnumeration:
    case GenApi::intfIEnumEntry: return true;
    default: return false;
    }
}

// Narrower than HasRecord: categories, strings and enumeration entries get a record but no
// callback registration.
bool HasChangeCallback(EInterfaceType type)
{
    switch (type)
    {
    case GenApi::intfIInteger:
    case GenApi::intfIBoolean:
    case GenApi::intfICommand:
    case GenApi::intfIFloat:
    case GenApi::intfIEnumeration: return true;
    default: return false;
    }
}

uint32_t RecordKind(EInterfaceType type)
{
    switch (type)
    {
    case GenApi::intfICategory: return DPK_GROUP;
    case GenApi::intfIEnumEntry: return DPK_ENTRY;
    default: return DPK_PARAMETER;
    }
}

// An entry shares the type of its enumeration and is told apart by its kind. A category has no
// value type and gets 0.
uint32_t RecordType(EInterfaceType type)
{
    switch (type)
    {
    case GenApi::intfIInteger: return DPT_INT;
    case GenApi::intfIBoolean: return DPT_BOOL;
    case GenApi::intfICommand: return DPT_COMMAND;
    case GenApi::intfIFloat: return DPT_FLOAT;
    case GenApi::intfIString: return DPT_STRING;
    case GenApi::intfIEnumeration:
    case GenApi::intfIEnumEntry: return DPT_ENUM;
    default: return 0;
    }
}

// Record flags of an access mode; entries are never read-only.
uint32_t AccessFlags(GenApi::EAccessMode access, EInterfaceType type)
{
    if (access == GenApi::NA)
        return DPF_NOT_AVAILABLE;
    if (access == GenApi::RO && type != GenApi::intfIEnumEntry)
        return DPF_READ_ONLY;
    return 0;
}

bool ShownInHex(GenApi::ERepresentation representation)
{
    return representation == GenApi::HexNumber || representation == GenApi::IPV4Address ||
           representation == GenApi::MACAddress;
}

}  // namespace

// Appends the node's record, links it to its parent, descends, and reads the value last. The
// record's index is its identifier, and m_recordToNode grows in step with m_records, so both
// vectors must start out empty for one id to fit both. A node that fails on the way is logged and
// taken out again with what was appended below it, while the walk goes on with its siblings.
bool HWParameters::EnumParameters(INode* node, unsigned parentId)
{
    if (!node || !m_records || !m_nodeMap)
        return false;
    // A node that two categories list keeps the record of the first: walking it again would repeat
    // its records, and categories that share their subcategories would make the walk exponential.
    if (m_nodeToRecord.count(node))
        return false;
    GenApi::EAccessMode access = GenApi::NI;
    try
    {
        access = node->GetAccessMode();
    }
    catch (const GenApi::GenericException& error)
    {
        Log(LOG_LEVEL_ERROR, "%s: Parameter %s left out (%s)", m_ownerName, node->GetName().c_str(), error.what());
        return false;
    }
    if (access == GenApi::NI)
        return false;

    const EInterfaceType type = node->GetPrincipalInterfaceType();
    const unsigned id = static_cast<unsigned>(m_records->size());
    m_records->emplace_back();
    m_recordToNode.push_back(node);
    // Entered before the descent, so a category reached again from below itself is found here and
    // ends that branch.
    m_nodeToRecord[node] = id;
    if (!HasRecord(type))
    {
        DropRecords(id, parentId);
        return false;
    }
    try
    {
        {
            DEVICE_PARAMETER_DESC& record = (*m_records)[id];
            record.kind = RecordKind(type);
            record.type = RecordType(type);
            CopyText(record.name, type == GenApi::intfIEnumEntry ? node->GetSymbolic() : node->GetName());
            CopyText(record.displayName, node->GetDisplayName());
            CopyText(record.description, node->GetToolTip());
            uint32_t flags = AccessFlags(access, type);
            if (type == GenApi::intfIInteger && ShownInHex(node->GetRepresentation()))
                flags |= DPF_SHOW_HEX;
            record.flags = flags;
            record.parent = parentId;
            // Only the first record may lack a parent; any later one without a parent is taken out
            // again.
            if (parentId == INVALID_PARAMETER_ID && id != 0)
            {
                Log(LOG_LEVEL_ERROR, "%s: Orphan parameter %s", m_ownerName, record.name);
                DropRecords(id, parentId);
                return false;
            }
        }
        if (parentId != INVALID_PARAMETER_ID)
            (*m_records)[parentId].children.push_back(id);

        // Records are appended depth first: references into the vector do not survive these calls.
        if (type == GenApi::intfICategory)
            for (INode* feature : node->GetFeatures())
                EnumParameters(feature, id);
        if (type == GenApi::intfIEnumeration)
            for (INode* entry : node->GetEntries())
                EnumParameters(entry, id);

        // The value is read after the descent because an enumeration's value is the record
        // identifier of its current entry. With the enumeration at record 5 and its entries at 6,
        // 7 and 8, the third entry being current gives 8; before the descent GetId would know none
        // of them.
        if (GenApi::IsReadable(access))
        {
            DEVICE_PARAMETER_DESC refreshed = (*m_records)[id];
            RefreshRecord(node, &refreshed);
            DEVICE_PARAMETER_DESC& record = (*m_records)[id];
            record.value = refreshed.value;
            record.min = refreshed.min;
            record.max = refreshed.max;
            record.increment = refreshed.increment;
            // A string has no numeric value: RefreshRecord puts its text into the description,
            // where it takes the place of the tooltip copied earlier.
            if (type == GenApi::intfIString)
                CopyText(record.description, refreshed.description);
        }
        // Registered last, so a node whose own record was dropped on the way here has no callback.
        if (HasChangeCallback(type))
            m_nodeMap->RegisterCallback(node, [this](INode* changed) { OnNodeChangedCallback(changed); });
        return true;
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "%s: Parameter %s left out (%s)", m_ownerName, node->GetName().c_str(), error.what());
        DropRecords(id, parentId);
        return false;
    }
}

// Relies on the depth-first order: while a node is being walked, everything from its id to the end
// is the node itself or lies below it. With ten records, dropping 7 under parent 3 removes 7, 8
// and 9 and takes 7 out of the children of 3.
void HWParameters::DropRecords(unsigned id, unsigned parentId)
{
    // Must come before the resize, which discards the node pointers needed as keys here.
    for (size_t k = id; k < m_recordToNode.size(); ++k)
        m_nodeToRecord.erase(m_recordToNode[k]);
    m_recordToNode.resize(id);
    m_records->resize(id);
    // Tested against the shortened vector, so nothing is touched when the root itself, record 0,
    // was dropped.
    if (parentId < m_records->size())
        std::erase((*m_records)[parentId].children, id);
}

// Both callers read the access mode just before, under the map's lock: the value getters leave out
// their own access check, which would read the node's access registers once more per record.
void HWParameters::RefreshRecord(INode* node, DEVICE_PARAMETER_DESC* record)
{
    switch (node->GetPrincipalInterfaceType())
    {
    case GenApi::intfIInteger:
        try
        {
            // Both limits are read before either is stored, so a failure on the second cannot
            // leave a mixed pair.
            const int64_t min = node->GetIntMin(), max = node->GetIntMax();
            record->min = LongDouble::FromInt64(min);
            record->max = LongDouble::FromInt64(max);
        }
        catch (const GenApi::GenericException& error)
        {
            // A failed register access goes on to the caller; any other error only means that no
            // range can be had, and the full 64-bit range stands in for it.
            if (error.PortError())
                throw;
            record->min = LongDouble::FromInt64(INT64_MIN);
            record->max = LongDouble::FromInt64(INT64_MAX);
        }
        // An increment of 0 stands for a node without a fixed increment.
        record->increment =
            LongDouble::FromInt64(node->GetIntIncMode() == GenApi::fixedIncrement ? node->GetIntInc() : 0);
        record->value = LongDouble::FromInt64(node->GetIntValue(false));
        break;
    case GenApi::intfIFloat:
        try
        {
            const double min = node->GetFloatMin(), max = node->GetFloatMax();
            record->min = LongDouble(min);
            record->max = LongDouble(max);
        }
        catch (const GenApi::GenericException& error)
        {
            if (error.PortError())
                throw;
            record->min = LongDouble(static_cast<double>(FLT_MIN));
            record->max = LongDouble(static_cast<double>(FLT_MAX));
        }
        record->increment = LongDouble(node->GetFloatIncMode() == GenApi::fixedIncrement ? node->GetFloatInc() : 0.0);
        record->value = LongDouble(node->GetFloatValue(false));
        break;
    case GenApi::intfIBoolean: record->value = LongDouble::FromInt64(node->GetBoolValue(false) ? 1 : 0); break;
    case GenApi::intfIEnumeration:
        if (INode* entry = node->GetCurrentEntry(false))
        {
            // The value is the entry's record identifier, not its number in the description. An
            // entry without a record, or no current entry, leaves the value as it came in.
            const unsigned entryId = GetId(entry);
            if (entryId != INVALID_PARAMETER_ID)
                record->value = LongDouble::FromInt64(entryId);
        }
        break;
    // Here the number from the description is kept: an entry with value 17 at record 8 has 17 in
    // its own record, while its enumeration shows 8 when that entry is current.
    case GenApi::intfIEnumEntry: record->value = LongDouble::FromInt64(node->GetEntryValue()); break;
    case GenApi::intfIString: CopyText(record->description, node->GetStringValue(false)); break;
    default: break;
    }
}

// Builds a separate update from the stored record and the node's present state and hands it to the
// change procedure; the stored record is not written here. Exceptions, including those from the
// change procedure, are logged and stopped here, so none travels back into the node map that made
// the call.
void HWParameters::OnNodeChangedCallback(INode* node)
{
    if (!m_updatesEnabled.load() || !m_records || !m_change)
        return;
    // A node can have a callback and yet no identifier, when a category above it was dropped after
    // the node had been registered.
    const unsigned id = GetId(node);
    if (id == INVALID_PARAMETER_ID || id >= m_records->size())
        return;
    try
    {
        const GenApi::EAccessMode access = node->GetAccessMode();
        const EInterfaceType type = node->GetPrincipalInterfaceType();
        if (access == GenApi::NI)
            return;
        // A command ends here although it has a callback: RefreshRecord has no value to read for
        // it.
        switch (type)
        {
        case GenApi::intfIInteger:
        case GenApi::intfIBoolean:
        case GenApi::intfIFloat:
        case GenApi::intfIString:
        case GenApi::intfIEnumeration:
        case GenApi::intfIEnumEntry: break;
        default: return;
        }
        const DEVICE_PARAMETER_DESC& current = (*m_records)[id];
        DEVICE_PARAMETER_DESC update;
        update.kind = current.kind;
        update.type = current.type;
        update.semantic = current.semantic;
        update.semanticGroup = current.semanticGroup;
        // An enumeration whose value matches no entry record keeps the value it had.
        update.value = current.value.Load();
        update.flags = AccessFlags(access, type);
        // When the node is not readable, the update still goes out to carry the new access flags,
        // with the value copied from the stored record.
        const bool withValues = GenApi::IsReadable(access);
        if (withValues)
            RefreshRecord(node, &update);
        m_change(m_context, update, withValues, id);
    }
    catch (const GenApi::GenericException& error)
    {
        // A register that cannot be read leaves the record as it was.
        Log(LOG_LEVEL_ERROR, "%s: Parameter %s not refreshed (%s)", m_ownerName, node->GetName().c_str(), error.what());
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "%s: Parameter update of %s failed (%s)", m_ownerName, node->GetName().c_str(),
            error.what());
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "%s: Parameter update of %s failed", m_ownerName, node->GetName().c_str());
    }
}

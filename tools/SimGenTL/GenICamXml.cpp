/*
 * Turns a feature table into a GenICam XML text whose nodes read and write fixed register
 * addresses. GenerateGenICamXml walks the table by index and hands a snapshot of each feature to
 * the writer for its kind. That writer emits the visible node first, then the hidden register
 * nodes it refers to. The two are tied together only by name, through Helper, and the table index
 * alone decides the addresses. All output gathers in one XmlWriter, so the order of calls is the
 * order of the document.
 */
#include "GenICamXml.h"

#include <charconv>
#include <cstdio>
#include <sstream>

#include "FeatureTable.h"

namespace simgentl
{

namespace
{

// Works in one pass over the input, so the ampersands it inserts are not escaped again. Both quote
// characters are covered because the result is also used inside attribute values.
std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Hex(uint64_t value)
{
    // The longest result is 0x plus 16 digits and the terminator, 19 characters, so 24 are enough
    // for any 64-bit value.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Every access other than RO and WO becomes RW, including NA and NI. Whether a feature can be used
// at all is told by its availability and implementation registers instead.
const char* RegisterAccess(FeatureAccess access)
{
    switch (access)
    {
    case FeatureAccess::RO: return "RO";
    case FeatureAccess::WO: return "WO";
    default: return "RW";
    }
}

const char* IntegerRepresentation(FeatureRepresentation representation)
{
    switch (representation)
    {
    case FeatureRepresentation::Logarithmic: return "Logarithmic";
    case FeatureRepresentation::HexNumber: return "HexNumber";
    case FeatureRepresentation::IPV4Address: return "IPV4Address";
    case FeatureRepresentation::MACAddress: return "MACAddress";
    default: return "Linear";
    }
}

// Names of the hidden register nodes behind feature `name`.
std::string Helper(const std::string& name, const char* role)
{
    // References and definitions must both build the name here, or a reference points at no node.
    // For a feature Gain and the role Max the result is Gain_SimMax.
    return name + "_Sim" + role;
}

// Appends to one stream and checks nothing: callers must balance opening and closing lines and
// pass text that is already escaped.
class XmlWriter
{
public:
    void Line(const std::string& text) { m_out << text << '\n'; }
    void Element(const char* tag, const std::string& value)
    {
        m_out << "    <" << tag << '>' << value << "</" << tag << ">\n";
    }
    std::string Text() const { return m_out.str(); }

    // ToolTip, Description, DisplayName, Visibility, then the access nodes.
    void FeatureBase(const FEATURE& feature, bool withLock)
    {
        if (!feature.description.empty())
        {
            Element("ToolTip", Escape(feature.description));
            Element("Description", Escape(feature.description));
        }
        Element("DisplayName", Escape(feature.displayName.empty() ? feature.name : feature.displayName));
        Element("Visibility", "Beginner");
        Element("pIsImplemented", Helper(feature.name, "Implemented"));
        Element("pIsAvailable", Helper(feature.name, "Available"));
        if (withLock)
            Element("pIsLocked", Helper(feature.name, "Locked"));
    }

    // An 8-byte little-endian register node (IntReg, or FloatReg for floats), hidden from users.
    void Register(const std::string& name, uint64_t address, const char* access, bool isFloat = false)
    {
        const char* node = isFloat ? "FloatReg" : "IntReg";
        Line(std::string("  <") + node + " Name=\"" + name + "\">");
        Element("Visibility", "Invisible");
        Element("Address", Hex(address));
        Element("Length", "8");
        Element("AccessMode", access);
        Element("pPort", "Device");
        // Values can change on the device side, so each read has to go to the port rather than to
        // a remembered value.
        Element("Cachable", "NoCache");
        // Sign belongs to integer registers only. All of them are signed, so a value with bit 63
        // set reads as negative.
        if (!isFloat)
            Element("Sign", "Signed");
        Element("Endianess", "LittleEndian");
        Line(std::string("  </") + node + ">");
    }

    // The availability, implementation and lock registers of feature k.
    void AccessRegisters(const FEATURE& feature, size_t k, bool withLock)
    {
        Register(Helper(feature.name, "Available"), FeatureAddress(k, FEATURE_AVAILABLE), "RO");
        Register(Helper(feature.name, "Implemented"), FeatureAddress(k, FEATURE_IMPLEMENTED), "RO");
        if (withLock)
            Register(Helper(feature.name, "Locked"), FeatureAddress(k, FEATURE_LOCKED), "RO");
    }

private:
    std::ostringstream m_out;
};

void WriteCategory(XmlWriter& xml, const FeatureTable& table, const FEATURE& feature, size_t k)
{
    // The root must be called Root whatever its table name is, since GenICam clients start from
    // that node.
    const std::string name = k == table.Root() ? "Root" : feature.name;
    xml.Line("  <Category Name=\"" + name + "\">");
    // The renamed copy feeds both FeatureBase and AccessRegisters, so the root refers to
    // Root_SimAvailable and that same node is defined below.
    FEATURE shown = feature;
    shown.name = name;
    xml.FeatureBase(shown, false);
    for (size_t child : feature.children)
        xml.Element("pFeature", table.Snapshot(child).name);
    xml.Line("  </Category>");
    xml.AccessRegisters(shown, k, false);
}

// An Integer or Float whose value, limits and increment are registers.
void WriteNumber(XmlWriter& xml, const FEATURE& feature, size_t k)
{
    const bool isFloat = feature.kind == FeatureKind::Float;
    // An increment of zero or less means there is none. This one flag guards both the pInc element
    // and its register, so neither appears without the other.
    const bool withIncrement = isFloat ? feature.floatIncrement > 0 : feature.intIncrement > 0;
    const char* node = isFloat ? "Float" : "Integer";
    xml.Line(std::string("  <") + node + " Name=\"" + feature.name + "\">");
    xml.FeatureBase(feature, true);
    xml.Element("pValue", Helper(feature.name, "Value"));
    xml.Element("pMin", Helper(feature.name, "Min"));
    xml.Element("pMax", Helper(feature.name, "Max"));
    if (withIncrement)
        xml.Element("pInc", Helper(feature.name, "Inc"));
    // A Float keeps only Logarithmic; a representation such as HexNumber falls back to Linear, as
    // it makes sense for integers only.
    xml.Element("Representation",
                isFloat ? (feature.representation == FeatureRepresentation::Logarithmic ? "Logarithmic" : "Linear")
                        : IntegerRepresentation(feature.representation));
    xml.Line(std::string("  </") + node + ">");
    // Only the value follows the feature's access; limits and increment are read-only to the
    // client. For k = 3 the value is at 0x100C0 and the maximum at 0x100E0.
    xml.Register(Helper(feature.name, "Value"), FeatureAddress(k, FEATURE_VALUE), RegisterAccess(feature.access),
                 isFloat);
    xml.Register(Helper(feature.name, "Min"), FeatureAddress(k, FEATURE_MIN), "RO", isFloat);
    xml.Register(Helper(feature.name, "Max"), FeatureAddress(k, FEATURE_MAX), "RO", isFloat);
    if (withIncrement)
        xml.Register(Helper(feature.name, "Inc"), FeatureAddress(k, FEATURE_INC), "RO", isFloat);
    xml.AccessRegisters(feature, k, true);
}

// A Boolean (1 on, 0 off) or a Command (executed by writing 1) on its value register.
void WriteSwitch(XmlWriter& xml, const FEATURE& feature, size_t k)
{
    const bool command = feature.kind == FeatureKind::Command;
    const char* node = command ? "Command" : "Boolean";
    xml.Line(std::string("  <") + node + " Name=\"" + feature.name + "\">");
    xml.FeatureBase(feature, true);
    xml.Element("pValue", Helper(feature.name, "Value"));
    if (command)
        xml.Element("CommandValue", "1");
    else
    {
        xml.Element("OnValue", "1");
        xml.Element("OffValue", "0");
    }
    xml.Line(std::string("  </") + node + ">");
    // A command's register is read back to see whether it is done, so it is RW even for a write-only
    // command.
    xml.Register(Helper(feature.name, "Value"), FeatureAddress(k, FEATURE_VALUE),
                 command ? "RW" : RegisterAccess(feature.access));
    xml.AccessRegisters(feature, k, true);
}

// The value register holds the number of the selected entry, which clients match against the Value
// of each EnumEntry.
void WriteEnumeration(XmlWriter& xml, const FEATURE& feature, size_t k)
{
    xml.Line("  <Enumeration Name=\"" + feature.name + "\">");
    xml.FeatureBase(feature, true);
    for (const FEATURE_ENTRY& entry : feature.entries)
    {
        xml.Line("  <EnumEntry Name=\"" + entry.name + "\">");
        xml.Element("DisplayName", Escape(entry.name));
        // Entries have no registers of their own, so their state is fixed when the text is
        // generated. NI and NA entries point at the shared constant node that GenerateGenICamXml
        // writes after the features; other entries get no such element and count as usable.
        if (entry.access == FeatureAccess::NI)
            xml.Element("pIsImplemented", "SimGenTL_False");
        if (entry.access == FeatureAccess::NA)
            xml.Element("pIsAvailable", "SimGenTL_False");
        xml.Element("Value", std::to_string(entry.value));
        xml.Element("Symbolic", Escape(entry.name));
        xml.Line("  </EnumEntry>");
    }
    xml.Element("pValue", Helper(feature.name, "Value"));
    xml.Line("  </Enumeration>");
    xml.Register(Helper(feature.name, "Value"), FeatureAddress(k, FEATURE_VALUE), RegisterAccess(feature.access));
    xml.AccessRegisters(feature, k, true);
}

// StringReg is node and register in one, so there is no hidden value register: the text sits in
// the feature's slot of the string area, while its availability and implementation stay in the
// numeric area. No lock is written, and any access but WO, even RW, is published as RO.
void WriteString(XmlWriter& xml, const FEATURE& feature, size_t k)
{
    xml.Line("  <StringReg Name=\"" + feature.name + "\">");
    xml.FeatureBase(feature, false);
    xml.Element("Address", Hex(StringAddress(k)));
    xml.Element("Length", std::to_string(STRING_STRIDE));
    xml.Element("AccessMode", feature.access == FeatureAccess::WO ? "WO" : "RO");
    xml.Element("pPort", "Device");
    xml.Element("Cachable", "NoCache");
    xml.Line("  </StringReg>");
    xml.AccessRegisters(feature, k, false);
}

}  // namespace

std::string GenerateGenICamXml(const FeatureTable& table, const std::string& vendor, const std::string& model)
{
    XmlWriter xml;
    xml.Line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    // Model and vendor come from the caller and land in attributes, so a quote in them would end
    // the attribute early if it were not escaped.
    xml.Line(
        "<RegisterDescription ModelName=\"" + Escape(model) + "\" VendorName=\"" + Escape(vendor) +
        "\" ToolTip=\"Generated by the GenTL producer stand-in\" StandardNameSpace=\"None\""
        " SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\""
        " MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\""
        " ProductGuid=\"6A1C5D2E-3B4F-4A6B-9C7D-8E9F0A1B2C3D\" VersionGuid=\"0F1E2D3C-4B5A-4968-8776-655443322110\""
        " xmlns=\"http://www.genicam.org/GenApi/Version_1_1\""
        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        " xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_1"
        " http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd\">");
    const size_t count = table.Count();
    // The second bound keeps feature registers below the string area. MAX_FEATURES is 0x1F0000 /
    // 0x40 = 31744, so the last block starts at 0x1FFFC0 and the next would start at STRING_BASE.
    // Features past the limit are left out.
    for (size_t k = 0; k < count && k < MAX_FEATURES; ++k)
    {
        // The index k goes along with the snapshot because the register addresses derive from it;
        // whoever serves the registers must use the same table order.
        const FEATURE feature = table.Snapshot(k);
        switch (feature.kind)
        {
        case FeatureKind::Category: WriteCategory(xml, table, feature, k); break;
        case FeatureKind::Integer:
        case FeatureKind::Float: WriteNumber(xml, feature, k); break;
        case FeatureKind::Boolean:
        case FeatureKind::Command: WriteSwitch(xml, feature, k); break;
        case FeatureKind::Enumeration: WriteEnumeration(xml, feature, k); break;
        case FeatureKind::String: WriteString(xml, feature, k); break;
        }
    }
    // Constant zero without a register, written once even if no enumeration entry refers to it.
    xml.Line("  <Integer Name=\"SimGenTL_False\">");
    xml.Element("Visibility", "Invisible");
    xml.Element("Value", "0");
    xml.Line("  </Integer>");
    // Every register node names this port in pPort, so the name must stay in step with Register
    // and WriteString.
    xml.Line("  <Port Name=\"Device\" NameSpace=\"Standard\">");
    xml.Line("  </Port>");
    xml.Line("</RegisterDescription>");
    return xml.Text();
}

}  // namespace simgentl

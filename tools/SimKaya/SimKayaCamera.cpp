/*
 * Models one simulated camera through two sets of features: the camera's own table, parsed from a
 * file or a built-in text by Load, and the grabber's settings for it, which the constructor builds
 * in code. Load must succeed before definitions or geometry are asked for, since both read the
 * table. Changes that the table reports gather in a list until TakeChanges empties it, and
 * ChangeDefinition turns such an index into a notification. Geometry combines both sets into the
 * layout of a frame and the size of a buffer.
 */
#include "SimKayaCamera.h"

#include <algorithm>

#include "FeatureTable.h"

namespace simkaya
{

namespace
{

constexpr unsigned kLinesPerFamily = 8;

// The pixels the camera sends for a pixel size: 8-bit samples up to 8 bits, 16-bit containers or the
// packed layout up to 16, and pixels above 16 bits as that many whole bytes, one 8-bit sample each.
PATTERN_FORMAT PatternFormat(unsigned width, unsigned height, unsigned pixelBits, bool containers, unsigned seed)
{
    PATTERN_FORMAT format;
    format.width = width;
    format.height = height;
    format.seed = seed;
    // 12 bits give one 12-bit sample in a container or packed, 24 bits give 3 channels; up to 8
    // bits the defaults of PATTERN_FORMAT stand.
    if (pixelBits > 8 && pixelBits <= 16)
    {
        format.bits = pixelBits;
        format.layout = containers ? SampleLayout::Container16 : SampleLayout::Packed;
    }
    else if (pixelBits > 16)
        format.channels = pixelBits / 8;
    return format;
}

// A text for a quoted table value: the table format has no escape for a double quote.
std::string Quotable(const std::string& text)
{
    std::string quotable = text;
    std::replace(quotable.begin(), quotable.end(), '"', '\'');
    return quotable;
}

// A monochrome CoaXPress camera of 640 x 480 pixels with 8 to 14 bits (CoaXPress pixel-format codes)
// and the usual controls.
std::string BuiltInTable(const CameraProfile& profile)
{
    // The literals and the profile's texts join into one table text with an item per line.
    // PayloadSize 307200 is 640 x 480 at one byte per pixel; Geometry does not read it but works
    // out the size itself.
    return "category Root\n"
           "category DeviceControl\n"
           "string DeviceVendorName category=DeviceControl access=RO value=\"" +
           Quotable(profile.vendor) +
           "\"\n"
           "string DeviceModelName category=DeviceControl access=RO value=\"" +
           Quotable(profile.model) +
           "\"\n"
           "string DeviceSerialNumber category=DeviceControl access=RO value=\"" +
           Quotable(profile.serial) +
           "\"\n"
           "category ImageFormatControl\n"
           "int SensorWidth category=ImageFormatControl access=RO value=640\n"
           "int SensorHeight category=ImageFormatControl access=RO value=480\n"
           "int Width category=ImageFormatControl value=640 min=16 max=640 inc=16\n"
           "int Height category=ImageFormatControl value=480 min=2 max=480 inc=2\n"
           "enum PixelFormat category=ImageFormatControl value=Mono8 "
           "entries=\"Mono8=0x0101,Mono10=0x0102,Mono12=0x0103,Mono14=0x0104\"\n"
           "int PayloadSize category=ImageFormatControl access=RO value=307200\n"
           "category AcquisitionControl\n"
           "enum AcquisitionMode category=AcquisitionControl value=Continuous entries=\"SingleFrame=0,Continuous=2\"\n"
           "command AcquisitionStart category=AcquisitionControl\n"
           "command AcquisitionStop category=AcquisitionControl\n"
           "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000\n"
           "float ResultingFrameRate category=AcquisitionControl access=RO value=100\n"
           "float ExposureTime category=AcquisitionControl value=5000 min=10 max=1000000\n"
           "category AnalogControl\n"
           "float Gain category=AnalogControl value=1 min=0 max=24\n"
           "coupling bandwidth=0\n";
}

// The leading :: names the table's global FeatureKind, because a bare name is looked up in this
// namespace first. Kinds without a case of their own are presented as strings.
uint32_t NodeType(::FeatureKind kind)
{
    switch (kind)
    {
    case ::FeatureKind::Category: return NODE_TYPE_CATEGORY;
    case ::FeatureKind::Integer: return NODE_TYPE_INTEGER;
    case ::FeatureKind::Float: return NODE_TYPE_FLOAT;
    case ::FeatureKind::Boolean: return NODE_TYPE_BOOLEAN;
    case ::FeatureKind::Enumeration: return NODE_TYPE_ENUMERATION;
    case ::FeatureKind::Command: return NODE_TYPE_COMMAND;
    default: return NODE_TYPE_STRING;
    }
}

// Only hexadecimal, IPv4 and MAC have a counterpart here; other representations give 0.
uint32_t Representation(FeatureRepresentation representation)
{
    switch (representation)
    {
    case FeatureRepresentation::HexNumber: return NODE_REPRESENTATION_HEX;
    case FeatureRepresentation::IPV4Address: return NODE_REPRESENTATION_IPV4;
    case FeatureRepresentation::MACAddress: return NODE_REPRESENTATION_MAC;
    default: return 0;
    }
}

// Numbered("KY_TTL_", 8) gives KY_TTL_0 to KY_TTL_7. A count of 0 gives an empty list, so a
// grabber without timers adds no timer sources.
std::vector<std::string> Numbered(const std::string& prefix, unsigned count)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

// Sets what the grabber's features have in common. Apart from the maximum of a Boolean, ranges
// keep the defaults of Feature until the caller changes them.
Feature GrabberFeature(const std::string& name, FeatureKind kind, bool writable = true)
{
    Feature feature;
    feature.name = name;
    feature.kind = kind;
    feature.category = "CameraControl";
    feature.writable = writable;
    if (kind == FeatureKind::Boolean)
        feature.intMax = 1;
    return feature;
}

// An entry's value is its position in the list, so inserting a name renumbers those behind it.
Feature GrabberEnumeration(const std::string& name, const std::vector<std::string>& entries)
{
    Feature feature = GrabberFeature(name, FeatureKind::Enumeration);
    for (size_t i = 0; i < entries.size(); ++i)
        feature.entries.push_back({entries[i], static_cast<int64_t>(i)});
    return feature;
}

}  // namespace

// Points at the stored buffer itself, not at a copy, so the pointer must not be kept across a
// change that moves or removes buffers. An unknown handle gives nullptr.
StreamBuffer* Stream::Buffer(STREAM_BUFFER_HANDLE buffer)
{
    for (StreamBuffer& candidate : buffers)
        if (candidate.handle == buffer)
            return &candidate;
    return nullptr;
}

// A buffer counts as held while it is the current one or waits in the queue. The comparison is
// signed, so a negative `current` matches no buffer.
bool Stream::Holds(size_t index) const
{
    return current == static_cast<int>(index) || std::find(queue.begin(), queue.end(), index) != queue.end();
}

// The failures are copied into a set of their own, which SetFailure can then change while the
// camera runs. The grabber's features exist from here on, the camera's table only after Load.
Camera::Camera(const CameraProfile& profile, unsigned device, unsigned index, unsigned timers)
    : m_profile(profile), m_device(device), m_index(index)
{
    for (const std::string& failure : profile.failures)
        m_failures.insert(failure);
    BuildGrabberFeatures(timers);
}

// The listener captured `this`, so it is taken off before the members go; otherwise a late change
// could call into a destroyed camera. Without a Load there is no table to detach from.
Camera::~Camera()
{
    if (m_table)
        m_table->SetChangeListener(nullptr);
}

// Also switches off a failure that came from the profile; switching off one that is not set does
// nothing.
void Camera::SetFailure(const std::string& failure, bool on)
{
    if (on)
        m_failures.insert(failure);
    else
        m_failures.erase(failure);
}

void Camera::BuildGrabberFeatures(unsigned timers)
{
    m_grabberFeatures.Add(GrabberEnumeration("PixelFormat", {"Normal", "RGB8", "RGB10", "RGB12", "RGB14", "RGB16"}));
    // Geometry takes 1 as packed samples and any other value as 16-bit containers.
    Feature packed = GrabberFeature("PackedDataMode", FeatureKind::Integer);
    packed.intMax = 1;
    m_grabberFeatures.Add(packed);
    // Three rows by four columns give twelve features, from ColorTransformationRR to
    // ColorTransformationB0.
    for (const char* row : {"R", "G", "B"})
        for (const char* column : {"R", "G", "B", "0"})
        {
            Feature entry = GrabberFeature(std::string("ColorTransformation") + row + column, FeatureKind::Float);
            entry.floatMin = -8.0;
            entry.floatMax = 8.0;
            m_grabberFeatures.Add(entry);
        }
    m_grabberFeatures.Add(GrabberEnumeration("CameraTriggerMode", {"Off", "On"}));
    std::vector<std::string> sources{"KY_DISABLED"};
    for (const char* family : {"KY_TTL_", "KY_LVTTL_", "KY_OPTO_IN_"})
    {
        const std::vector<std::string> lines = Numbered(family, kLinesPerFamily);
        sources.insert(sources.end(), lines.begin(), lines.end());
    }
    const std::vector<std::string> timerOutputs = Numbered("KY_TIMER_ACTIVE_", timers);
    sources.insert(sources.end(), timerOutputs.begin(), timerOutputs.end());
    m_grabberFeatures.Add(GrabberEnumeration("CameraTriggerSource", sources));
    m_grabberFeatures.Add(GrabberEnumeration("CameraTriggerActivation", {"RisingEdge", "FallingEdge", "AnyEdge"}));
    Feature delay = GrabberFeature("CameraTriggerDelay", FeatureKind::Integer);
    delay.intMax = 1000000;
    m_grabberFeatures.Add(delay);
    Feature filter = GrabberFeature("CameraTriggerFilter", FeatureKind::Float);
    filter.floatMax = 1e6;
    m_grabberFeatures.Add(filter);
    // Any positive count is taken and cut to the grabber's maximum (see Grabber::Write).
    Feature segments = GrabberFeature("SegmentsPerBuffer", FeatureKind::Integer);
    // The default is set together with the minimum, so that the feature starts within its range.
    segments.intMin = 1;
    segments.defaultInt = 1;
    m_grabberFeatures.Add(segments);
    // Marked as not writable; SetGrabberInt does not look at that mark itself.
    for (const char* counter : {"RXFrameCounter", "DropFrameCounter", "CRCErrorCounter", "FEC_CorruptedPackets"})
        m_grabberFeatures.Add(GrabberFeature(counter, FeatureKind::Integer, false));
}

// Without a features file in the profile the built-in text is parsed. On failure `error` names the
// source and the reason; the table object exists even then, so callers must go by the return
// value.
bool Camera::Load(std::string* error)
{
    m_table = std::make_unique<::FeatureTable>();
    std::string reason;
    const bool loaded = m_profile.features.empty() ? m_table->Parse(BuiltInTable(m_profile), &reason)
                                                   : m_table->Load(m_profile.features, &reason);
    if (!loaded)
    {
        *error = (m_profile.features.empty() ? std::string("built-in camera") : m_profile.features) + ": " + reason;
        return false;
    }
    // Attached after parsing, so the listener hears nothing of the load itself. An index is kept
    // once, in the order of its first change: 4, 7, 4 leaves 4, 7.
    m_table->SetChangeListener([this](const std::vector<size_t>& features) {
        for (size_t feature : features)
            if (std::find(m_changes.begin(), m_changes.end(), feature) == m_changes.end())
                m_changes.push_back(feature);
    });
    return true;
}

// An unknown name reads as 0, which a caller cannot tell from a stored 0.
int64_t Camera::GrabberInt(const std::string& name) const
{
    const Feature* feature = m_grabberFeatures.Find(name);
    return feature ? m_grabberFeatures.Int(*feature, "") : 0;
}

// An unknown name is ignored without a message.
void Camera::SetGrabberInt(const std::string& name, int64_t value)
{
    if (Feature* feature = m_grabberFeatures.Find(name))
        m_grabberFeatures.Store(*feature, "", {value, 0.0});
}

std::string Camera::GrabberEnum(const std::string& name) const
{
    const Feature* feature = m_grabberFeatures.Find(name);
    return feature ? m_grabberFeatures.Text(*feature, "") : "";
}

bool Camera::IsSelector(const std::string& name) const
{
    for (const SelectorProfile& selector : m_profile.selectors)
        if (selector.selector == name)
            return true;
    return false;
}

// The inverse of IsSelector: finds who governs this feature. If several selectors list it, the
// first in the profile wins; with none the result is empty.
std::string Camera::SelectorOf(const std::string& name) const
{
    for (const SelectorProfile& selector : m_profile.selectors)
        if (std::find(selector.governed.begin(), selector.governed.end(), name) != selector.governed.end())
            return selector.selector;
    return "";
}

// Works on a snapshot of the feature and copies the values and ranges whatever its kind, so the
// reader of a node picks the fields that fit its type. The caller gives the parent, because the
// tree walk knows it from its own path.
Definition Camera::FeatureDefinition(size_t index, const std::string& parent) const
{
    const FEATURE feature = m_table->Snapshot(index);
    Definition definition(feature.name, NodeType(feature.kind), parent, m_table->Snapshot(m_table->Root()).name);
    definition.displayName = feature.displayName;
    definition.description = feature.description;
    definition.stringValue = feature.text;
    definition.selector = SelectorOf(feature.name);
    NodeDescriptor& node = definition.node;
    node.available = feature.access != FeatureAccess::NA;
    node.writable = feature.Writable();
    node.isSelector = IsSelector(feature.name);
    node.representation = Representation(feature.representation);
    node.intValue = feature.intValue;
    // An enumeration keeps the position of its entry, while the node carries that entry's value:
    // in the built-in table Mono10 is entry 1 and gives 0x0102. A position beyond the list leaves
    // intValue as it was.
    if (feature.kind == ::FeatureKind::Enumeration && feature.entry < feature.entries.size())
        node.intValue = feature.entries[feature.entry].value;
    node.intMin = feature.intMin;
    node.intMax = feature.intMax;
    node.intIncrement = feature.intIncrement;
    node.floatValue = feature.floatValue;
    node.floatMin = feature.floatMin;
    node.floatMax = feature.floatMax;
    node.floatIncrement = feature.floatIncrement;
    node.boolValue = feature.intValue != 0;
    return definition;
}

// Walks the tree from the root with an explicit stack. The entries of an enumeration follow
// directly behind it, before its next sibling.
std::vector<Definition> Camera::FeatureDefinitions() const
{
    std::vector<Definition> definitions;
    // Depth first, so that a category is defined before its members. The members of a category that
    // is not implemented are still defined: they have no category to belong to.
    std::vector<std::pair<size_t, std::string>> pending{{m_table->Root(), ""}};
    while (!pending.empty())
    {
        // A copy, since pop_back destroys the element.
        const auto [index, parent] = pending.back();
        pending.pop_back();
        const FEATURE feature = m_table->Snapshot(index);
        if (feature.access != FeatureAccess::NI)
            definitions.push_back(FeatureDefinition(index, parent));
        // Pushed in reverse because the stack hands out the last one first: children A, B go in as
        // B, A and come out as A, B.
        if (feature.kind == ::FeatureKind::Category)
            for (auto child = feature.children.rbegin(); child != feature.children.rend(); ++child)
                pending.emplace_back(*child, feature.name);
        // An enumeration that is not implemented leaves out its entries too.
        if (feature.kind != ::FeatureKind::Enumeration || feature.access == FeatureAccess::NI)
            continue;
        for (const FEATURE_ENTRY& entry : feature.entries)
        {
            // Entries not implemented are dropped, while those merely not available stay defined
            // and are marked so below.
            if (entry.access == FeatureAccess::NI)
                continue;
            definitions.emplace_back(entry.name, NODE_TYPE_ENUM_ENTRY, feature.name, m_table->Snapshot(0).name);
            definitions.back().node.intValue = entry.value;
            definitions.back().node.available = entry.access != FeatureAccess::NA;
        }
    }
    return definitions;
}

// Takes the parent from the category recorded in the table, as there is no walk to supply it. The
// values are read now, so several changes since the last call show up as the latest state.
Definition Camera::ChangeDefinition(size_t feature) const
{
    Definition definition = FeatureDefinition(feature, m_table->Snapshot(feature).category);
    definition.node.notification = NODE_NOTIFY_CHANGE;
    return definition;
}

// The swap hands over the list and empties it in one step; a second call without changes in
// between returns nothing.
std::vector<size_t> Camera::TakeChanges()
{
    std::vector<size_t> changes;
    changes.swap(m_changes);
    return changes;
}

// Answers false and leaves *geometry untouched when Width or Height is missing or outside 1 to
// 65535.
bool Camera::Geometry(FrameGeometry* geometry) const
{
    const size_t width = m_table->Find("Width");
    const size_t height = m_table->Find("Height");
    if (width == ::FeatureTable::NPOS || height == ::FeatureTable::NPOS)
        return false;
    const int64_t w = m_table->Snapshot(width).intValue;
    const int64_t h = m_table->Snapshot(height).intValue;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535)
        return false;
    // Stands when there is no PixelFormat or its entry lies beyond the list.
    unsigned bits = 8;
    const size_t format = m_table->Find("PixelFormat");
    if (format != ::FeatureTable::NPOS)
    {
        const FEATURE pixelFormat = m_table->Snapshot(format);
        if (pixelFormat.entry < pixelFormat.entries.size())
            bits = ::FeatureTable::BitsPerPixel(pixelFormat.entries[pixelFormat.entry].value);
    }
    // PackedDataMode 1 asks for packed samples; some grabbers send containers whatever it says.
    const bool containers = m_profile.containers || GrabberInt("PackedDataMode") != 1;
    FrameGeometry result;
    result.pattern = PatternFormat(static_cast<unsigned>(w), static_cast<unsigned>(h), bits, containers, Seed());
    // A count below 1, also the 0 of a missing feature, is taken as one segment, so the payload
    // holds at least one frame.
    const int64_t segments = GrabberInt("SegmentsPerBuffer");
    result.segments = segments > 0 ? static_cast<unsigned>(segments) : 1;
    result.frameBytes = PatternFrameBytes(result.pattern);
    // The extra bytes are added once per buffer, not per segment: 4 frames of 307200 bytes and 16
    // extra make 1228816.
    result.payload = result.frameBytes * result.segments + m_profile.payloadExtra;
    *geometry = result;
    return true;
}

// The list keeps ownership; the plain pointer is valid only while the stream stays in it. An
// unknown handle gives nullptr.
Stream* Camera::FindStream(STREAM_HANDLE handle)
{
    for (const auto& stream : streams)
        if (stream->handle == handle)
            return stream.get();
    return nullptr;
}

}  // namespace simkaya

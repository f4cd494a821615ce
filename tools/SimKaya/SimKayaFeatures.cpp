/*
 * Keeps named, typed features with one value per selector entry, checks writes to them, converts
 * values to text and back, and describes the whole set as definition nodes. A caller takes the key
 * from Key and passes it to Int, Float, Store or Text. CheckWrite judges a write without storing
 * it, so a checked write is a CheckWrite followed by a Store. Values live in maps inside each
 * feature and fall back to the feature's default until the first Store. Definitions reads the
 * store through the same functions, under the selection current at that moment.
 */
#include "SimKayaFeatures.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simkaya
{

const EnumEntry* Feature::EntryByName(const std::string& entry) const
{
    for (const EnumEntry& candidate : entries)
        if (candidate.name == entry)
            return &candidate;
    return nullptr;
}

// Null means that the value belongs to no entry: CheckWrite refuses such a value, Key falls back
// to "" and Text to the "#<value>" form.
const EnumEntry* Feature::EntryByValue(int64_t value) const
{
    for (const EnumEntry& candidate : entries)
        if (candidate.value == value)
            return &candidate;
    return nullptr;
}

Feature& FeatureStore::Add(Feature feature)
{
    // Each feature has its own heap allocation, so the pointers in m_byName and those handed out
    // by Find and Add stay valid when the vector grows.
    m_features.push_back(std::make_unique<Feature>(std::move(feature)));
    Feature& added = *m_features.back();
    // With a repeated name the later feature takes over the lookup, while the earlier one stays in
    // Features().
    m_byName[added.name] = &added;
    return added;
}

Feature* FeatureStore::Find(const std::string& name)
{
    const auto found = m_byName.find(name);
    return found == m_byName.end() ? nullptr : found->second;
}

const Feature* FeatureStore::Find(const std::string& name) const
{
    const auto found = m_byName.find(name);
    return found == m_byName.end() ? nullptr : found->second;
}

std::string FeatureStore::Key(const Feature& feature) const
{
    // The selector's own value is read under "", so a selector is not itself governed by another
    // one. With TimerSelector at Timer2 the key of TimerDelay is "Timer2".
    const Feature* selector = feature.selector.empty() ? nullptr : Find(feature.selector);
    if (!selector)
        return "";
    const EnumEntry* entry = selector->EntryByValue(Int(*selector, ""));
    return entry ? entry->name : "";
}

int64_t FeatureStore::Int(const Feature& feature, const std::string& key) const
{
    // Reading a key that was never stored gives the default and adds no map entry, so it works on
    // a const feature.
    const auto found = feature.ints.find(key);
    return found == feature.ints.end() ? feature.defaultInt : found->second;
}

double FeatureStore::Float(const Feature& feature, const std::string& key) const
{
    const auto found = feature.floats.find(key);
    return found == feature.floats.end() ? feature.defaultFloat : found->second;
}

// Stores without any check; the value goes into the map that belongs to the feature's kind, and a
// command keeps nothing.
void FeatureStore::Store(Feature& feature, const std::string& key, const FeatureValue& value)
{
    if (feature.kind == FeatureKind::Float)
        feature.floats[key] = value.real;
    else if (feature.kind != FeatureKind::Command)
        feature.ints[key] = value.integer;
}

FGSTATUS FeatureStore::CheckWrite(const Feature* feature, FeatureKind kind, const FeatureValue& value) const
{
    // The order decides which status a caller sees when several rules are broken: existence, then
    // type, then writability, then the value. A write of the wrong kind to a read-only feature is
    // reported as a type mismatch.
    if (!feature)
        return FGSTATUS_UNKNOWN_FEATURE;
    if (feature->kind != kind)
        return FGSTATUS_FEATURE_TYPE_MISMATCH;
    if (!feature->writable)
        return FGSTATUS_NOT_WRITABLE;
    switch (kind)
    {
    case FeatureKind::Integer:
    {
        const bool inRange = value.integer >= feature->intMin && value.integer <= feature->intMax;
        return inRange ? FGSTATUS_OK : FGSTATUS_INVALID_VALUE;
    }
    case FeatureKind::Float:
    {
        const bool inRange = value.real >= feature->floatMin && value.real <= feature->floatMax;  // NaN is not
        return inRange ? FGSTATUS_OK : FGSTATUS_INVALID_VALUE;
    }
    case FeatureKind::Enumeration: return feature->EntryByValue(value.integer) ? FGSTATUS_OK : FGSTATUS_INVALID_VALUE;
    default: return FGSTATUS_OK;
    }
}

std::string FormatFloat(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

unsigned CopyText(const std::string& text, char* out, unsigned size)
{
    if (out && size > 0)
    {
        // The guard above keeps size - 1 from wrapping around at size 0. "Gain" into 4 bytes gives
        // "Gai" and a terminator, and the result is still 4, which tells the caller to come back
        // with 5 bytes.
        const size_t length = std::min<size_t>(text.size(), size - 1);
        std::memcpy(out, text.data(), length);
        out[length] = 0;
    }
    return static_cast<unsigned>(text.size());
}

std::string FeatureStore::Text(const Feature& feature, const std::string& key) const
{
    switch (feature.kind)
    {
    case FeatureKind::Integer: return std::to_string(Int(feature, key));
    case FeatureKind::Float: return FormatFloat(Float(feature, key));
    case FeatureKind::Boolean: return Int(feature, key) ? "true" : "false";
    case FeatureKind::Enumeration:
    {
        const EnumEntry* entry = feature.EntryByValue(Int(feature, key));
        // A stored value without an entry stays visible as a number, such as "#7"; ParseText does
        // not accept that form back.
        return entry ? entry->name : "#" + std::to_string(Int(feature, key));
    }
    default: return "";
    }
}

// Only converts: range and writability are not looked at here. On failure *value may already have
// been changed for a number, so it is to be used only after true.
bool FeatureStore::ParseText(const Feature& feature, const std::string& text, FeatureValue* value) const
{
    char* end = nullptr;
    // strtoll and strtod report overflow only by setting errno and never clear it, so an old error
    // would otherwise reject a good number.
    errno = 0;
    switch (feature.kind)
    {
    // Base 0 takes the prefix into account: "0x200" gives 512, and "010" is octal and gives 8.
    case FeatureKind::Integer: value->integer = std::strtoll(text.c_str(), &end, 0); break;
    case FeatureKind::Float: value->real = std::strtod(text.c_str(), &end); break;
    case FeatureKind::Boolean:
        if (text != "true" && text != "false")
            return false;
        value->integer = text == "true";
        return true;
    case FeatureKind::Enumeration:
    {
        const EnumEntry* entry = feature.EntryByName(text);
        if (!entry)
            return false;
        value->integer = entry->value;
        return true;
    }
    default: return false;
    }
    // All of the text has to be consumed, so "12ms" fails at the "m". Empty text needs its own
    // test because the parser then stops at the terminator, just as it does after a complete
    // number.
    return errno == 0 && end && *end == 0 && !text.empty();
}

}  // namespace simkaya

namespace simkaya
{

namespace
{

uint32_t NodeType(FeatureKind kind)
{
    switch (kind)
    {
    case FeatureKind::Integer: return NODE_TYPE_INTEGER;
    case FeatureKind::Float: return NODE_TYPE_FLOAT;
    case FeatureKind::Boolean: return NODE_TYPE_BOOLEAN;
    case FeatureKind::Enumeration: return NODE_TYPE_ENUMERATION;
    default: return NODE_TYPE_COMMAND;
    }
}

Definition FeatureDefinition(const FeatureStore& store, const Feature& feature)
{
    Definition definition(feature.name, NodeType(feature.kind), feature.category);
    NodeDescriptor& node = definition.node;
    // One key serves both value reads below, so the node shows what a read under the current
    // selection would find in the store.
    const std::string key = store.Key(feature);
    node.writable = feature.writable;
    node.isSelector = feature.isSelector;
    definition.selector = feature.selector;
    node.intValue = store.Int(feature, key);
    node.intMin = feature.intMin;
    node.intMax = feature.intMax;
    node.intIncrement = 1;
    node.floatValue = store.Float(feature, key);
    node.floatMin = feature.floatMin;
    node.floatMax = feature.floatMax;
    node.boolValue = feature.kind == FeatureKind::Boolean && node.intValue != 0;
    return definition;
}

}  // namespace

Definition::Definition(const std::string& nodeName, uint32_t type, const std::string& parent, const std::string& root)
    : name(nodeName), m_root(root), m_parent(parent)
{
    node.notification = NODE_NOTIFY_DEFINITION;
    node.interfaceType = type;
    node.available = true;
}

// The pointers are set anew on each call rather than in the constructor, because moving a
// Definition, as a growing vector does, can relocate the characters of its strings.
NodeDescriptor* Definition::Descriptor()
{
    node.name = name.c_str();
    node.displayName = displayName.empty() ? name.c_str() : displayName.c_str();
    node.description = description.c_str();
    node.stringValue = stringValue.c_str();
    node.selectorName = selector.empty() ? nullptr : selector.c_str();
    m_categories[0] = m_root.c_str();
    m_categories[1] = m_parent.c_str();
    node.categories = m_parent.empty() ? nullptr : m_categories;
    node.categoryCount = m_parent.empty() ? 0 : 2;
    return &node;
}

std::vector<Definition> Definitions(const FeatureStore& store)
{
    // Categories are collected in order of first appearance, so features of one category come out
    // together even when they were added between others.
    std::vector<std::string> categories;
    for (const auto& feature : store.Features())
        if (std::find(categories.begin(), categories.end(), feature->category) == categories.end())
            categories.push_back(feature->category);

    std::vector<Definition> definitions;
    definitions.emplace_back("Root", NODE_TYPE_CATEGORY, "");
    for (const std::string& category : categories)
    {
        definitions.emplace_back(category, NODE_TYPE_CATEGORY, "Root");
        for (const auto& feature : store.Features())
        {
            if (feature->category != category)
                continue;
            definitions.push_back(FeatureDefinition(store, *feature));
            for (const EnumEntry& entry : feature->entries)
            {
                // An entry is a node of its own whose parent is the enumeration's name; its
                // hardware value travels in intValue.
                definitions.emplace_back(entry.name, NODE_TYPE_ENUM_ENTRY, feature->name);
                definitions.back().node.intValue = entry.value;
            }
        }
    }
    return definitions;
}

}  // namespace simkaya

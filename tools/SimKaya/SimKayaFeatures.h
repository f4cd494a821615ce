// A feature store of the KYFGLib stand-in: named integer, float, boolean, enumeration and command
// features, each optionally governed by a selector (an enumeration whose current entry picks which of
// the feature's values is read and written). It checks types, writability, ranges and entry names
// and answers with KYFGLib status values; what a write does beyond storing is the owner's business.
//
// Threads: none; the owner serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KYFGLib.h"

namespace simkaya
{

enum class FeatureKind
{
    Integer,
    Float,
    Boolean,
    Enumeration,
    Command,
};

struct EnumEntry
{
    std::string name;
    int64_t value;
};

struct Feature
{
    std::string name;
    FeatureKind kind = FeatureKind::Integer;
    std::string category;
    std::string selector;  // governing selector, "" when none
    bool isSelector = false;
    bool writable = true;
    std::vector<EnumEntry> entries;
    int64_t intMin = 0;
    int64_t intMax = INT64_MAX;
    double floatMin = 0.0;
    double floatMax = 1e12;
    int64_t defaultInt = 0;  // integers, booleans, enumerations (the entry's value)
    double defaultFloat = 0.0;
    // Values by selector entry ("" without selector).
    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;

    const EnumEntry* EntryByName(const std::string& entry) const;
    const EnumEntry* EntryByValue(int64_t value) const;
};

// A value as a write carries it.
struct FeatureValue
{
    int64_t integer = 0;
    double real = 0.0;
};

class FeatureStore
{
public:
    Feature& Add(Feature feature);
    Feature* Find(const std::string& name);
    const Feature* Find(const std::string& name) const;
    const std::vector<std::unique_ptr<Feature>>& Features() const { return m_features; }

    // The selector entry the feature's value is kept under now ("" without selector).
    std::string Key(const Feature& feature) const;
    int64_t Int(const Feature& feature, const std::string& key) const;
    double Float(const Feature& feature, const std::string& key) const;
    void Store(Feature& feature, const std::string& key, const FeatureValue& value);

    // Checks a write of `kind` into the feature (type, writability, range or entry).
    FGSTATUS CheckWrite(const Feature* feature, FeatureKind kind, const FeatureValue& value) const;

    // Text forms: entry names, "true"/"false", decimal integers, %g floats.
    std::string Text(const Feature& feature, const std::string& key) const;
    bool ParseText(const Feature& feature, const std::string& text, FeatureValue* value) const;

private:
    std::vector<std::unique_ptr<Feature>> m_features;
    std::map<std::string, Feature*> m_byName;
};

std::string FormatFloat(double value);
// Copies at most size-1 characters and a terminator into `out` (nothing when out is null or size 0);
// result: the text's full length.
unsigned CopyText(const std::string& text, char* out, unsigned size);

}  // namespace simkaya

namespace simkaya
{

// One node of the definition callback, owning the texts its descriptor points to; its category list
// is {root, parent} (none for the root itself, whose parent is "").
class Definition
{
public:
    Definition(const std::string& name, uint32_t type, const std::string& parent, const std::string& root = "Root");
    // The descriptor; valid while this object lives and is not moved. The display name is the name
    // when none was given.
    NodeDescriptor* Descriptor();

    NodeDescriptor node{};
    std::string name;
    std::string displayName;
    std::string description;
    std::string stringValue;
    std::string selector;

private:
    std::string m_root;
    std::string m_parent;
    const char* m_categories[2] = {};
};

// Every feature of the store (with its value under the current selection) as definitions, listed
// category by category: the root "Root", then each category followed by its features, every
// enumeration followed by its entries.
std::vector<Definition> Definitions(const FeatureStore& store);

}  // namespace simkaya

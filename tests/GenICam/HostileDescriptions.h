// GenICam descriptions a camera could hand out that would make a careless reader loop, overflow its
// stack or take quadratic time: a category that lists itself, categories in a ring, nodes whose
// references (value, range, SwissKnife variable, selection, availability) lead back to themselves,
// chains ten thousand levels deep, and a category of twenty thousand features. The node names are
// the ones a refusal must name.
#pragma once

#include <string>
#include <vector>

namespace hostile
{

inline std::string Description(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<RegisterDescription ModelName=\"Hostile\" VendorName=\"SimVendor\" StandardNameSpace=\"None\""
           " SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" MajorVersion=\"1\""
           " MinorVersion=\"0\" SubMinorVersion=\"0\" ProductGuid=\"11111111-2222-3333-4444-555555555555\""
           " VersionGuid=\"66666666-7777-8888-9999-000000000000\""
           " xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n" +
           body + "<Port Name=\"Device\"/>\n</RegisterDescription>\n";
}

inline std::string Category(const std::string& name, const std::vector<std::string>& features)
{
    std::string xml = "<Category Name=\"" + name + "\">";
    for (const std::string& feature : features)
        xml += "<pFeature>" + feature + "</pFeature>";
    return xml + "</Category>\n";
}

inline std::string Integer(const std::string& name, const std::string& inner)
{
    return "<Integer Name=\"" + name + "\">" + inner + "</Integer>\n";
}

// Root lists V0, V0 takes its value from V1, and so on: `links` references down to a constant.
inline std::string ValueChain(unsigned links)
{
    std::string body = Category("Root", {"V0"});
    for (unsigned i = 0; i < links; ++i)
        body += Integer("V" + std::to_string(i), "<pValue>V" + std::to_string(i + 1) + "</pValue>");
    return Description(body + Integer("V" + std::to_string(links), "<Value>7</Value>"));
}

// Categories inside categories: the integer Leaf lies `depth` links below Root (Root, C1 ..
// C<depth - 1>, Leaf).
inline std::string NestedCategories(unsigned depth)
{
    std::string body;
    std::string parent = "Root";
    for (unsigned i = 1; i < depth; ++i)
    {
        const std::string child = "C" + std::to_string(i);
        body += Category(parent, {child});
        parent = child;
    }
    body += Category(parent, {"Leaf"});
    return Description(body + Integer("Leaf", "<Value>1</Value>"));
}

// Root lists F0 .. F<count - 1>, integer constants.
inline std::string ManyFeatures(unsigned count)
{
    std::vector<std::string> names;
    std::string integers;
    for (unsigned i = 0; i < count; ++i)
    {
        names.push_back("F" + std::to_string(i));
        integers += Integer(names.back(), "<Value>" + std::to_string(i) + "</Value>");
    }
    return Description(Category("Root", names) + integers);
}

struct HOSTILE
{
    const char* name;
    std::string xml;
    std::string refusal;  // what the reason of the refusal says
};

// Every one is refused, each naming a node.
inline std::vector<HOSTILE> Refused()
{
    return {
        {"SelfCategory", Description(Category("Root", {"Root"})),
         "the node 'Root' refers back to itself through its categories (Root -> Root)"},
        {"CategoryRing", Description(Category("Root", {"A"}) + Category("A", {"B"}) + Category("B", {"A"})),
         "the node 'A' refers back to itself through its categories (A -> B -> A)"},
        {"SelfValue", Description(Category("Root", {"A"}) + Integer("A", "<pValue>A</pValue>")),
         "the node 'A' refers back to itself through its references (A -> A)"},
        {"SelfSwissKnifeVariable",
         Description(Category("Root", {"A"}) +
                     "<IntSwissKnife Name=\"A\"><pVariable Name=\"X\">A</pVariable><Formula>X+1</Formula>"
                     "</IntSwissKnife>\n"),
         "the node 'A' refers back to itself through its references (A -> A)"},
        {"RangeRing",
         Description(Category("Root", {"A"}) + Integer("A", "<Value>1</Value><pMax>B</pMax>") +
                     Integer("B", "<pValue>A</pValue>")),
         "the node 'A' refers back to itself through its references (A -> B -> A)"},
        {"SelectorRing",
         Description(Category("Root", {"A", "B"}) + Integer("A", "<pSelected>B</pSelected><Value>1</Value>") +
                     Integer("B", "<pSelected>A</pSelected><Value>1</Value>")),
         "the node 'A' refers back to itself through its selections (A -> B -> A)"},
        {"AvailabilityRing",
         Description(Category("Root", {"F"}) +
                     "<Float Name=\"F\"><pIsAvailable>G</pIsAvailable><Value>1.5</Value></Float>\n"
                     "<IntSwissKnife Name=\"G\"><pVariable Name=\"X\">F</pVariable><Formula>X>1</Formula>"
                     "</IntSwissKnife>\n"),
         "the node 'F' refers back to itself through its references (F -> G -> F)"},
        {"Categories10000Deep", NestedCategories(10000), "the node 'Root' nests its categories deeper than 64 levels"},
        {"Values10000Deep", ValueChain(10000), "the node 'V0' nests its references deeper than 64 levels"},
    };
}

}  // namespace hostile

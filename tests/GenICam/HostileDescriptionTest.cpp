// Descriptions that would make a careless reader loop, overflow its stack or take quadratic time
// (HostileDescriptions.h): the GenApi facade refuses each before any node is evaluated, naming the
// node; the feature model logs the refusal and makes no record; large and shared structures that are
// no fault are read in time linear in their size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GenApi/GenApi.h"
#include "GenApi/ReferenceCheck.h"
#include "HWParameters.h"
#include "HostileDescriptions.h"
#include "ZeroPort.h"
#include "StandInDevice.h"

namespace
{

using acqtest::HarnessLog;
using GenApi::NodeMap;

using hostile::ZeroPort;

std::string Refusal(const std::string& xml)
{
    ZeroPort port;
    try
    {
        NodeMap map(&port, xml.data(), xml.size(), false);
        return std::string();
    }
    catch (const GenApi::GenericException& error)
    {
        return error.what();
    }
}

TEST(HostileDescriptions, TheFacadeRefusesEachNamingTheNode)
{
    for (const hostile::HOSTILE& description : hostile::Refused())
    {
        SCOPED_TRACE(description.name);
        EXPECT_EQ(Refusal(description.xml), description.refusal);
    }
}

// The bound lies between a chain of 64 references, which is read, and one of 65; links that are only
// invalidations may go both ways, and so may a selection and the references of what it selects.
TEST(HostileDescriptions, TheDepthBoundAndInvalidatorsAreNoFault)
{
    ASSERT_EQ(GenApi::MAX_REFERENCE_DEPTH, 64u);
    ZeroPort port;
    {
        const std::string xml = hostile::ValueChain(64);
        NodeMap map(&port, xml.data(), xml.size(), false);
        EXPECT_EQ(map.GetNode("V0")->GetIntValue(), 7);
    }
    EXPECT_EQ(Refusal(hostile::ValueChain(65)), "the node 'V0' nests its references deeper than 64 levels");
    EXPECT_EQ(Refusal(hostile::NestedCategories(64)), "");
    EXPECT_EQ(Refusal(hostile::NestedCategories(65)), "the node 'Root' nests its categories deeper than 64 levels");

    const std::string invalidators =
        hostile::Description(hostile::Category("Root", {"A", "B"}) +
                             hostile::Integer("A", "<pInvalidator>B</pInvalidator><Value>1</Value>") +
                             hostile::Integer("B", "<pInvalidator>A</pInvalidator><Value>2</Value>"));
    NodeMap map(&port, invalidators.data(), invalidators.size(), false);
    EXPECT_EQ(map.GetNode("B")->GetIntValue(), 2);

    // The ordinary selector: it selects Gain, whose value is read at an index that is the selector's.
    const std::string selector = hostile::Description(
        hostile::Category("Root", {"GainSelector", "Gain"}) +
        hostile::Integer("GainSelector", "<pSelected>Gain</pSelected><Value>1</Value>") +
        hostile::Integer("Gain", "<pValue>GainRaw</pValue>") +
        "<IntSwissKnife Name=\"GainRaw\"><pVariable Name=\"S\">GainSelector</pVariable><Formula>S*10</Formula>"
        "</IntSwissKnife>\n");
    NodeMap selected(&port, selector.data(), selector.size(), false);
    EXPECT_EQ(selected.GetNode("Gain")->GetIntValue(), 10);
}

TEST(HostileDescriptions, TwentyThousandFeaturesAreListedInOrder)
{
    ZeroPort port;
    const std::string xml = hostile::ManyFeatures(20000);
    NodeMap map(&port, xml.data(), xml.size(), false);
    const std::vector<GenApi::INode*> features = map.GetNode("Root")->GetFeatures();
    ASSERT_EQ(features.size(), 20000u);
    EXPECT_EQ(features.front()->GetName(), "F0");
    EXPECT_EQ(features[12345]->GetName(), "F12345");
    EXPECT_EQ(features.back()->GetIntValue(), 19999);
}

class HostileFeatureModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device.Open("category Root\nint Width value=64\n"));
        model = std::make_unique<HWParameters>(&device.gtl(), device.port, "Camera 9", &records, nullptr, nullptr);
    }
    bool Parse(std::string xml) { return model->ParseXML(xml.data(), static_cast<unsigned>(xml.size()), false); }

    gentltest::StandInDevice device;
    std::vector<DEVICE_PARAMETER_DESC> records;
    std::unique_ptr<HWParameters> model;
};

TEST_F(HostileFeatureModel, ARefusedDescriptionIsLoggedAndMakesNoRecord)
{
    for (const hostile::HOSTILE& description : hostile::Refused())
    {
        SCOPED_TRACE(description.name);
        HarnessLog::Clear();
        EXPECT_FALSE(Parse(description.xml));
        EXPECT_TRUE(HarnessLog::HasLine("Camera 9: Cannot parse XML (" + description.refusal + ")", LOG_LEVEL_ERROR))
            << HarnessLog::Dump();
        EXPECT_TRUE(records.empty());
    }
}

// A feature listed by two categories is walked once, under the first: forty levels of two categories
// that both list both categories of the next level would otherwise be walked 2^40 times.
TEST_F(HostileFeatureModel, CategoriesSharingTheirFeaturesAreWalkedOnce)
{
    std::string body = hostile::Category("Root", {"A0", "B0"});
    for (unsigned level = 0; level < 40; ++level)
    {
        const std::string next = std::to_string(level + 1);
        const std::vector<std::string> below =
            level + 1 < 40 ? std::vector<std::string>{"A" + next, "B" + next} : std::vector<std::string>{"Leaf"};
        body += hostile::Category("A" + std::to_string(level), below) +
                hostile::Category("B" + std::to_string(level), below);
    }
    ASSERT_TRUE(Parse(hostile::Description(body + hostile::Integer("Leaf", "<Value>5</Value>"))));
    ASSERT_EQ(records.size(), 1u + 80u + 1u);
    const DEVICE_PARAMETER_DESC& leaf = records[model->GetId(model->GetNode("Leaf"))];
    EXPECT_EQ(leaf.parent, model->GetId(model->GetNode("A39")));
    EXPECT_EQ(records[model->GetId(model->GetNode("A39"))].children.size(), 1u);
    EXPECT_TRUE(records[model->GetId(model->GetNode("B39"))].children.empty());
}

TEST_F(HostileFeatureModel, TwentyThousandFeaturesMakeTwentyThousandRecords)
{
    ASSERT_TRUE(Parse(hostile::ManyFeatures(20000)));
    ASSERT_EQ(records.size(), 20001u);
    EXPECT_EQ(records[0].children.size(), 20000u);
    EXPECT_STREQ(records[20000].name, "F19999");
    EXPECT_EQ(records[20000].value.AsInt64(), 19999);
}

}  // namespace

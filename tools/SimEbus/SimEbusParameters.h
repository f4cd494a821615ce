// The stand-in's PvGenParameterArray over a feature table (tools/SimCamera): every feature except the
// categories is a parameter, in table order; its category path joins the names of its categories from
// the root down with backslashes; implemented, available, readable and writable follow the access
// column (NI, NA, RO, WO, RW); integer representations, ranges and enumeration entries are the table's
// (NI entries cannot be fetched, NA entries are not available).
//
// Changes that a write makes (the written feature and what the table couples to it) are posted to the
// event queue for every sink registered on the changed parameters.
//
// Threads: any caller thread; the table has its own lock and m_sinkMutex guards the sinks. Changes are
// posted with m_sinkMutex held, and Detach (under the same lock) ends posting before Purge.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FeatureTable.h"
#include "PvGenParameter.h"
#include "SimEbusEvents.h"

struct PvGenParameterImpl
{
    PvGenArrayImpl* array = nullptr;
    size_t feature = 0;
    size_t position = 0;  // in the array (categories: unused)
};

struct PvGenEntryImpl
{
    PvGenArrayImpl* array = nullptr;
    size_t feature = 0;
    size_t entry = 0;
};

struct PvGenArrayImpl
{
    // Answers whether the named call fails now ("type:Width", ...); may be empty.
    using FaultCheck = std::function<bool(const std::string& call)>;
    // Runs after every accepted command execution; may be empty.
    using CommandHook = std::function<void(const std::string& command)>;

    PvGenArrayImpl(FeatureTable* table, std::shared_ptr<simebus::EventQueue> events, FaultCheck faults,
                   CommandHook executed, std::set<std::string> stuckCommands);

    // Posts the changed features of the table to their sinks (the table's change listener calls it).
    void PostChanges(const std::vector<size_t>& features);
    // Stops posting and drops what is queued; the array may then be deleted.
    void Detach();
    unsigned SinkCount();

    bool Fails(const std::string& call, size_t feature) const;
    FEATURE Snapshot(size_t feature) const { return table->Snapshot(feature); }

    FeatureTable* table;
    std::shared_ptr<simebus::EventQueue> events;
    FaultCheck faults;
    CommandHook executed;
    std::set<std::string> stuck;

    std::vector<std::unique_ptr<PvGenParameterImpl>> parameterImpls;
    std::vector<std::unique_ptr<PvGenParameter>> parameters;
    std::vector<std::string> paths;
    std::map<size_t, size_t> positionOfFeature;
    std::vector<std::unique_ptr<PvGenEntryImpl>> entryImpls;
    std::vector<std::vector<std::unique_ptr<PvGenEnumEntry>>> entries;  // per position
    std::map<std::string, std::unique_ptr<PvGenParameterImpl>> categoryImpls;
    std::map<std::string, std::unique_ptr<PvGenCategory>> categories;

    std::mutex sinkMutex;
    std::vector<std::vector<PvGenEventSink*>> sinks;  // per position
    bool attached = true;
};

// A new array object over `impl` (which it owns).
std::unique_ptr<PvGenParameterArray> MakeParameterArray(std::unique_ptr<PvGenArrayImpl> impl);

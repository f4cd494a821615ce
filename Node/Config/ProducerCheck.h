// ProducerCheck: whether libgrab_genicam would load a GenTL producer, judged where the producer's own
// code cannot stop the node. Loading a producer runs its initialisers, which may hang, crash or end
// the process; so a configuration push (and the configuration list, which marks the producers that
// are not installed) does not load one into the node but starts AcqProducerCheck beside the program,
// which loads and binds it exactly as the plugin's factory does (GenTLProducerLoad,
// Common/GenTLProducer.h) and answers on its descriptor 3, and gives it a time limit. The start's
// own loading is the plugin's, in the node, as before.
//
// The producers that one push names are checked side by side, within one time limit for all of them:
// however many hang, the push is answered well within its own time-out.
//
// Threads: any thread; no state of its own. The caller waits for the children (at most the time
// limit); a stop signal (Common/StopSignal.h) cuts the wait short. Each child runs in a process group
// of its own, so that what a producer starts there ends with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How long the producers of one check may take to load, together.
inline constexpr uint32_t PRODUCER_CHECK_TIME_LIMIT_MS = 10000;

// The helper program beside the node program.
inline constexpr const char PRODUCER_CHECK_PROGRAM[] = "AcqProducerCheck";

enum PRODUCER_CHECK : uint32_t
{
    PRODUCER_CHECK__LOADS = 0,
    // The loader's own verdict: the plugin's factory would fail on it (not found, no library, an
    // entry point missing).
    PRODUCER_CHECK__REFUSED = 1,
    // No verdict: the producer's load did not come back (it hung, or ended the check), or the check
    // could not run.
    PRODUCER_CHECK__FAILED = 2,
};

// Whether the plugin would load the producer that an entry names (`configured`, as in its CTI key,
// with the entry's DeviceOptions). Unless it loads, *failure says why in the loader's words, "Failed
// to load '<configured>' (<reason>)": the loader's reason, or what became of the check ("did not load
// within 10 s", "ended the check with signal 11", "ended the check with exit code 3", "the check
// cannot be started: ...", "the check was abandoned: SIGTERM received").
PRODUCER_CHECK ProducerCheck(const char* configured, uint32_t deviceOptions, std::string* failure);

struct PRODUCER_CHECK_REQUEST
{
    const char* configured;
    uint32_t deviceOptions;
};

// ProducerCheck for each producer, all at once within one time limit: the outcomes in the order
// given, each reason in (*failures)[i] as ProducerCheck says it.
std::vector<PRODUCER_CHECK> ProducerChecks(const std::vector<PRODUCER_CHECK_REQUEST>& producers,
                                           std::vector<std::string>* failures);

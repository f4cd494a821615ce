// Control of the test capture-processing plugin libcapproc_test.so, for tests that load it into the
// node: what ProcessFrame answers, how long kept frames stay, whether Start fails, and what the plugin
// saw (start records, answers, releases). Tests reach these functions through the loaded library
// (OS_LoadLibrary of the same path gives the same instance).
//
// ProcessFrame answers answers[i % answerCount] for its i-th call (all devices together); a kept frame
// (answer 2) is handed back by the plugin's release thread after a random delay of up to
// maxKeepMilliseconds, and every frame still kept is handed back inside Stop.
//
// Start checks the records by their fixed byte offsets (stride 2,352): device type 0 or 1, cameras
// before sensors, global IDs of one type rising by one, every text NUL-terminated; a record whose 68
// image-format bytes are all zero counts as a placeholder.
#pragma once

#include <cstdint>

#include "CaptureProcessor.h"

struct CAPPROC_TEST_SETTINGS
{
    int answers[16];
    uint32_t answerCount;          // 0: always 0 (record)
    uint32_t maxKeepMilliseconds;  // 0: kept frames are handed back at the next release pass (~1 ms)
    uint32_t seed;
    bool failStart;
};

struct CAPPROC_TEST_REPORT
{
    uint32_t starts;
    uint32_t stops;
    uint32_t recordCount;   // of the last Start
    uint32_t placeholders;  // records of the last Start without an image format
    bool recordsValid;
    char problem[256];        // the first problem found in the records
    uint64_t frames;          // ProcessFrame calls
    uint64_t answered[3];     // answers 0, 1, 2
    uint64_t releasedLater;   // kept frames handed back by the release thread
    uint64_t releasedAtStop;  // kept frames handed back inside Stop
    uint64_t heldNow;         // kept frames not yet handed back
};

typedef void (*CAPPROC_TEST_CONFIGURE_FN)(const CAPPROC_TEST_SETTINGS* settings);
typedef void (*CAPPROC_TEST_GET_REPORT_FN)(CAPPROC_TEST_REPORT* report);
// Copies up to `capacity` records of the last Start; returns how many it had.
typedef uint32_t (*CAPPROC_TEST_GET_START_RECORDS_FN)(CAPTURE_PROCESSOR_START_RECORD* records, uint32_t capacity);

// Matching of detected devices to the camera records of a capture-hardware entry: the record search
// (FindCameraConfig) and the MAC filter of GigE devices. Pure functions of the entry; no threads.
#pragma once

#include <cstdint>

#include "ConfigurationRecords.h"

// The two record-search variants of the plugins.
enum class CameraConfigMatch
{
    // libgrab_pleora, libgrab_kyfg: a single record, or the first of records that all name one make
    // (model, plugin and patterns), is taken without comparison; otherwise the first matching record,
    // records with an empty pattern field passed over.
    SingleRecordShortcut,
    // libgrab_genicam: the first matching record; else the last record with an empty pattern field.
    EmptyPatternFallback,
};

// Identification strings are compared on at most this many characters.
inline constexpr unsigned CAMERA_IDENTIFICATION_MAX = 63;

// True when one of the comma-separated substrings of `patterns`, lower-cased, occurs in the
// lower-cased identification (both taken on at most 63 characters). Empty substrings match nothing.
bool CameraPatternMatches(const char* patterns, const char* identification);

// The camera record for a device whose SDK identification (vendor name) is `identification`, or null.
CONFIGURATION__CAPTURE_DEVICE__CAMERA* FindCameraConfig(const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry,
                                                        const char* identification, CameraConfigMatch variant);

// MAC addresses are 48-bit values, the first transmitted byte most significant.
inline constexpr uint64_t MAC_ADDRESS_MASK = 0xFFFFFFFFFFFFull;

// Allow-list filter (libgrab_ueye, libgrab_pleora): the non-zero MACs of all the entry's records; an
// empty list lets every device pass.
bool MacAllowListPasses(const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry, uint64_t deviceMac);

// Single-record filter (libgrab_genicam): a record MAC of 0 means any device.
bool MacRecordPasses(const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, uint64_t deviceMac);

// "00:11:22:33:44:55" into a buffer of at least 18 bytes.
void FormatMacAddress(uint64_t mac, char* buffer, unsigned size);

// Suffix of the device line of a device refused by the MAC filter.
inline constexpr const char* MAC_SKIP_SUFFIX = " - Skipping (MAC)";

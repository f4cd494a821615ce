// Text helpers that every part of acqctl writes with: printf into a string, and times left.
//
// Threads: none; functions of their arguments only.
#pragma once

#include <string>

// printf into a string (lines of up to 1,023 characters).
std::string AcqCtlText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The storage side reports no data rate (nothing to record yet) as the largest float.
bool AcqCtlUnlimited(float seconds);

// Remaining recording time: "unlimited" for no data rate (the storage reports the largest float),
// else hours, minutes and seconds ("3 h 39 min", "12 min 5 s", "40 s").
std::string AcqCtlRemainingText(float seconds);

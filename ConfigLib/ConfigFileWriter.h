// Replaces a configuration file as a whole: the new content goes to a temporary file in the same
// directory, is flushed to the disk, and is renamed over the old file; the directory is flushed
// too. A crash or a failed write therefore leaves either the old file or the new one, never a
// part of either.
#pragma once

#include <cstddef>
#include <string>

class ConfigFileWriter
{
public:
    enum class Result
    {
        Done,
        OpenFailed,    // the temporary file could not be created
        WriteFailed,   // writing or flushing it failed; the target is unchanged
        RenameFailed,  // it could not replace the target; the target is unchanged
    };

    // On failure errno tells why and the temporary file is removed. A file that already exists
    // keeps its permission bits.
    static Result Replace(const std::string& target, const std::string& temporary, const void* data, size_t size);

    // The two halves of Replace, for changes that span several files: every file is written in full
    // (Prepare) before any replaces its predecessor (Commit). Prepare gives Done, OpenFailed or
    // WriteFailed; Commit Done or RenameFailed. A failed half removes the temporary file; Discard
    // removes one that is not to be committed.
    static Result Prepare(const std::string& target, const std::string& temporary, const void* data, size_t size);
    static Result Commit(const std::string& target, const std::string& temporary);
    static void Discard(const std::string& temporary);

    // Removes a file as durably as Replace replaces one (its directory flushed). Done also when there
    // was no file; else RenameFailed with errno telling why.
    static Result Remove(const std::string& target);
};

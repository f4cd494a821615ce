/*
 * Deletes what a failed write left on disk.
 */
#include "Node/Export/ExportWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogLib/Log.h"

void ExportWriter::RemovePartialFile(uint32_t deviceNumber, const char* path)
{
    // ENOENT stays silent: with no file there, nothing is left to remove.
    if (unlink(path) != 0 && errno != ENOENT)
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot remove the partial file %s (%s)", deviceNumber, path,
            std::strerror(errno));
}

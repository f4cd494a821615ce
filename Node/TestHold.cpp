/*
 * Parks the calling thread by checking for a file about every 100 ms until the file is gone or
 * StopSignalWait reports a stop.
 */
#include "Node/TestHold.h"

#include <sys/stat.h>

#include "Common/StopSignal.h"
#include "LogLib/Log.h"

namespace
{

constexpr uint32_t kHoldLookMs = 100;

}  // namespace

void HoldWhileFileExists(const char* hold, const char* what)
{
    struct stat status;
    if (!hold || !*hold || stat(hold, &status) != 0)
        return;
    Log(LOG_LEVEL_INFO, "%s held while %s exists", what, hold);
    while (stat(hold, &status) == 0 && !StopSignalWait(kHoldLookMs))
    {}
    Log(LOG_LEVEL_INFO, "%s no longer held", what);
}

/*
 * Answers each disk question by handing the path to the matching libstorio query and returning its
 * result unchanged; no state is kept between calls.
 */
#include "Node/Storage/StorageDiskProbe.h"

#include "storio/storio.h"

uint32_t StorioDiskProbe::GetSectorSize(const char* path)
{
    return strgGetSectorSize(path);
}

uint64_t StorioDiskProbe::GetTotalDiskSpace(const char* path)
{
    return strgGetTotalDiskSpace(path);
}

uint64_t StorioDiskProbe::GetFreeDiskSpace(const char* path)
{
    return strgGetFreeDiskSpace(path);
}

bool StorioDiskProbe::IsLocalDisk(const char* path)
{
    return strgIsLocalDisk(path);
}

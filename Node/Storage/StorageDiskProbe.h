// StorageDiskProbe: what Storage asks of a disk (direct-I/O sector size, total and free bytes, whether
// it is a local block device). The node uses the libstorio probe; tests put in their own to give
// disks the sizes a machine does not have (Storage::SetDiskProbe).
//
// Every query returns 0 (or false) on failure with the reason in the calling thread's last error
// (OS_GetLastError), and clears the last error on success, as libstorio does: a total of 0 with last
// error 0 is a real zero.
//
// Threads: a probe is called from the network thread (start-up, status) and the upload thread
// (progress); an implementation must allow concurrent calls.
#pragma once

#include <cstdint>

class StorageDiskProbe
{
public:
    virtual ~StorageDiskProbe() = default;
    virtual uint32_t GetSectorSize(const char* path) = 0;
    virtual uint64_t GetTotalDiskSpace(const char* path) = 0;
    virtual uint64_t GetFreeDiskSpace(const char* path) = 0;
    virtual bool IsLocalDisk(const char* path) = 0;
};

// The probe of the running node: libstorio's storage queries.
class StorioDiskProbe final : public StorageDiskProbe
{
public:
    uint32_t GetSectorSize(const char* path) override;
    uint64_t GetTotalDiskSpace(const char* path) override;
    uint64_t GetFreeDiskSpace(const char* path) override;
    bool IsLocalDisk(const char* path) override;
};

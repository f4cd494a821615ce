// AccessPort: the remote port of one opened GenTL device as the node map sees it. Register reads and
// writes go to the producer (GCReadPort / GCWritePort); the producer's result is handed back, so a
// failing access fails the feature access that caused it. A transfer the producer answers with fewer
// bytes than asked counts as GC_ERR_IO.
//
// Threads: none of its own; the node map serialises its calls (the producer is entered from whichever
// thread uses a feature).
#pragma once

#include <cstdint>

#include "GenApi/GenApi.h"
#include "GenTLApi.h"

class AccessPort : public GenApi::IPort
{
public:
    static constexpr unsigned OWNER_NAME_SIZE = 64;

    AccessPort(GTL_ENTRY_POINTS* entryPoints, PORT_HANDLE port, const char* ownerName);
    ~AccessPort() override = default;
    AccessPort(const AccessPort&) = delete;
    AccessPort& operator=(const AccessPort&) = delete;

    GenApi::EAccessMode GetAccessMode() const { return GenApi::RW; }
    int Read(void* buffer, int64_t address, int64_t length) override;
    int Write(const void* buffer, int64_t address, int64_t length) override;

    const char* OwnerName() const { return m_ownerName; }

protected:
    GTL_ENTRY_POINTS* m_entryPoints;
    PORT_HANDLE m_port;
    char m_ownerName[OWNER_NAME_SIZE] = {};
};

#pragma once

#include "platform/services.h"

#include <cstdint>
#include <string>

// The record store behind the service stand-in, shared by the manager side and the dispatcher
// (not part of the interface).
namespace Platform::Services::Detail {

// Names the service a process was started for by startService.
constexpr const char* kServiceMarker = "ZENTROVA_PLATFORM_SERVICE";

// The signal that carries controls other than STOP, with the control code as its value.
int controlSignalNumber();

struct Record {
    ServiceConfig config;
    std::string recordId;
    ServiceStatus status; // as last set; processId stays the last process after it stopped
    uint64_t processStart = 0; // start time of processId (see procfs.h)
    bool deletePending = false;
};

// The lower-case UTF-8 file key of a service name; empty when it cannot name a service.
std::string recordKey(const std::wstring& name);

// Holds the lock of the whole store for its lifetime.
class StoreLock {
public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

bool loadRecord(const std::string& key, Record* record);
uint32_t saveRecord(const std::string& key, const Record& record);
void removeRecord(const std::string& key);
void appendHistory(const std::string& key, const ServiceStatus& status);

// The status as callers see it: a process that ended without reporting STOPPED shows STOPPED
// with 1067; no process id while stopped.
ServiceStatus effectiveStatus(const Record& record);

} // namespace Platform::Services::Detail

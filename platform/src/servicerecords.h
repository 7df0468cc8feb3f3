#pragma once

#include "platform/services.h"

#include <cstdint>
#include <optional>
#include <string>

// The record store behind the service stand-in, shared by the manager side, the launcher and the
// dispatcher (not part of the interface).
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
// The key of a name, then the operation's fault for it: 123 for a name that cannot be a service's.
uint32_t keyForName(const char* operation, const std::wstring& name, std::string* key);
// "<services folder>/<key><suffix>".
std::string filePath(const std::string& key, const char* suffix);
// A service file's whole content, read without following a link at its name; empty when missing.
std::string readServiceFile(const std::string& key, const char* suffix);
std::string newRecordId();

// Holds the lock of the whole store for its lifetime. Only the store's owner (root) can open the
// lock, so no other user can hold it; a reader that cannot open it reads without it, as records are
// replaced whole. The wait is bounded: error() is 1055 when another process kept the lock (the
// holder is reported), 5 when the caller cannot open it.
class StoreLock {
public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool isLocked() const { return m_fd >= 0; }
    uint32_t error() const { return m_error; }

private:
    int m_fd = -1;
    uint32_t m_error = 0;
};

bool loadRecord(const std::string& key, Record* record);
uint32_t saveRecord(const std::string& key, const Record& record);
void removeRecord(const std::string& key);
void appendHistory(const std::string& key, const ServiceStatus& status);

// The status as callers see it: a process that ended without reporting STOPPED shows STOPPED
// with 1067; no process id while stopped.
ServiceStatus effectiveStatus(const Record& record);

// A deleted service goes once it has stopped; true when the record is gone for that reason.
bool removeIfDeletedAndStopped(const std::string& key, const Record& record);

// The record behind a handle, loaded under the store lock, which it holds for its lifetime. The
// operation's fault comes first (none for a null operation); error() is 6 for an invalid handle and
// 1060 when the record is gone or was replaced.
class HandleRecord {
public:
    HandleRecord(const char* operation, const ServiceHandle& handle);
    uint32_t error() const { return m_error; }

    Record record;
    std::string key;

private:
    std::optional<StoreLock> m_lock;
    uint32_t m_error = 0;
};

} // namespace Platform::Services::Detail

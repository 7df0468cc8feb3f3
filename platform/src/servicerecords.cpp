/*
 * Keeps each service as a text record in a shared directory and gives other service code a locked
 * view of it. Records are name=value lines, loaded and saved through the same field tables, while
 * reported statuses are also appended to a history file of JSON lines. Work on a handle goes
 * through HandleRecord, which takes the store lock, loads the record, checks that the handle still
 * matches and keeps the lock for its own lifetime. The stored process id and start time reveal a
 * service that died without reporting.
 */
#include "servicerecords.h"

#include "fdio.h"
#include "filelocks.h"
#include "jsonlines.h"
#include "procfs.h"
#include "statefiles.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <unistd.h>

namespace Platform::Services {
namespace {

// Every holder keeps the lock for a few file operations; one that keeps it this long is stuck.
constexpr unsigned kStoreLockWaitMs = 10000;

std::string servicesDirectory()
{
    return toUtf8(machineStateDirectory()) + "/services";
}

// A raw newline would end the value early and turn the rest into another record line. Backslashes
// are doubled so that C:\new comes back as written, without its \n being read as a newline.
std::string escapeValue(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return escaped;
}

std::string unescapeValue(const std::string& value)
{
    std::string plain;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            // The character after a backslash is consumed together with it, so a doubled backslash
            // followed by n yields one backslash and the letter n. A single backslash at the very
            // end is kept.
            const char next = value[++i];
            plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            plain += value[i];
        }
    }
    return plain;
}

// Text that does not start with a number gives 0.
uint32_t toNumber(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The stored names of the record's members, in the record's order. A history line stores the
// status members under the same names.
struct TextField {
    const char* name;
    std::wstring ServiceConfig::*member;
};
// Loading and saving both loop over this table, so a new text member needs just a row here.
// Changing a stored name makes existing records lose that value on load.
constexpr TextField kConfigTexts[] = {
    { "name", &ServiceConfig::name },
    { "display_name", &ServiceConfig::displayName },
    { "command_line", &ServiceConfig::commandLine },
    { "account", &ServiceConfig::account },
};

struct StatusField {
    const char* name;
    uint32_t ServiceStatus::*member;
};
// The history reader uses these names too, but appendHistory spells them out in its format string,
// so a new row needs a matching entry there.
constexpr StatusField kStatusFields[] = {
    { "state", &ServiceStatus::currentState },
    { "controls_accepted", &ServiceStatus::controlsAccepted },
    { "exit_code", &ServiceStatus::win32ExitCode },
    { "specific_exit_code", &ServiceStatus::serviceSpecificExitCode },
    { "checkpoint", &ServiceStatus::checkPoint },
    { "wait_hint", &ServiceStatus::waitHint },
    { "pid", &ServiceStatus::processId },
};

void assignRecordValue(const std::string& name, const std::string& value, Detail::Record* record)
{
    for (const TextField& field : kConfigTexts) {
        if (name == field.name) {
            record->config.*field.member = fromUtf8(value);
            return;
        }
    }
    for (const StatusField& field : kStatusFields) {
        if (name == field.name) {
            record->status.*field.member = toNumber(value);
            return;
        }
    }
    // One stored value fills both copies. saveRecord writes the config's copy, so a different type
    // in a reported status does not survive in the record. Names that match nothing are ignored.
    if (name == "service_type")
        record->config.serviceType = record->status.serviceType = toNumber(value);
    else if (name == "start_type")
        record->config.startType = toNumber(value);
    else if (name == "record_id")
        record->recordId = value;
    else if (name == "pid_start")
        record->processStart = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "delete_pending")
        record->deletePending = value == "1";
}

} // namespace

namespace Detail {

// The key becomes a file name, so separators, control characters and the two dot names are refused
// with an empty result. Lowercasing makes names that differ only in case share a record: "Spooler"
// and "SPOOLER" both give "spooler".
std::string recordKey(const std::wstring& name)
{
    if (name.empty() || name.size() > 256 || name == L"." || name == L"..")
        return {};
    for (const wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c < 0x20)
            return {};
    }
    return toUtf8(toLower(name));
}

// The key is filled in even when an injected fault is returned; it is empty only together with
// InvalidName.
uint32_t keyForName(const char* operation, const std::wstring& name, std::string* key)
{
    *key = recordKey(name);
    if (key->empty())
        return Error::InvalidName;
    return Faults::take(operation, name);
}

std::string filePath(const std::string& key, const char* suffix)
{
    return servicesDirectory() + "/" + key + suffix;
}

std::string readServiceFile(const std::string& key, const char* suffix)
{
    std::string content;
    StateFiles::readFile(filePath(key, suffix), &content);
    return content;
}

std::string newRecordId()
{
    std::random_device device;
    // Four 32-bit words of eight hex digits each make 32 characters, plus the terminator.
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", device(), device(), device(), device());
    return text;
}

StoreLock::StoreLock()
{
    // The lock file lives in this directory, so the directory has to exist first.
    if (!makeDirectories(fromUtf8(servicesDirectory()))) {
        m_error = Error::AccessDenied;
        return;
    }
    const uint32_t code = FileLocks::acquirePrivateLock(servicesDirectory() + "/.lock", kStoreLockWaitMs, &m_fd);
    // A timed-out wait gets a code of its own, which setServiceStatus and HandleRecord test for in
    // order to give up.
    m_error = code == Error::Timeout ? Error::ServiceDatabaseLocked : code;
}

StoreLock::~StoreLock()
{
    // Unlocking explicitly frees the lock even if a forked child still holds a copy of the
    // descriptor; closing alone would not.
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool loadRecord(const std::string& key, Record* record)
{
    std::map<std::string, std::string> values;
    if (!StateFiles::readRecord(filePath(key, ".record"), &values))
        return false;
    *record = Record();
    for (const auto& [name, value] : values)
        assignRecordValue(name, unescapeValue(value), record);
    // A record without an id counts as missing, because handles are matched by that id. By this
    // point the caller's record has already been overwritten.
    return !record->recordId.empty();
}

// Writes every field, not just the changed ones. Load, change and save therefore belong under one
// StoreLock, or a change made by another process in between is lost.
uint32_t saveRecord(const std::string& key, const Record& record)
{
    std::string content;
    auto add = [&content](const char* name, const std::string& value) {
        content += std::string(name) + "=" + escapeValue(value) + "\n";
    };
    for (const TextField& field : kConfigTexts)
        add(field.name, toUtf8(record.config.*field.member));
    add("service_type", std::to_string(record.config.serviceType));
    add("start_type", std::to_string(record.config.startType));
    add("record_id", record.recordId);
    for (const StatusField& field : kStatusFields)
        add(field.name, std::to_string(record.status.*field.member));
    add("pid_start", std::to_string(record.processStart));
    add("delete_pending", record.deletePending ? "1" : "0");
    return StateFiles::replaceFile(filePath(key, ".record"), content);
}

void removeRecord(const std::string& key)
{
    ::unlink(filePath(key, ".record").c_str());
}

void appendHistory(const std::string& key, const ServiceStatus& status)
{
    // The fixed text takes 128 characters, the eight 32-bit numbers up to 10 digits each and the
    // time up to 20, so a line needs at most 228 bytes and is not cut short.
    char line[320];
    const long long time
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    const int length = std::snprintf(line, sizeof line,
        "{\"checkpoint\":%u,\"controls_accepted\":%u,\"exit_code\":%u,\"pid\":%u,"
        "\"service_type\":%u,\"specific_exit_code\":%u,\"state\":%u,\"time_ms\":%lld,"
        "\"wait_hint\":%u}\n",
        status.checkPoint, status.controlsAccepted, status.win32ExitCode, status.processId, status.serviceType,
        status.serviceSpecificExitCode, status.currentState, time, status.waitHint);
    const int fd
        = ::open(filePath(key, ".history").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    // History is best effort: setServiceStatus has already saved the record by now, so a file that
    // cannot be opened does not fail the report.
    if (fd < 0)
        return;
    FdIo::writeAll(fd, line, static_cast<size_t>(length));
    ::close(fd);
}

// A crashed service leaves its last state, such as running, in the record. It is reported here as
// stopped with ProcessAborted, but only in the returned copy; the stored record keeps the old
// state.
ServiceStatus effectiveStatus(const Record& record)
{
    ServiceStatus status = record.status;
    if (status.currentState != State::Stopped) {
        // The start time is compared as well, since the process id may have passed to an unrelated
        // process.
        if (!Procfs::isSameLiveProcess(status.processId, record.processStart)) {
            status.currentState = State::Stopped;
            status.win32ExitCode = Error::ProcessAborted;
            status.serviceSpecificExitCode = 0;
            status.controlsAccepted = 0;
            status.checkPoint = 0;
            status.waitHint = 0;
        }
    }
    if (status.currentState == State::Stopped)
        status.processId = 0;
    return status;
}

// Covers a service marked for deletion whose process died without the final report on which
// setServiceStatus would have removed the record. Call it with the store lock held, as
// queryServiceStatus does.
bool removeIfDeletedAndStopped(const std::string& key, const Record& record)
{
    if (!record.deletePending || effectiveStatus(record).currentState != State::Stopped)
        return false;
    removeRecord(key);
    return true;
}

HandleRecord::HandleRecord(const char* operation, const ServiceHandle& handle)
{
    // A null operation skips the fault check. A fault returns before the lock is taken and leaves
    // key and record unset.
    if (operation && (m_error = Faults::take(operation, handle.name)) != Error::Success)
        return;
    m_lock.emplace();
    // Only a timed-out wait stops the caller; one that cannot open the lock cannot write the store either.
    if (m_lock->error() == Error::ServiceDatabaseLocked) {
        m_error = Error::ServiceDatabaseLocked;
        return;
    }
    key = recordKey(handle.name);
    // A bad name or handle gives InvalidHandle, a missing or replaced record ServiceDoesNotExist.
    // A service created again under the same name has a new record id, so old handles stop
    // matching.
    if (key.empty() || !handle.isValid())
        m_error = Error::InvalidHandle;
    else if (!loadRecord(key, &record) || record.recordId != handle.recordId)
        m_error = Error::ServiceDoesNotExist;
}

} // namespace Detail

std::vector<ServiceStatus> readServiceStatusHistory(const std::wstring& name)
{
    std::vector<ServiceStatus> history;
    const std::string key = Detail::recordKey(name);
    if (key.empty())
        return history;
    // Lines are appended as statuses are reported, so the result runs from oldest to newest.
    for (const std::string& line : FdIo::splitLines(Detail::readServiceFile(key, ".history"))) {
        ServiceStatus status;
        status.serviceType = JsonLines::numberValue(line, "service_type");
        for (const StatusField& field : kStatusFields)
            status.*field.member = JsonLines::numberValue(line, field.name);
        history.push_back(status);
    }
    return history;
}

// An invalid name gives an empty path; otherwise the path is built without checking that the file
// exists.
std::wstring serviceFilePath(const std::wstring& name, const std::wstring& suffix)
{
    const std::string key = Detail::recordKey(name);
    return key.empty() ? std::wstring() : fromUtf8(Detail::filePath(key, "")) + suffix;
}

} // namespace Platform::Services

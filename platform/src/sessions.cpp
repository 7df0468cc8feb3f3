/*
 * Keeps sessions on disk and tells which user and which process belong to one. writeSession makes
 * the session's folder and then a small record beside it; readSession goes by that record, while
 * sessionUserId goes by the owner of the folder. Both lie under the state root if one is set,
 * otherwise under the machine's state directory.
 */
#include "platform/sessions.h"

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "statefiles.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

// Beside the session's folder, not in it: the folder belongs to the session's user, while what root
// trusts about the session (its user, its state) is written by root alone.
std::string recordPath(uint32_t sessionId)
{
    // With state root /r, session 3 has its record at /r/sessions/3.session and its folder at
    // /r/sessions/3.
    return toUtf8(sessionsDirectory()) + "/" + std::to_string(sessionId) + ".session";
}

constexpr size_t kMaxSessionRecordBytes = 4096;

} // namespace

std::wstring sessionsDirectory()
{
    const std::wstring root = stateRoot();
    return (root.empty() ? machineStateDirectory() : root) + L"/sessions";
}

std::wstring sessionDirectory(uint32_t sessionId)
{
    return sessionsDirectory() + L"/" + std::to_wstring(sessionId);
}

uint32_t writeSession(const SessionInfo& session)
{
    // The folder comes first because making it also makes the sessions directory the record is
    // written to.
    if (!makeDirectories(sessionDirectory(session.sessionId)))
        return errorFromErrno(errno);
    const std::map<std::string, std::string> record = {
        { "state", std::to_string(static_cast<uint32_t>(session.state)) },
        { "user", toUtf8(session.userName) },
        { "station", toUtf8(session.stationName) },
    };
    return StateFiles::writeRecord(recordPath(session.sessionId), record);
}

uint32_t readSession(uint32_t sessionId, SessionInfo* session)
{
    std::map<std::string, std::string> record;
    if (!StateFiles::readRecord(recordPath(sessionId), &record, kMaxSessionRecordBytes))
        return Error::FileNotFound;
    session->sessionId = sessionId;
    // A key missing from the record reads as an empty string, which gives state 0 or an empty name
    // instead of an error.
    session->state = static_cast<SessionState>(std::strtoul(record["state"].c_str(), nullptr, 10));
    session->userName = fromUtf8(record["user"]);
    session->stationName = fromUtf8(record["station"]);
    return Error::Success;
}

uint32_t removeSession(uint32_t sessionId)
{
    // Only the record goes; the session's folder stays.
    const std::string path = recordPath(sessionId);
    if (::unlink(path.c_str()) != 0)
        return errorFromErrno(errno);
    return Error::Success;
}

uint32_t sessionUserId(uint32_t sessionId, uint32_t* userId)
{
    *userId = UINT32_MAX;
    struct stat info { };
    // lstat does not follow a link, so one in the folder's place counts as not found instead of
    // giving its target's owner. On failure *userId stays at UINT32_MAX, as 0 would mean root.
    if (::lstat(toUtf8(sessionDirectory(sessionId)).c_str(), &info) != 0)
        return errno == ENOENT ? Error::FileNotFound : errorFromErrno(errno);
    if (!S_ISDIR(info.st_mode))
        return Error::FileNotFound;
    *userId = info.st_uid;
    return Error::Success;
}

uint32_t processSessionId(uint32_t processId, uint32_t* sessionId)
{
    *sessionId = 0;
    // The own environment may have changed since start; what the process was told counts.
    if (processId == currentProcessId()) {
        *sessionId = currentSessionId();
        return Error::Success;
    }
    ProcessHandle handle;
    if (const uint32_t code = ProcessHandle::open(processId, &handle))
        return code;
    return handle.sessionId(sessionId);
}

} // namespace Platform

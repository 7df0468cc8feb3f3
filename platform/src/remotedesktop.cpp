/*
 * Finds login sessions through record files on disk and leaves messages for them in a JSON Lines
 * file per session. The console lookup and the enumeration both take the ids found by scanning the
 * sessions directory and then read each record again, so a session that vanishes in between is
 * skipped. Sending a message only appends a line to the session's file, and the reader parses the
 * same fields back.
 */
#include "platform/remotedesktop.h"

#include "jsonlines.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace Platform {
namespace {

// The ids of the table's session records ("<id>.session").
std::vector<uint32_t> recordedSessionIds()
{
    static const std::string kSuffix = ".session";
    std::vector<uint32_t> ids;
    DIR* folder = ::opendir(toUtf8(sessionsDirectory()).c_str());
    if (!folder)
        return ids;
    while (const dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        // The size test demands at least one character before the suffix, so a file named just
        // ".session" is skipped.
        if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        name.resize(name.size() - kSuffix.size());
        // Ten digits hold any 32-bit value, the largest being 4294967295. Bigger ten-digit numbers
        // fall to the comparison with NoSession below, before the narrowing cast.
        if (name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long id = std::strtoul(name.c_str(), nullptr, 10);
        SessionInfo session;
        if (id < NoSession && readSession(static_cast<uint32_t>(id), &session) == Error::Success)
            ids.push_back(static_cast<uint32_t>(id));
    }
    ::closedir(folder);
    // readdir promises no order. enumerateSessions needs the lowest id first, because it looks for
    // session 0 only at the front.
    std::sort(ids.begin(), ids.end());
    return ids;
}

SessionInfo servicesSession()
{
    SessionInfo session;
    session.sessionId = 0;
    session.state = SessionState::Disconnected;
    session.stationName = L"Services";
    return session;
}

} // namespace

uint32_t activeConsoleSessionId()
{
    for (const uint32_t id : recordedSessionIds()) {
        SessionInfo session;
        if (readSession(id, &session) == Error::Success && equalsIgnoreCase(session.stationName, L"Console"))
            return id;
    }
    return NoSession;
}

uint32_t enumerateSessions(std::vector<SessionInfo>* sessions)
{
    sessions->clear();
    if (const uint32_t fault = Faults::take("session.enumerate", L""))
        return fault;
    for (const uint32_t id : recordedSessionIds()) {
        SessionInfo session;
        if (readSession(id, &session) == Error::Success)
            sessions->push_back(session);
    }
    // A successful call reports session 0 even when it has no record: recorded ids 1 and 2 come
    // out as 0, 1, 2.
    if (sessions->empty() || sessions->front().sessionId != 0)
        sessions->insert(sessions->begin(), servicesSession());
    return Error::Success;
}

uint32_t sendSessionMessage(uint32_t sessionId, const SessionMessage& message, uint32_t* response)
{
    // Cleared first so that the error returns below do not leave a stale answer behind.
    if (response)
        *response = 0;
    SessionInfo session;
    // Session 0 is exempt because enumerateSessions lists it with or without a record.
    if (sessionId != 0 && readSession(sessionId, &session) != Error::Success)
        return Error::FileNotFound;
    if (const uint32_t fault = Faults::take("session.sendMessage", std::to_wstring(sessionId)))
        return fault;
    // The keys must stay the same as those readSessionMessages looks up, and the newline ends the
    // record.
    const std::string line = "{\"process\":" + std::to_string(::getpid())
        + ",\"style\":" + std::to_string(message.style) + ",\"text\":" + JsonLines::quote(message.text)
        + ",\"timeout\":" + std::to_string(message.timeoutSeconds) + ",\"title\":" + JsonLines::quote(message.title)
        + ",\"wait\":" + (message.wait ? "true" : "false") + "}\n";
    if (!JsonLines::appendLine(sessionMessageFilePath(sessionId), line))
        return Error::AccessDenied;
    // Nobody answers the message, so a waiting caller gets the timeout result at once, without
    // spending timeoutSeconds.
    if (response)
        *response = message.wait ? MessageBoxResponse::Timeout : MessageBoxResponse::Async;
    return Error::Success;
}

std::wstring sessionMessageFilePath(uint32_t sessionId)
{
    return sessionDirectory(sessionId) + L"/messages.jsonl";
}

std::vector<SessionMessageRecord> readSessionMessages(uint32_t sessionId)
{
    std::vector<SessionMessageRecord> records;
    for (const std::string& line : JsonLines::readLines(sessionMessageFilePath(sessionId))) {
        SessionMessageRecord record;
        record.processId = JsonLines::numberValue(line, "process");
        record.message.title = JsonLines::stringValue(line, "title");
        record.message.text = JsonLines::stringValue(line, "text");
        record.message.style = JsonLines::numberValue(line, "style");
        record.message.timeoutSeconds = JsonLines::numberValue(line, "timeout");
        record.message.wait = JsonLines::boolValue(line, "wait");
        records.push_back(record);
    }
    return records;
}

} // namespace Platform

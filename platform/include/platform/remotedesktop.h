#pragma once

#include "platform/sessions.h"

#include <cstdint>
#include <string>
#include <vector>

// Remote Desktop Services over the session table (sessions.h): the console session, the list
// of sessions and the session message box. The machine has no one to click a box, so a box is
// recorded as one JSON line in the session's message file, "<session folder>/messages.jsonl":
// {"process":PID,"style":..,"text":"..","timeout":..,"title":"..","wait":false}.
namespace Platform {

// The value that stands for no session.
constexpr uint32_t NoSession = 0xFFFFFFFF;

// WTSGetActiveConsoleSessionId: the session attached to the physical console (the lowest one
// whose station is "Console"); NoSession while there is none.
uint32_t activeConsoleSessionId();

// WTSEnumerateSessions: every session of the table in ascending order. Session 0 (station
// "Services", disconnected) is always there, as on Windows. Fault table: "session.enumerate"
// (target empty).
uint32_t enumerateSessions(std::vector<SessionInfo>* sessions);

namespace MessageBoxStyle {
constexpr uint32_t Ok = 0x0;
constexpr uint32_t IconInformation = 0x40;
} // namespace MessageBoxStyle

// Answers of a session message box.
namespace MessageBoxResponse {
constexpr uint32_t Timeout = 32000; // IDTIMEOUT
constexpr uint32_t Async = 32001; // IDASYNC: not waited for
} // namespace MessageBoxResponse

struct SessionMessage {
    std::wstring title;
    std::wstring text;
    uint32_t style = MessageBoxStyle::Ok;
    uint32_t timeoutSeconds = 0; // 0: until answered
    bool wait = false; // wait for the answer
};

// WTSSendMessage: shows the box in the session. The response is Async when not waiting; when
// waiting nobody answers, so it is Timeout at once. 2 when the session does not exist. Fault
// table: "session.sendMessage", target the decimal session id.
uint32_t sendSessionMessage(uint32_t sessionId, const SessionMessage& message, uint32_t* response = nullptr);

// For tests and the demo: the session's message file and the boxes recorded in it, oldest first.
std::wstring sessionMessageFilePath(uint32_t sessionId);

struct SessionMessageRecord {
    uint32_t processId = 0;
    SessionMessage message;
};
std::vector<SessionMessageRecord> readSessionMessages(uint32_t sessionId);

} // namespace Platform

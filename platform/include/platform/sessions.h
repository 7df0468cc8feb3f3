#pragma once

#include <cstdint>
#include <string>

// Windows sessions. A process's session is inherited from its parent through
// ZENTROVA_PLATFORM_SESSION (none means session 0); the current process's own is
// Platform::currentSessionId() (platform.h). The session table lives under the state root: one
// record per session ("<state root>/sessions/<id>.session"), written by root alone, and one
// folder per session ("<state root>/sessions/<id>"), which belongs to the session's user and holds
// the session's window table and the files its message boxes, dialogs and tray write. Whatever a
// root program reads or appends in that folder goes through the bounded, non-blocking calls.
namespace Platform {

// WTS_CONNECTSTATE_CLASS, in its order.
enum class SessionState : uint32_t {
    Active = 0,
    Connected,
    ConnectQuery,
    Shadow,
    Disconnected,
    Idle,
    Listen,
    Reset,
    Down,
    Init,
};

struct SessionInfo {
    uint32_t sessionId = 0;
    SessionState state = SessionState::Active;
    std::wstring userName;
    std::wstring stationName; // "Console", "RDP-Tcp#0", "Services", ...
};

// "<state root>/sessions" (under the machine state without a state root).
std::wstring sessionsDirectory();
// A session's folder in the table; it need not exist yet.
std::wstring sessionDirectory(uint32_t sessionId);

// Records a session (tests and the demo create the sessions of their machine).
uint32_t writeSession(const SessionInfo& session);
// 2 when the table has no such session.
uint32_t readSession(uint32_t sessionId, SessionInfo* session);
uint32_t removeSession(uint32_t sessionId);

// The user a session belongs to: the owner of its folder, which logon gives to the session's user
// (root's while root made it and gave it to nobody). 2 when the session has no folder.
uint32_t sessionUserId(uint32_t sessionId, uint32_t* userId);

// ProcessIdToSessionId: the session of another process, from its environment; 87 when no such
// process runs, 5 when its environment cannot be read.
uint32_t processSessionId(uint32_t processId, uint32_t* sessionId);

} // namespace Platform

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The notification area (Shell_NotifyIcon) stand-in. Every accepted call appends one JSON line
// to the tray file of the caller's Windows session, "<session folder>/tray.jsonl", which is what
// a test or the demo reads: {"fields":..,"flags":..,"icon_id":..,"operation":"add|modify|delete|setversion",
// "process":PID,"text":"..","tip":"..","title":"..","version":..}. The shell keeps the icons of
// a process by icon identifier: adding one twice or changing one never added is refused, as on
// Windows. A call whose line cannot be written was seen by nobody and is refused. Fault table:
// "tray.add" and "tray.modify" make the shell refuse (the target is the tip text), for example
// while no shell runs.
namespace Platform::Tray {

enum class Operation {
    Add,
    Modify,
    Delete,
    SetVersion,
};

// NOTIFYICONDATA flags (which fields are meant) and balloon flags.
namespace Field {
constexpr uint32_t Message = 0x1;
constexpr uint32_t Icon = 0x2;
constexpr uint32_t Tip = 0x4;
constexpr uint32_t Info = 0x10;
} // namespace Field

namespace Balloon {
constexpr uint32_t Info = 0x1;
constexpr uint32_t NoSound = 0x10;
constexpr uint32_t RespectQuietTime = 0x80;
} // namespace Balloon

constexpr uint32_t Version4 = 4;

struct IconData {
    uint32_t iconId = 0;
    uint32_t fields = 0;
    uint32_t callbackMessage = 0;
    std::wstring tip;
    std::wstring title; // balloon title
    std::wstring text; // balloon text
    uint32_t balloonFlags = 0;
    uint32_t version = 0; // for SetVersion
};

// Shell_NotifyIcon: true when the shell accepted the call.
bool notifyIcon(Operation operation, const IconData& data);

// The tray file of a session.
std::wstring trayFilePath(uint32_t sessionId);

// One recorded call, as read back from a tray file.
struct TrayRecord {
    uint32_t processId = 0;
    std::wstring operation;
    uint32_t iconId = 0;
    std::wstring tip;
    std::wstring title;
    std::wstring text;
    uint32_t fields = 0;
    uint32_t flags = 0; // balloon flags
    uint32_t version = 0;
};

// For tests and the demo: the recorded calls of a session, oldest first.
std::vector<TrayRecord> readTrayRecords(uint32_t sessionId);

} // namespace Platform::Tray

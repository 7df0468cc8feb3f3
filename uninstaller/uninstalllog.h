#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Uninstaller {

// A UTC calendar time as GetSystemTime gives it.
struct SystemTime {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Empty means the system clock.
using SystemTimeSource = std::function<SystemTime()>;

SystemTime CurrentSystemTime();

// The text with every control character (and Unicode line separator) written as an escape, so that no value
// can split a log line or forge one: "\r", "\n", "\t", else "\xHH" or "\uHHHH".
std::wstring EscapeLogText(const std::wstring& text);

// "[YYYY-MM-DD hh:mm:ss] " + the escaped message + CR LF.
std::wstring FormatUninstallLogLine(const std::wstring& message, const SystemTime& utc);

// The log file "ZentrovaUninstall.log" in the user's temporary folder, or empty when that is unknown.
std::wstring UninstallLogPath();

// Appends one line to the log and sends it to the debugger output; never fails visibly.
void LogUninstallEvent(const std::wstring& message, const SystemTimeSource& clock = {});

// Prints "uninstall: " and the sentence as one line on standard error (Platform::singleLine), with where the
// uninstall log is when withLog: what a person at the terminal learns of a refusal.
void PrintRefusal(const std::wstring& sentence, bool withLog);

// The system's message for a Windows error (or "Windows error") followed by " (0x%08lX)".
std::wstring DescribeWin32Error(uint32_t code);

} // namespace Uninstaller

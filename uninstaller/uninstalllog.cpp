/*
 * Turns uninstall events into timestamped lines for the debug output and a log in the temp folder,
 * prints refusals to stderr and puts Windows error codes into words. LogUninstallEvent takes a
 * clock reading, has the message escaped so that one event stays one line, and appends it as
 * UTF-8. Logging is best effort: callers get no result, so a failed write can't stop an uninstall.
 */
#include "uninstalllog.h"

#include "pathprimitives.h"

#include <platform/debugoutput.h>
#include <platform/errors.h>
#include <platform/logfile.h>
#include <platform/text.h>

#include <cstdio>
#include <ctime>
#include <cwctype>

namespace Uninstaller {

SystemTime CurrentSystemTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    // The tm fields count years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return SystemTime { static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
        static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
        static_cast<unsigned>(utc.tm_sec) };
}

std::wstring EscapeLogText(const std::wstring& text)
{
    std::wstring escaped;
    escaped.reserve(text.size());
    for (const wchar_t c : text) {
        // wchar_t can be signed, and a negative value would pass the test for codes below 0x20;
        // unsigned, it is large instead.
        const auto unit = static_cast<uint32_t>(c);
        if (c == L'\r')
            escaped += L"\\r";
        else if (c == L'\n')
            escaped += L"\\n";
        else if (c == L'\t')
            escaped += L"\\t";
        else if (unit < 0x20 || unit == 0x7F || (unit >= 0x80 && unit < 0xA0) || unit == 0x2028 || unit == 0x2029) {
            wchar_t code[16] = {};
            std::swprintf(code, sizeof code / sizeof code[0], unit < 0x100 ? L"\\x%02X" : L"\\u%04X", unit);
            escaped += code;
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::wstring FormatUninstallLogLine(const std::wstring& message, const SystemTime& utc)
{
    wchar_t prefix[64] = {};
    std::swprintf(prefix, sizeof prefix / sizeof prefix[0], L"[%04u-%02u-%02u %02u:%02u:%02u] ", utc.year, utc.month,
        utc.day, utc.hour, utc.minute, utc.second);
    // The fixed texts hold no control character, so escaping the whole message escapes every inserted value.
    return prefix + EscapeLogText(message) + L"\r\n";
}

std::wstring UninstallLogPath()
{
    const std::wstring temp = GetTempRoot();
    return temp.empty() ? std::wstring() : JoinPath(temp, L"ZentrovaUninstall.log");
}

void LogUninstallEvent(const std::wstring& message, const SystemTimeSource& clock)
{
    const std::wstring line = FormatUninstallLogLine(message, clock ? clock() : CurrentSystemTime());
    Platform::outputDebugString(line);
    const std::wstring path = UninstallLogPath();
    // Without a temp folder there is no log file, but the debug output has had the line by now.
    if (path.empty())
        return;
    const std::string bytes = WideToUtf8(line);
    // Never through a link or into a FIFO planted at the log's path.
    if (!bytes.empty())
        Platform::appendToFileNoFollow(path, bytes);
}

void PrintRefusal(const std::wstring& sentence, bool withLog)
{
    // Texts written for a message box can hold line breaks, while this output is one line.
    std::wstring line = L"uninstall: " + Platform::singleLine(sentence);
    if (const std::wstring log = UninstallLogPath(); withLog && !log.empty())
        line += L" (the uninstall log is " + Platform::singleLine(log) + L")";
    std::fprintf(stderr, "%s\n", WideToUtf8(line).c_str());
    std::fflush(stderr);
}

std::wstring DescribeWin32Error(uint32_t code)
{
    std::wstring text = Platform::systemMessage(code);
    if (text.empty())
        text = L"Windows error";
    // System messages usually end in a line break, which would part the text from the code
    // appended below.
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back())))
        text.pop_back();
    wchar_t suffix[32] = {};
    // Code 5 ends in (0x00000005), so the number is there even when the system has no text for it.
    std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L" (0x%08lX)", static_cast<unsigned long>(code));
    return text + suffix;
}

} // namespace Uninstaller

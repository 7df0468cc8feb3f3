#include "uninstalllog.h"

#include "pathprimitives.h"

#include <platform/debugoutput.h>
#include <platform/errors.h>
#include <platform/filecontent.h>

#include <cstdio>
#include <ctime>
#include <cwctype>

namespace Uninstaller {

SystemTime CurrentSystemTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    return SystemTime { static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
        static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
        static_cast<unsigned>(utc.tm_sec) };
}

std::wstring FormatUninstallLogLine(const std::wstring& message, const SystemTime& utc)
{
    wchar_t prefix[64] = {};
    std::swprintf(prefix, sizeof prefix / sizeof prefix[0], L"[%04u-%02u-%02u %02u:%02u:%02u] ", utc.year, utc.month,
        utc.day, utc.hour, utc.minute, utc.second);
    return prefix + message + L"\r\n";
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
    if (path.empty())
        return;
    const std::string bytes = WideToUtf8(line);
    if (!bytes.empty())
        Platform::appendFileContent(path, bytes);
}

std::wstring DescribeWin32Error(uint32_t code)
{
    std::wstring text = Platform::systemMessage(code);
    if (text.empty())
        text = L"Windows error";
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back())))
        text.pop_back();
    wchar_t suffix[32] = {};
    std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L" (0x%08lX)", static_cast<unsigned long>(code));
    return text + suffix;
}

} // namespace Uninstaller

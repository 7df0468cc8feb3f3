#include "cleanupbatch.h"

#include "pathprimitives.h"
#include "uninstalllog.h"

#include <platform/detachedshell.h>
#include <platform/processes.h>
#include <platform/text.h>

#include <unistd.h>

namespace Uninstaller {
namespace {

// cmd expands "%" even inside quotes, so an inserted path could name another folder: "%%" is a literal "%".
std::wstring escapePercent(const std::wstring& path)
{
    std::wstring escaped;
    for (const wchar_t c : path) {
        escaped += c;
        if (c == L'%')
            escaped += L'%';
    }
    return escaped;
}

std::wstring batchQuoted(const std::wstring& path)
{
    return L"\"" + escapePercent(path) + L"\"";
}

std::string shellQuoted(const std::wstring& path)
{
    std::string quoted = "'";
    for (const char c : WideToUtf8(path)) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Hands each named folder, quoted for the script, to emit; blank entries name nothing.
template<typename Quote, typename Emit>
void forEachQuotedFolder(const std::vector<std::wstring>& folders, const Quote& quote, const Emit& emit)
{
    for (const std::wstring& folder : folders) {
        if (!folder.empty())
            emit(quote(folder));
    }
}

} // namespace

std::wstring RenderCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& tempFolder)
{
    const std::wstring quotedFile = batchQuoted(file);
    std::wstring text;
    const auto line = [&text](const std::wstring& content) { text += content + L"\r\n"; };
    line(L"@echo off");
    line(L"chcp 65001 >nul");
    line(L"setlocal enableextensions");
    line(L"cd /d \"" + escapePercent(NormalizePath(tempFolder)) + L"\" 2>nul");
    line(L"timeout /t 2 /nobreak >nul");
    line(L"set /a __zv_retries=0");
    line(L":retry");
    line(L"set /a __zv_retries+=1");
    line(L"del /f /q " + quotedFile + L" 2>nul");
    forEachQuotedFolder(ownedFolders, batchQuoted, [&](const std::wstring& quoted) {
        line(L"if exist " + quoted + L" rmdir /s /q " + quoted + L" 2>nul");
        line(L"if exist " + quoted + L" goto wait");
    });
    forEachQuotedFolder(pruneFolders, batchQuoted,
        [&](const std::wstring& quoted) { line(L"if exist " + quoted + L" rmdir " + quoted + L" 2>nul"); });
    line(L"if exist " + quotedFile + L" goto wait");
    line(L"goto done");
    line(L":wait");
    line(L"if %__zv_retries% GEQ 40 goto done");
    line(L"timeout /t 1 /nobreak >nul");
    line(L"goto retry");
    line(L":done");
    line(L"del \"%~f0\" 2>nul");
    return text;
}

std::string RenderCleanupScript(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& tempFolder, const std::wstring& scriptPath)
{
    // "[ -e ] || [ -L ]": a dangling link still counts as present, and rm removes a link as itself.
    const auto present = [](const std::string& path) { return "[ -e " + path + " ] || [ -L " + path + " ]"; };
    const std::string quotedFile = shellQuoted(file);
    std::string text;
    const auto line = [&text](const std::string& content) { text += content + "\n"; };
    line("cd " + shellQuoted(NormalizePath(tempFolder)) + " 2>/dev/null");
    line("sleep 2");
    line("__zv_attempt() {");
    line("    rm -f -- " + quotedFile + " 2>/dev/null");
    forEachQuotedFolder(ownedFolders, shellQuoted, [&](const std::string& quoted) {
        line("    if " + present(quoted) + "; then rm -rf -- " + quoted + " 2>/dev/null; fi");
        line("    if " + present(quoted) + "; then return 1; fi");
    });
    forEachQuotedFolder(pruneFolders, shellQuoted, [&](const std::string& quoted) {
        line("    if [ -d " + quoted + " ] && [ ! -L " + quoted + " ]; then rmdir -- " + quoted + " 2>/dev/null; fi");
    });
    line("    if " + present(quotedFile) + "; then return 1; fi");
    line("    return 0");
    line("}");
    line("__zv_retries=0");
    line("while :; do");
    line("    __zv_retries=$((__zv_retries + 1))");
    line("    if __zv_attempt; then break; fi");
    line("    if [ \"$__zv_retries\" -ge 40 ]; then break; fi");
    line("    sleep 1");
    line("done");
    line("rm -f -- " + shellQuoted(scriptPath) + " 2>/dev/null");
    return text;
}

std::wstring CleanupBatchInterpreter()
{
    std::wstring windows = EnvironmentFolder("SystemRoot");
    if (windows.empty())
        windows = L"C:/Windows";
    return JoinPath(JoinPath(windows, L"System32"), L"cmd.exe");
}

std::wstring CleanupBatchPath()
{
    const std::wstring temp = GetTempRoot();
    if (temp.empty())
        return {};
    return JoinPath(temp,
        L"_Zentrova_cleanup_" + std::to_wstring(Platform::currentProcessId()) + L"_" + std::to_wstring(TickCount64())
            + L".cmd");
}

void CreateCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders)
{
    const std::wstring temp = GetTempRoot();
    const std::wstring path = CleanupBatchPath();
    if (path.empty())
        return;
    int descriptor = -1;
    if (Platform::createScriptFile(path, RenderCleanupScript(file, ownedFolders, pruneFolders, temp, path), &descriptor)
        != 0)
        return;

    if (Platform::startDetachedShell(descriptor, temp, "process.create") == 0) {
        ::close(descriptor);
        LogUninstallEvent(L"cleanup batch launched with inherited process token");
        return;
    }
    const uint32_t error = Platform::startDetachedShell(descriptor, temp, "shell.execute");
    ::close(descriptor);
    if (error == 0)
        LogUninstallEvent(L"cleanup batch launched with ShellExecute fallback");
    else
        LogUninstallEvent(L"cleanup batch launch failed: " + DescribeWin32Error(error));
}

} // namespace Uninstaller

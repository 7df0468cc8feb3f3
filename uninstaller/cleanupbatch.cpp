/*
 * Finishes an uninstallation from outside the uninstaller, by way of a detached shell script that
 * keeps trying after the uninstaller has ended. CreateCleanupBatch records each object's place and
 * identity, copies the program into the temporary folder and starts a script that runs the copy
 * with --cleanup. RunCleanupHandOver reads those arguments back, deletes only objects whose
 * identity still matches, and returns 0 to end the script's loop or 1 to ask for another attempt.
 * RenderCleanupBatch expresses the same order of deletions in cmd commands.
 */
#include "cleanupbatch.h"

#include "pathprimitives.h"
#include "safedeletion.h"
#include "uninstalllog.h"

#include <platform/detachedshell.h>
#include <platform/errors.h>
#include <platform/fileops.h>
#include <platform/foldertree.h>
#include <platform/fullpath.h>
#include <platform/processes.h>
#include <platform/text.h>

#include <cwchar>
#include <unistd.h>

namespace Uninstaller {
namespace {

// cmd expands "%" even inside quotes, so an inserted path could name another folder: "%%" is a literal "%".
std::wstring escapePercent(const std::wstring& path)
{
    // For example, "C:/50%/app" becomes "C:/50%%/app".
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
    // Inside single quotes the shell expands nothing, but a single quote cannot stand there
    // itself. It is written by closing, adding an escaped quote and opening again: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    // Going byte by byte is sound because in UTF-8 the quote's byte does not occur inside a longer
    // character.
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
    // Code page 65001 is UTF-8; without it cmd would misread paths with characters outside ASCII.
    line(L"chcp 65001 >nul");
    line(L"setlocal enableextensions");
    // Moves out of the installation first, because Windows does not remove a folder that is some
    // process's current one.
    line(L"cd /d \"" + escapePercent(NormalizePath(tempFolder)) + L"\" 2>nul");
    line(L"timeout /t 2 /nobreak >nul");
    line(L"set /a __zv_retries=0");
    line(L":retry");
    line(L"set /a __zv_retries+=1");
    line(L"del /f /q " + quotedFile + L" 2>nul");
    forEachQuotedFolder(ownedFolders, batchQuoted, [&](const std::wstring& quoted) {
        line(L"if exist " + quoted + L" rmdir /s /q " + quoted + L" 2>nul");
        // A folder that is still there ends this attempt, so the folders after it and the prune
        // folders wait for the next one.
        line(L"if exist " + quoted + L" goto wait");
    });
    // Without /s, rmdir removes only an empty folder. One that still holds something stays, and
    // that alone causes no retry.
    forEachQuotedFolder(pruneFolders, batchQuoted,
        [&](const std::wstring& quoted) { line(L"if exist " + quoted + L" rmdir " + quoted + L" 2>nul"); });
    line(L"if exist " + quotedFile + L" goto wait");
    line(L"goto done");
    line(L":wait");
    // The counter is raised before each attempt, so the 40th is the last. With 2 seconds at the
    // start and 39 waits of 1 second, the script sleeps about 41 seconds at most.
    line(L"if %__zv_retries% GEQ 40 goto done");
    line(L"timeout /t 1 /nobreak >nul");
    line(L"goto retry");
    line(L":done");
    // "%~f0" is the script's own full path; deleting it has to be the last command.
    line(L"del \"%~f0\" 2>nul");
    return text;
}

std::string RenderCleanupScript(const std::wstring& cleanupProgram, const std::vector<std::wstring>& handOver,
    const std::wstring& tempFolder, const std::wstring& scriptPath)
{
    // Each argument is quoted on its own, so paths with spaces keep their place in the groups of
    // five that RunCleanupHandOver counts on.
    std::string command = shellQuoted(cleanupProgram) + " --cleanup";
    for (const std::wstring& argument : handOver)
        command += " " + shellQuoted(argument);
    std::string text;
    const auto line = [&text](const std::string& content) { text += content + "\n"; };
    line("cd " + shellQuoted(NormalizePath(tempFolder)) + " 2>/dev/null");
    line("sleep 2");
    line("__zv_retries=0");
    line("while :; do");
    line("    __zv_retries=$((__zv_retries + 1))");
    // Exit code 0 ends the loop. Any other result, including a program that could not be started,
    // leads to another attempt until the 40th has failed.
    line("    if " + command + "; then break; fi");
    line("    if [ \"$__zv_retries\" -ge 40 ]; then break; fi");
    line("    sleep 1");
    line("done");
    // Only after the loop, when the copy no longer runs; the script's own file goes last. "--"
    // keeps a name starting with a dash from being read as an option.
    line("rm -f -- " + shellQuoted(cleanupProgram) + " 2>/dev/null");
    line("rm -f -- " + shellQuoted(scriptPath) + " 2>/dev/null");
    return text;
}

namespace {

std::wstring withoutTrailingSeparator(std::wstring text)
{
    // A single separator is kept, so the root "/" does not turn into an empty path.
    while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\'))
        text.pop_back();
    return text;
}

// Device 2049 and inode 131 become "2049:131", the form parseIdentity reads back.
std::wstring identityText(const FileIdentity& identity)
{
    return std::to_wstring(identity.device) + L":" + std::to_wstring(identity.inode);
}

// Both numbers must reach exactly to their end: "12:34" is accepted, while "12:", ":34" and
// "12:34:5" are not. On failure the device may already have been written, so the caller has to
// discard the identity.
bool parseIdentity(const std::wstring& text, FileIdentity* identity)
{
    const size_t colon = text.find(L':');
    if (colon == std::wstring::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    wchar_t* end = nullptr;
    identity->device = std::wcstoull(text.c_str(), &end, 10);
    if (end != text.c_str() + colon)
        return false;
    identity->inode = std::wcstoull(text.c_str() + colon + 1, &end, 10);
    return end == text.c_str() + text.size();
}

// The five hand-over texts of one object, or none when it cannot be identified now.
void addTarget(
    std::vector<std::wstring>* arguments, const wchar_t* kind, const std::wstring& path, Platform::EntryKind expected)
{
    // With a separator left at the end, the name cut off below would be empty: "/opt/app/" has to
    // give the parent "/opt" and the name "app".
    const std::wstring object = withoutTrailingSeparator(NormalizePath(path));
    const std::wstring parent = ParentPath(object);
    const size_t slash = object.find_last_of(L"/\\");
    FileIdentity parentIdentity;
    FileIdentity identity;
    // An object that is the root, has become another kind of entry, or cannot be identified
    // together with its parent is left out, and the others are still handed over.
    if (object.empty() || parent.empty() || parent == object || slash == std::wstring::npos
        || Platform::entryKind(object) != expected || !GetFileIdentity(parent, &parentIdentity)
        || !GetFileIdentity(object, &identity))
        return;
    // RunCleanupHandOver reads these by position: kind, parent, the parent's identity, the
    // object's own identity, name. A change of order or number has to be made in both places.
    arguments->insert(arguments->end(),
        { kind, parent, identityText(parentIdentity), identityText(identity), object.substr(slash + 1) });
}

struct Target {
    std::wstring kind;
    std::wstring parent;
    FileIdentity parentIdentity;
    FileIdentity identity;
    std::wstring name;
};

// The name under which the object now stands in the opened parent: its own, or the one it was moved to there.
bool findByIdentity(const Platform::FolderDescriptor& parent, const Target& target, std::wstring* name)
{
    Platform::FolderChild child;
    // The recorded name is tried first, and counts only if device and inode match; a new object
    // that has taken over the name is not touched.
    if (Platform::describeFolderChild(parent, target.name, &child) == 0 && child.device == target.identity.device
        && child.inode == target.identity.inode) {
        *name = target.name;
        return true;
    }
    std::vector<Platform::FolderChild> children;
    Platform::listFolderChildren(parent, &children);
    // Renaming inside the folder keeps device and inode, so a renamed object is still found here.
    // One moved to another folder is not.
    for (const Platform::FolderChild& entry : children) {
        if (IsExactEntryName(entry) && entry.device == target.identity.device && entry.inode == target.identity.inode) {
            *name = entry.name;
            return true;
        }
    }
    return false;
}

// Deletes one handed-over object; false when some of it is still there and another attempt may remove it.
bool cleanUpTarget(const Target& target)
{
    Platform::FolderDescriptor parent;
    uint64_t device = 0;
    uint64_t inode = 0;
    if (Platform::openFolderAsItself(target.parent, &parent) != 0)
        return true; // gone, or a link in its place: nothing handed over is reachable there
    // The path may by now lead to a different folder. True tells the caller that nothing is left
    // to try, which keeps the script from retrying against it.
    if (Platform::identifyFolder(parent, &device, &inode) != 0 || device != target.parentIdentity.device
        || inode != target.parentIdentity.inode) {
        LogUninstallEvent(L"cleanup left alone: " + target.parent + L" is no longer the folder handed over");
        return true;
    }
    std::wstring name;
    // Already deleted or moved away counts as done, so a later attempt passes over what an earlier
    // one managed to remove.
    if (!findByIdentity(parent, target, &name))
        return true;
    const std::wstring path = JoinPath(target.parent, name);
    if (target.kind == L"tree") {
        LeftEntries left;
        // Only the result Left asks for another attempt; every other result counts as finished.
        return DeleteEntryTree(parent, target.parent, name, target.identity, &left) != EntryTreeResult::Left;
    }
    Platform::FolderChild child;
    if (Platform::describeFolderChild(parent, name, &child) != 0)
        return true;
    if (target.kind == L"file") {
        // The file is deleted only while it is still a plain file.
        if (child.kind != Platform::EntryKind::File)
            return true;
        return Platform::deleteFolderChild(parent, name, path) == 0;
    }
    // A prune folder goes only when empty; one that still holds something is no reason to try again.
    if (child.kind == Platform::EntryKind::Directory && !child.otherMount)
        Platform::deleteFolderChild(parent, name, path);
    return true;
}

} // namespace

// Identities are taken at the moment of this call, so it must run while the objects are still in
// place. The order given is kept: a prune folder inside another has to come before it if both are
// to go in one attempt.
std::vector<std::wstring> CleanupHandOverArguments(const std::wstring& file,
    const std::vector<std::wstring>& ownedFolders, const std::vector<std::wstring>& pruneFolders)
{
    std::vector<std::wstring> arguments;
    if (!file.empty())
        addTarget(&arguments, L"file", file, Platform::EntryKind::File);
    for (const std::wstring& folder : ownedFolders)
        if (!folder.empty())
            addTarget(&arguments, L"tree", folder, Platform::EntryKind::Directory);
    for (const std::wstring& folder : pruneFolders)
        if (!folder.empty())
            addTarget(&arguments, L"prune", folder, Platform::EntryKind::Directory);
    return arguments;
}

int RunCleanupHandOver(const std::vector<std::wstring>& arguments)
{
    // Arguments that do not divide into groups of five cannot be matched up. The result is 0
    // because a retry would bring the same arguments again.
    if (arguments.size() % 5 != 0)
        return 0;
    std::vector<Target> targets;
    for (size_t i = 0; i < arguments.size(); i += 5) {
        Target target { arguments[i], arguments[i + 1], {}, {}, arguments[i + 4] };
        // A malformed group is dropped and the others still run. A name containing a separator is
        // rejected, so a target stays directly inside its parent.
        if ((target.kind == L"file" || target.kind == L"tree" || target.kind == L"prune")
            && parseIdentity(arguments[i + 2], &target.parentIdentity)
            && parseIdentity(arguments[i + 3], &target.identity) && !target.name.empty()
            && target.name.find_first_of(L"/\\") == std::wstring::npos)
            targets.push_back(target);
    }
    // The batch's order: the file, each owned folder (the next attempt starts as soon as one stays), the empty
    // parents, and another attempt while the file is still there.
    bool fileLeft = false;
    // A file that stays is only remembered, so the folders still get their turn in this attempt.
    for (const Target& target : targets)
        if (target.kind == L"file" && !cleanUpTarget(target))
            fileLeft = true;
    for (const Target& target : targets)
        if (target.kind == L"tree" && !cleanUpTarget(target))
            return 1;
    for (const Target& target : targets)
        if (target.kind == L"prune")
            cleanUpTarget(target);
    return fileLeft ? 1 : 0;
}

std::wstring CleanupBatchInterpreter()
{
    std::wstring windows = EnvironmentFolder("SystemRoot");
    // Used when SystemRoot is not set; the result is then C:/Windows/System32/cmd.exe.
    if (windows.empty())
        windows = L"C:/Windows";
    return JoinPath(JoinPath(windows, L"System32"), L"cmd.exe");
}

std::wstring CleanupBatchPath()
{
    const std::wstring temp = GetTempRoot();
    if (temp.empty())
        return {};
    // Process id and tick count keep separate runs apart: process 412 at tick 90500 gives
    // "_Zentrova_cleanup_412_90500.cmd".
    return JoinPath(temp,
        L"_Zentrova_cleanup_" + std::to_wstring(Platform::currentProcessId()) + L"_" + std::to_wstring(TickCount64())
            + L".cmd");
}

// True means that the script was started, not that anything has been deleted yet; the deleting
// happens later, in the script's own time.
bool CreateCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& cleanupProgram)
{
    const std::wstring temp = GetTempRoot();
    const std::wstring path = CleanupBatchPath();
    if (path.empty())
        return false;
    // The uninstaller's own temporary copy does the deleting: it opens every folder as itself and checks
    // identities, which a shell cannot. It stands beside the script, which removes both at its end.
    const std::wstring copy = path.substr(0, path.size() - 4) + L".exe";
    // An empty cleanupProgram stands for the running executable.
    const std::wstring program = cleanupProgram.empty() ? Platform::currentModulePath() : cleanupProgram;
    if (const uint32_t copied = Platform::createProgramCopy(program, copy)) {
        LogUninstallEvent(L"cleanup program could not be copied: " + DescribeWin32Error(copied));
        return false;
    }
    const std::vector<std::wstring> handOver = CleanupHandOverArguments(file, ownedFolders, pruneFolders);
    int descriptor = -1;
    if (Platform::createScriptFile(path, RenderCleanupScript(copy, handOver, temp, path), &descriptor) != 0) {
        // Without a script nothing would ever remove the copy, so it is deleted here.
        Platform::deleteFile(copy);
        return false;
    }

    // The shell gets the script as an open descriptor, which stays open until a launch has been
    // tried, because the second way of starting needs it when the first one fails.
    if (Platform::startDetachedShell(descriptor, temp, "process.create") == 0) {
        ::close(descriptor);
        LogUninstallEvent(L"cleanup batch launched with inherited process token");
        return true;
    }
    const uint32_t error = Platform::startDetachedShell(descriptor, temp, "shell.execute");
    ::close(descriptor);
    if (error == 0) {
        LogUninstallEvent(L"cleanup batch launched with ShellExecute fallback");
        return true;
    }
    // The error described is that of the second launch; a failure of the first only leads on to
    // it.
    LogUninstallEvent(L"cleanup batch launch failed: " + DescribeWin32Error(error));
    return false;
}

} // namespace Uninstaller

#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Uninstaller {

// The cmd.exe script that removes what the uninstaller could not: its own file, the owned folders (whole) and
// the prune folders (when empty), with up to 40 attempts a second apart, and finally itself.
std::wstring RenderCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& tempFolder);

// The same steps on this host, as a POSIX shell script: each attempt runs the uninstaller's temporary copy in its
// cleanup mode with the hand-over arguments, which deletes only what still is the object handed over.
std::string RenderCleanupScript(const std::wstring& cleanupProgram, const std::vector<std::wstring>& handOver,
    const std::wstring& tempFolder, const std::wstring& scriptPath);

// The hand-over arguments: for the file, then each owned folder, then each prune folder that exists now, five
// texts each: the kind ("file", "tree" or "prune"), the parent folder, the parent's and the object's identity
// ("device:inode") and the object's name. Objects that cannot be identified now are left out.
std::vector<std::wstring> CleanupHandOverArguments(const std::wstring& file,
    const std::vector<std::wstring>& ownedFolders, const std::vector<std::wstring>& pruneFolders);

// The cleanup mode ("--cleanup" and the hand-over arguments): deletes each object through its parent, opened as
// itself and only while the parent and the object are still the ones handed over (the object is found by its
// identity, under its name or under the name it was moved to in that parent); a link, another folder or a
// mount point in its place is left alone. Exit code 0 when nothing handed over is left, 1 when another attempt
// is needed.
int RunCleanupHandOver(const std::vector<std::wstring>& arguments);

// The interpreter the batch is written for: cmd.exe in System32 of the Windows folder.
std::wstring CleanupBatchInterpreter();

// "_Zentrova_cleanup_<pid>_<ticks>.cmd" in the temporary folder, or empty when that folder is unknown.
std::wstring CleanupBatchPath();

// Hands what is left over to the cleanup: copies the uninstaller (cleanupProgram, or the running program when
// empty) into the temporary folder beside the script, writes the script and starts it detached. True when it
// started; logs either way.
bool CreateCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& cleanupProgram = {});

} // namespace Uninstaller

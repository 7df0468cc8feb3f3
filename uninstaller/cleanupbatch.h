#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Uninstaller {

// The cmd.exe script that removes what the uninstaller could not: its own file, the owned folders (whole) and
// the prune folders (when empty), with up to 40 attempts a second apart, and finally itself.
std::wstring RenderCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& tempFolder);

// The same steps as a POSIX shell script, which is what runs on this host.
std::string RenderCleanupScript(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders, const std::wstring& tempFolder, const std::wstring& scriptPath);

// The interpreter the batch is written for: cmd.exe in System32 of the Windows folder.
std::wstring CleanupBatchInterpreter();

// "_Zentrova_cleanup_<pid>_<ticks>.cmd" in the temporary folder, or empty when that folder is unknown.
std::wstring CleanupBatchPath();

// Writes the script and starts it detached; never reports, only logs.
void CreateCleanupBatch(const std::wstring& file, const std::vector<std::wstring>& ownedFolders,
    const std::vector<std::wstring>& pruneFolders);

} // namespace Uninstaller

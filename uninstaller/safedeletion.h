#pragma once

#include "pathprimitives.h"

#include <platform/foldertree.h>

#include <string>
#include <vector>

// Deleting folder trees that others may have planted links in: every entry is an exact name of a folder opened
// as itself, a link is removed as a link and never followed, and whatever cannot go is left, logged and reported.
namespace Uninstaller {

// An entry a deletion left in place, and why.
struct LeftEntry {
    std::wstring path;
    std::wstring reason;
};
using LeftEntries = std::vector<LeftEntry>;

bool DeleteFileForce(const std::wstring& path);
// Deletes the file through its verified folder only while it is still the file of that identity.
bool DeleteFileIfSame(const std::wstring& path, const FileIdentity& identity);

// Deletes the folder's contents (and the folder when removeSelf) but the kept paths (exact paths: the running
// uninstaller and what it needs to run again). Goes on after a failure; each entry left is logged with its reason
// and added to *left. True when nothing but kept entries is left (and, with removeSelf, the folder is gone).
bool DeleteTreeKeeping(const std::wstring& folder, const std::vector<std::wstring>& keep,
    const std::wstring& allowedRoot, bool removeSelf, LeftEntries* left = nullptr);
inline bool DeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool removeSelf)
{
    return DeleteTreeKeeping(folder, std::vector<std::wstring> { skip }, allowedRoot, removeSelf);
}
void ScheduleDeleteTreeKeeping(const std::wstring& folder, const std::vector<std::wstring>& keep,
    const std::wstring& allowedRoot, bool includeSelf);
inline void ScheduleDeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool includeSelf)
{
    ScheduleDeleteTreeKeeping(folder, std::vector<std::wstring> { skip }, allowedRoot, includeSelf);
}

// Deletes the folder that is the entry name of the open parent, only while that entry is the folder of that
// identity (a link, another folder or a mount point at the name is never entered). Removed: it is gone; Absent:
// no such folder is there any more (nothing of it to delete); Left: some of it stayed (logged, in *left).
enum class EntryTreeResult { Removed, Absent, Left };
EntryTreeResult DeleteEntryTree(const Platform::FolderDescriptor& parent, const std::wstring& parentPath,
    const std::wstring& name, const FileIdentity& identity, LeftEntries* left);

// Opens a folder as itself when its text is its physical place (no link on the way); *physical gets that place.
bool OpenVerifiedFolder(const std::wstring& folder, Platform::FolderDescriptor* handle, std::wstring* physical);

// A name as it stands in a listing may be acted on: valid UTF-8 without a separator of either kind.
bool IsExactEntryName(const Platform::FolderChild& child);

// An existing local folder on a fixed drive that is not one of the refused folders.
bool IsSafeCleanupDirectory(const std::wstring& folder);
// Deletes a safe folder whole; what stays is scheduled for the next restart and reported in *left.
void DeleteDirectoryBestEffort(const std::wstring& folder, LeftEntries* left = nullptr);

// A backup of the root or a root moved aside by an earlier uninstall: a real folder beside the root whose exact
// name begins with the root's own name and ".backup." or ".partial.", or with ".zv-delete-", owned by the root's owner.
struct SiblingArtifact {
    std::wstring path;
    std::wstring name;
    FileIdentity identity;
};
std::vector<SiblingArtifact> CollectSiblingArtifacts(const std::wstring& root);
std::vector<std::wstring> CollectSiblingArtifactDirectories(const std::wstring& root);
// Deletes the artifacts through the root's parent, each only while its name still holds that folder.
void DeleteSiblingArtifacts(const std::wstring& root, const std::vector<SiblingArtifact>& siblings, LeftEntries* left);

void AddUniquePath(std::vector<std::wstring>* list, const std::wstring& path);
void AddOwnedCleanupDirectory(std::vector<std::wstring>* list, const std::wstring& folder);
// Every ancestor of the path strictly below the stop base, nearest first; trailing separators do not count.
void AddParentDirectoriesForPruning(
    std::vector<std::wstring>* list, const std::wstring& path, const std::wstring& stopBase);
// Removes those ancestors that are empty, through folders opened from the base down; never the base itself.
void PruneEmptyParentDirectories(const std::wstring& path, const std::wstring& stopBase);

} // namespace Uninstaller

#pragma once

#include "pathprimitives.h"

#include <string>
#include <vector>

// Deleting folder trees that others may have planted links in: every entry is opened as itself, must lie
// inside an allowed root, and a link is removed as a link, never followed.
namespace Uninstaller {

bool DeleteFileForce(const std::wstring& path);
// Deletes the file through its verified folder only while it is still the file of that identity.
bool DeleteFileIfSame(const std::wstring& path, const FileIdentity& identity);
bool DeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool removeSelf);
void ScheduleDeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool includeSelf);

// An existing local folder on a fixed drive that is not one of the refused folders.
bool IsSafeCleanupDirectory(const std::wstring& folder);
void DeleteDirectoryBestEffort(const std::wstring& folder);

// Backups of the root and roots moved aside by an earlier uninstall, beside the root.
std::vector<std::wstring> CollectSiblingArtifactDirectories(const std::wstring& root);

void AddUniquePath(std::vector<std::wstring>* list, const std::wstring& path);
void AddOwnedCleanupDirectory(std::vector<std::wstring>* list, const std::wstring& folder);
void AddParentDirectoriesForPruning(
    std::vector<std::wstring>* list, const std::wstring& path, const std::wstring& stopBase);
void PruneEmptyParentDirectories(const std::wstring& path, const std::wstring& stopBase);

} // namespace Uninstaller

#include "safedeletion.h"

#include "pathprimitives.h"

#include <platform/deleteaccess.h>
#include <platform/fileattributes.h>
#include <platform/fileidentity.h>
#include <platform/fileops.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/volumes.h>

namespace Uninstaller {
namespace {

using Platform::FileAttribute::Directory;

struct ResolvedEntry {
    bool isReparsePoint = false;
    std::wstring physicalPath;
};

// The physical path of a folder as it is given, or empty when it is missing, cannot be opened, is a link
// itself or is reached through one (its final path differs from its text).
std::wstring verifiedFolderPath(const std::wstring& folder)
{
    Platform::FileHandle handle;
    Platform::FileObjectInfo info;
    if (Platform::openFileObject(folder, true, &handle) != 0 || Platform::queryHandleInformation(handle, &info) != 0
        || info.isReparsePoint || !info.isDirectory)
        return {};
    std::wstring text = NormalizePath(folder);
    while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\'))
        text.pop_back();
    const std::wstring finalPath = GetFinalPathFromHandle(handle);
    return !finalPath.empty() && EqualsPath(finalPath, text) ? finalPath : std::wstring();
}

// An entry opened as itself: a link is located by its folder's physical path and its own name, anything else
// by its final path.
bool resolveEntry(const std::wstring& child, const std::wstring& folderPhysical, const std::wstring& name,
    ResolvedEntry* entry, bool acceptFailedQuery)
{
    Platform::FileHandle handle;
    if (Platform::openFileObjectForDelete(child, &handle) != 0)
        return false;
    Platform::FileObjectInfo info;
    const bool queried = Platform::queryHandleInformation(handle, &info) == 0;
    if (!queried && !acceptFailedQuery)
        return false;
    entry->isReparsePoint = queried && info.isReparsePoint;
    entry->physicalPath
        = entry->isReparsePoint ? NormalizePath(JoinPath(folderPhysical, name)) : GetFinalPathFromHandle(handle);
    return true;
}

bool removeEntry(const std::wstring& path, bool isFolder)
{
    Platform::setFileAttributes(path, Platform::FileAttribute::Normal);
    Platform::forgetFileAttributes(path);
    return (isFolder ? Platform::removeDirectory(path) : Platform::deleteFile(path)) == 0;
}

bool listEntries(const std::wstring& folder, std::vector<Platform::FolderEntry>* entries)
{
    return Platform::listFolder(folder, Platform::ListFilter::Hidden | Platform::ListFilter::System, entries) == 0;
}

} // namespace

bool DeleteFileForce(const std::wstring& path)
{
    Platform::setFileAttributes(path, Platform::FileAttribute::Normal);
    Platform::forgetFileAttributes(path);
    return Platform::deleteFile(path) == 0;
}

bool DeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool removeSelf)
{
    std::vector<Platform::FolderEntry> entries;
    if (Platform::entryKind(folder) != Platform::EntryKind::Missing) {
        // A folder reached through a link would put every entry's physical place elsewhere than its text.
        const std::wstring physical = verifiedFolderPath(folder);
        if (physical.empty())
            return false;
        if (listEntries(folder, &entries)) {
            for (const Platform::FolderEntry& item : entries) {
                const std::wstring child = JoinPath(folder, item.name);
                if (!skip.empty() && EqualsPath(child, skip))
                    continue;
                ResolvedEntry entry;
                if (!resolveEntry(child, physical, item.name, &entry, false))
                    return false;
                if (entry.physicalPath.empty() || !StartsWithPath(entry.physicalPath, allowedRoot))
                    return false;
                const bool isFolder = item.attributes & Directory;
                if (entry.isReparsePoint) {
                    if (!removeEntry(child, isFolder))
                        return false;
                } else if (isFolder) {
                    if (!DeleteTreeNoReparse(child, skip, allowedRoot, true))
                        return false;
                } else if (!removeEntry(child, false)) {
                    return false;
                }
            }
        }
    }
    if (!removeSelf)
        return true;
    return removeEntry(folder, true);
}

void ScheduleDeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool includeSelf)
{
    const std::wstring physical = verifiedFolderPath(folder);
    if (physical.empty())
        return;
    std::vector<Platform::FolderEntry> entries;
    if (listEntries(folder, &entries)) {
        for (const Platform::FolderEntry& item : entries) {
            const std::wstring child = JoinPath(folder, item.name);
            if (!skip.empty() && EqualsPath(child, skip))
                continue;
            ResolvedEntry entry;
            if (!resolveEntry(child, physical, item.name, &entry, true))
                continue;
            if (entry.physicalPath.empty() || !StartsWithPath(entry.physicalPath, allowedRoot))
                continue;
            if (!entry.isReparsePoint && (item.attributes & Directory))
                ScheduleDeleteTreeNoReparse(child, skip, allowedRoot, true);
            Platform::moveFileAtReboot(child);
        }
    }
    if (includeSelf)
        Platform::moveFileAtReboot(folder);
}

std::vector<std::wstring> RefusedCleanupDirectories()
{
    std::vector<std::wstring> folders;
    const auto add = [&folders](const std::wstring& path) {
        if (!path.empty())
            folders.push_back(NormalizePath(path));
    };
    add(L"C:/");
    add(ReadRegistryString(
        Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"SystemRoot"));
    add(ReadRegistryString(
        Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir"));
    add(ReadRegistryString(Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
        L"ProgramFilesDir (x86)"));
    add(GetProgramDataBase());
    add(GetCommonProgramFilesRoot());
    add(GetLocalAppDataRoot());
    add(GetRoamingAppDataRoot());
    add(L"C:/Users");
    return folders;
}

bool IsSafeCleanupDirectory(const std::wstring& input)
{
    const std::wstring folder = NormalizePath(input);
    if (folder.empty())
        return false;
    uint32_t attributes = 0;
    if (Platform::getFileAttributes(folder, &attributes) != 0 || !(attributes & Directory))
        return false;
    if (IsRejectedPrefixPath(folder))
        return false;
    std::wstring volume;
    if (Platform::volumePathName(folder, &volume) != 0 || Platform::driveType(volume) != Platform::DriveType::Fixed)
        return false;
    for (const std::wstring& refused : RefusedCleanupDirectories())
        if (EqualsPath(refused, folder))
            return false;
    return true;
}

void DeleteDirectoryBestEffort(const std::wstring& input)
{
    const std::wstring folder = NormalizePath(input);
    if (!IsSafeCleanupDirectory(folder))
        return;
    if (!DeleteTreeNoReparse(folder, {}, folder, true))
        ScheduleDeleteTreeNoReparse(folder, {}, folder, true);
}

std::vector<std::wstring> CollectSiblingArtifactDirectories(const std::wstring& root)
{
    std::vector<std::wstring> result;
    const std::wstring normalized = NormalizePath(root);
    const std::wstring parent = ParentPath(normalized);
    const size_t slash = normalized.find_last_of(L"/\\");
    const std::wstring name = slash == std::wstring::npos ? normalized : normalized.substr(slash + 1);
    uint32_t attributes = 0;
    if (parent.empty() || name.empty() || EqualsPath(parent, normalized)
        || Platform::getFileAttributes(parent, &attributes) != 0 || !(attributes & Directory))
        return result;
    const std::wstring backupPrefix = ToLower(name + L".backup.");
    const std::wstring deletePrefix = ToLower(L".zv-delete-");
    std::vector<Platform::FolderEntry> entries;
    if (!listEntries(parent, &entries))
        return result;
    for (const Platform::FolderEntry& entry : entries) {
        if (!(entry.attributes & Directory))
            continue;
        const std::wstring lower = ToLower(entry.name);
        if (lower.rfind(backupPrefix, 0) != 0 && lower.rfind(deletePrefix, 0) != 0)
            continue;
        const std::wstring candidate = NormalizePath(JoinPath(parent, entry.name));
        if (!candidate.empty() && !EqualsPath(candidate, normalized))
            result.push_back(candidate);
    }
    return result;
}

void AddUniquePath(std::vector<std::wstring>* list, const std::wstring& path)
{
    const std::wstring normalized = NormalizePath(path);
    if (normalized.empty())
        return;
    const std::wstring lower = ToLower(normalized);
    for (const std::wstring& existing : *list)
        if (ToLower(NormalizePath(existing)) == lower)
            return;
    list->push_back(normalized);
}

void AddOwnedCleanupDirectory(std::vector<std::wstring>* list, const std::wstring& folder)
{
    const std::wstring normalized = NormalizePath(folder);
    if (IsSafeCleanupDirectory(normalized))
        AddUniquePath(list, normalized);
}

void AddParentDirectoriesForPruning(
    std::vector<std::wstring>* list, const std::wstring& path, const std::wstring& stopBase)
{
    const std::wstring base = NormalizePath(stopBase);
    std::wstring current = ParentPath(NormalizePath(path));
    while (!current.empty() && !base.empty()) {
        if (!StartsWithPath(current, base) || EqualsPath(current, base))
            return;
        AddUniquePath(list, current);
        const std::wstring parent = ParentPath(current);
        if (parent.empty() || EqualsPath(parent, current))
            return;
        current = parent;
    }
}

void PruneEmptyParentDirectories(const std::wstring& path, const std::wstring& stopBase)
{
    std::vector<std::wstring> parents;
    AddParentDirectoriesForPruning(&parents, path, stopBase);
    for (const std::wstring& folder : parents)
        Platform::removeDirectory(folder);
}

} // namespace Uninstaller

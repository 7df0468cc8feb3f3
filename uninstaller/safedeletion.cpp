#include "safedeletion.h"

#include "pathprimitives.h"
#include "refusedfolders.h"

#include "uninstalllog.h"

#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/foldertree.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/volumes.h>

namespace Uninstaller {
namespace {

using Platform::FileAttribute::Directory;
using Platform::FolderChild;
using Platform::FolderDescriptor;

std::wstring withoutTrailingSeparator(std::wstring text)
{
    while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\'))
        text.pop_back();
    return text;
}

// Opens a folder as itself; its text must be its physical place (no link at it or on the way there), so that
// every entry found through it lies where its path says. *physical receives that place.
bool openVerifiedFolder(const std::wstring& folder, FolderDescriptor* handle, std::wstring* physical)
{
    const std::wstring text = withoutTrailingSeparator(NormalizePath(folder));
    std::wstring finalPath;
    if (text.empty() || Platform::openFolderAsItself(text, handle) != 0
        || Platform::finalPathOfFolder(*handle, &finalPath) != 0 || NormalizePath(finalPath) != text)
        return false;
    *physical = text;
    return true;
}

// The skip path is the running uninstaller: the exact path, never a name that reads alike in another case.
bool isSkipped(const std::wstring& path, const std::wstring& skip)
{
    return !skip.empty() && path == NormalizePath(skip);
}

void logMountLeft(const std::wstring& path)
{
    LogUninstallEvent(L"mount point left in place, not entered: " + path);
}

enum class Walk { Complete, MountLeft, Failed };

// Deletes what the open folder holds, relative to it: an entry is checked and unlinked through the folder that
// was verified, so a swap of an entry or of a folder on the way cannot redirect a deletion. Stops at the first
// failure; a mount point is never entered and, when it cannot be removed as itself, left and logged.
Walk deleteContents(
    const FolderDescriptor& folder, const std::wstring& physical, const std::wstring& skip, const std::wstring& root)
{
    std::vector<FolderChild> children;
    if (Platform::listFolderChildren(folder, &children) != 0)
        return Walk::Failed;
    Walk result = Walk::Complete;
    for (const FolderChild& child : children) {
        const std::wstring path = JoinPath(physical, child.name);
        if (isSkipped(path, skip))
            continue;
        if (!StartsWithPath(path, root))
            return Walk::Failed;
        if (child.otherMount) {
            if (Platform::deleteFolderChild(folder, child.name, path) != 0) {
                logMountLeft(path);
                result = Walk::MountLeft;
            }
            continue;
        }
        if (child.kind == Platform::EntryKind::Directory) {
            FolderDescriptor sub;
            if (Platform::openChildFolder(folder, child.name, path, &sub) != 0)
                return Walk::Failed;
            const Walk inner = deleteContents(sub, path, skip, root);
            sub.close();
            if (inner == Walk::Failed)
                return Walk::Failed;
            if (inner == Walk::MountLeft) {
                result = Walk::MountLeft;
                continue;
            }
        }
        // Files, links (as themselves) and emptied folders.
        if (Platform::deleteFolderChild(folder, child.name, path) != 0)
            return Walk::Failed;
    }
    return result;
}

// Registers what the open folder holds for deletion at restart, contents before their folders; never stops
// early and never enters a link or a mount point.
void scheduleContents(
    const FolderDescriptor& folder, const std::wstring& physical, const std::wstring& skip, const std::wstring& root)
{
    std::vector<FolderChild> children;
    Platform::listFolderChildren(folder, &children);
    for (const FolderChild& child : children) {
        const std::wstring path = JoinPath(physical, child.name);
        if (isSkipped(path, skip) || !StartsWithPath(path, root))
            continue;
        if (child.otherMount) {
            logMountLeft(path);
            continue;
        }
        if (child.kind == Platform::EntryKind::Directory) {
            FolderDescriptor sub;
            if (Platform::openChildFolder(folder, child.name, path, &sub) == 0) {
                scheduleContents(sub, path, skip, root);
                Platform::moveFileAtReboot(path);
            }
        }
        Platform::moveFileAtReboot(path);
    }
}

// Removes a folder as itself through its verified parent.
bool removeFolderItself(const std::wstring& physical)
{
    const std::wstring parent = ParentPath(physical);
    const size_t slash = physical.find_last_of(L"/\\");
    if (parent.empty() || slash == std::wstring::npos || EqualsPath(parent, physical))
        return false;
    FolderDescriptor parentHandle;
    std::wstring parentPhysical;
    return openVerifiedFolder(parent, &parentHandle, &parentPhysical)
        && Platform::deleteFolderChild(parentHandle, physical.substr(slash + 1), physical) == 0;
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

bool DeleteFileIfSame(const std::wstring& path, const FileIdentity& identity)
{
    const std::wstring file = NormalizePath(path);
    const size_t slash = file.find_last_of(L"/\\");
    if (slash == std::wstring::npos || slash + 1 >= file.size())
        return false;
    FolderDescriptor folder;
    std::wstring physical;
    FolderChild child;
    const std::wstring name = file.substr(slash + 1);
    return openVerifiedFolder(slash == 0 ? L"/" : file.substr(0, slash), &folder, &physical)
        && Platform::describeFolderChild(folder, name, &child) == 0 && child.kind == Platform::EntryKind::File
        && child.device == identity.device && child.inode == identity.inode
        && Platform::deleteFolderChild(folder, name, file) == 0;
}

bool DeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool removeSelf)
{
    if (Platform::entryKind(folder) == Platform::EntryKind::Missing)
        return !removeSelf;
    FolderDescriptor handle;
    std::wstring physical;
    if (!openVerifiedFolder(folder, &handle, &physical))
        return false;
    const Walk walk = deleteContents(handle, physical, skip, allowedRoot);
    handle.close();
    if (walk != Walk::Complete)
        return false;
    return !removeSelf || removeFolderItself(physical);
}

void ScheduleDeleteTreeNoReparse(
    const std::wstring& folder, const std::wstring& skip, const std::wstring& allowedRoot, bool includeSelf)
{
    FolderDescriptor handle;
    std::wstring physical;
    if (!openVerifiedFolder(folder, &handle, &physical))
        return;
    scheduleContents(handle, physical, skip, allowedRoot);
    if (includeSelf)
        Platform::moveFileAtReboot(physical);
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
    return !IsRefusedFolder(folder);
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
    if (!IsSafeCleanupDirectory(normalized))
        return;
    // The cleanup batch deletes its folders recursively by path, which would enter a mount point.
    if (Platform::holdsMountPoint(normalized)) {
        LogUninstallEvent(L"folder left out of the cleanup batch, it holds a mount point: " + normalized);
        return;
    }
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

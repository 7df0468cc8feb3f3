#include "safedeletion.h"

#include "pathprimitives.h"
#include "refusedfolders.h"

#include "uninstalllog.h"

#include <platform/errors.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/volumes.h>
#include <product/layoutrules.h>

#include <algorithm>

namespace Uninstaller {
namespace {

using Platform::FolderChild;
using Platform::FolderDescriptor;
using Platform::FileAttribute::Directory;

std::wstring withoutTrailingSeparator(std::wstring text)
{
    while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\'))
        text.pop_back();
    return text;
}

std::wstring lastComponent(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Kept paths are exact: never a name that reads alike in another case.
bool isKept(const std::wstring& path, const std::vector<std::wstring>& keep)
{
    return std::any_of(keep.begin(), keep.end(),
        [&path](const std::wstring& kept) { return !kept.empty() && path == NormalizePath(kept); });
}

void noteLeft(LeftEntries* left, const std::wstring& path, const std::wstring& reason)
{
    LogUninstallEvent(L"left in place: " + path + L" (" + reason + L")");
    if (left)
        left->push_back({ path, reason });
}

void noteMountLeft(LeftEntries* left, const std::wstring& path)
{
    LogUninstallEvent(L"mount point left in place, not entered: " + path);
    if (left)
        left->push_back({ path, L"a mount point, never entered" });
}

const wchar_t* const kUnusableName = L"its name is not valid UTF-8 or holds a path separator, so it is never acted on";

bool sameObject(const FolderChild& child, const FileIdentity& identity)
{
    return child.device == identity.device && child.inode == identity.inode;
}

// What a walk left in a folder: nothing, only kept entries, or entries it could not delete.
enum class Rest { Empty, Kept, Left };

struct Walk {
    const std::vector<std::wstring>& keep;
    const std::wstring& root;
    LeftEntries* left;
};

// Deletes what the open folder holds, relative to it: each entry by its exact name through the folder that was
// opened, so a swap of an entry or of a folder on the way cannot redirect a deletion. Goes on after a failure.
Rest deleteContents(const FolderDescriptor& folder, const std::wstring& physical, const Walk& walk)
{
    std::vector<FolderChild> children;
    if (const uint32_t code = Platform::listFolderChildren(folder, &children)) {
        noteLeft(walk.left, physical, L"its entries could not be listed: " + DescribeWin32Error(code));
        return Rest::Left;
    }
    Rest rest = Rest::Empty;
    for (const FolderChild& child : children) {
        const std::wstring path = JoinPath(physical, child.name);
        if (!IsExactEntryName(child)) {
            noteLeft(walk.left, path, kUnusableName);
            rest = Rest::Left;
            continue;
        }
        if (isKept(path, walk.keep)) {
            rest = std::max(rest, Rest::Kept);
            continue;
        }
        if (!StartsWithPath(path, walk.root)) {
            noteLeft(walk.left, path, L"it lies outside the folder being deleted");
            rest = Rest::Left;
            continue;
        }
        if (child.otherMount) {
            if (Platform::deleteFolderChild(folder, child.name, path) != 0) {
                noteMountLeft(walk.left, path);
                rest = Rest::Left;
            }
            continue;
        }
        if (child.kind == Platform::EntryKind::Directory) {
            // Windows ignores the read-only bit on folders: an owned folder that denies its owner gets owner access.
            FolderDescriptor sub;
            if (const uint32_t code = Platform::openChildFolderWritable(folder, child.name, path, &sub)) {
                noteLeft(walk.left, path, L"it could not be opened as itself: " + DescribeWin32Error(code));
                rest = Rest::Left;
                continue;
            }
            const Rest inner = deleteContents(sub, path, walk);
            sub.close();
            if (inner != Rest::Empty) {
                rest = std::max(rest, inner);
                continue;
            }
        }
        // Files, links (as themselves) and emptied folders.
        if (const uint32_t code = Platform::deleteFolderChild(folder, child.name, path)) {
            noteLeft(walk.left, path, L"it could not be deleted: " + DescribeWin32Error(code));
            rest = Rest::Left;
        }
    }
    return rest;
}

// Registers what the open folder holds for deletion at restart, contents before their folders; never stops
// early and never enters a link or a mount point.
void scheduleContents(const FolderDescriptor& folder, const std::wstring& physical,
    const std::vector<std::wstring>& keep, const std::wstring& root)
{
    std::vector<FolderChild> children;
    Platform::listFolderChildren(folder, &children);
    for (const FolderChild& child : children) {
        const std::wstring path = JoinPath(physical, child.name);
        if (!IsExactEntryName(child) || isKept(path, keep) || !StartsWithPath(path, root))
            continue;
        if (child.otherMount)
            continue;
        if (child.kind == Platform::EntryKind::Directory) {
            FolderDescriptor sub;
            if (Platform::openChildFolder(folder, child.name, path, &sub) == 0) {
                scheduleContents(sub, path, keep, root);
                Platform::moveFileAtReboot(path);
            }
        }
        Platform::moveFileAtReboot(path);
    }
}

} // namespace

namespace {

bool openVerified(const std::wstring& folder, bool writable, FolderDescriptor* handle, std::wstring* physical)
{
    const std::wstring text = withoutTrailingSeparator(NormalizePath(folder));
    std::wstring finalPath;
    if (text.empty()
        || (writable ? Platform::openFolderAsItselfWritable(text, handle) : Platform::openFolderAsItself(text, handle))
            != 0
        || Platform::finalPathOfFolder(*handle, &finalPath) != 0 || NormalizePath(finalPath) != text)
        return false;
    *physical = text;
    return true;
}

} // namespace

bool OpenVerifiedFolder(const std::wstring& folder, FolderDescriptor* handle, std::wstring* physical)
{
    return openVerified(folder, false, handle, physical);
}

bool IsExactEntryName(const FolderChild& child)
{
    return child.validName && !child.name.empty() && child.name.find_first_of(L"/\\") == std::wstring::npos;
}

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
    return OpenVerifiedFolder(slash == 0 ? L"/" : file.substr(0, slash), &folder, &physical)
        && Platform::describeFolderChild(folder, name, &child) == 0 && child.kind == Platform::EntryKind::File
        && sameObject(child, identity) && Platform::deleteFolderChild(folder, name, file) == 0;
}

EntryTreeResult DeleteEntryTree(const FolderDescriptor& parent, const std::wstring& parentPath,
    const std::wstring& name, const FileIdentity& identity, LeftEntries* left)
{
    const std::wstring path = JoinPath(parentPath, name);
    const auto stillThatFolder = [&](FolderChild* child) {
        const uint32_t code = Platform::describeFolderChild(parent, name, child);
        return code == 0 && child->kind == Platform::EntryKind::Directory && sameObject(*child, identity);
    };
    FolderChild child;
    if (!stillThatFolder(&child)) {
        if (Platform::describeFolderChild(parent, name, &child) == 0)
            LogUninstallEvent(L"left alone: " + path + L" is no longer the folder that was checked");
        return EntryTreeResult::Absent;
    }
    if (child.otherMount) {
        noteMountLeft(left, path);
        return EntryTreeResult::Left;
    }
    FolderDescriptor folder;
    if (const uint32_t code = Platform::openChildFolderWritable(parent, name, path, &folder)) {
        noteLeft(left, path, L"it could not be opened as itself: " + DescribeWin32Error(code));
        return EntryTreeResult::Left;
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    if (Platform::identifyFolder(folder, &device, &inode) != 0 || device != identity.device
        || inode != identity.inode) {
        LogUninstallEvent(L"left alone: " + path + L" is no longer the folder that was checked");
        return EntryTreeResult::Absent;
    }
    const std::vector<std::wstring> nothingKept;
    const Rest rest = deleteContents(folder, path, Walk { nothingKept, path, left });
    folder.close();
    if (rest != Rest::Empty)
        return EntryTreeResult::Left;
    if (!stillThatFolder(&child)) {
        LogUninstallEvent(L"left alone: " + path + L" is no longer the folder that was checked");
        return EntryTreeResult::Absent;
    }
    if (const uint32_t code = Platform::deleteFolderChild(parent, name, path)) {
        noteLeft(left, path, L"it could not be removed: " + DescribeWin32Error(code));
        return EntryTreeResult::Left;
    }
    return EntryTreeResult::Removed;
}

bool DeleteTreeKeeping(const std::wstring& folder, const std::vector<std::wstring>& keep,
    const std::wstring& allowedRoot, bool removeSelf, LeftEntries* left)
{
    if (Platform::entryKind(folder) == Platform::EntryKind::Missing)
        return !removeSelf;
    FolderDescriptor handle;
    std::wstring physical;
    if (!openVerified(folder, true, &handle, &physical)) {
        noteLeft(left, NormalizePath(folder), L"it could not be opened as itself at its physical place");
        return false;
    }
    const Rest rest = deleteContents(handle, physical, Walk { keep, allowedRoot, left });
    handle.close();
    if (rest == Rest::Left)
        return false;
    if (!removeSelf)
        return true;
    if (rest == Rest::Kept)
        return false;
    // The emptied folder goes as the entry of its verified parent.
    const std::wstring parent = ParentPath(physical);
    FolderDescriptor parentHandle;
    std::wstring parentPhysical;
    if (parent.empty() || parent == physical || !OpenVerifiedFolder(parent, &parentHandle, &parentPhysical)) {
        noteLeft(left, physical, L"its parent folder could not be opened as itself");
        return false;
    }
    if (const uint32_t code = Platform::deleteFolderChild(parentHandle, lastComponent(physical), physical)) {
        noteLeft(left, physical, L"it could not be removed: " + DescribeWin32Error(code));
        return false;
    }
    return true;
}

void ScheduleDeleteTreeKeeping(const std::wstring& folder, const std::vector<std::wstring>& keep,
    const std::wstring& allowedRoot, bool includeSelf)
{
    FolderDescriptor handle;
    std::wstring physical;
    if (!OpenVerifiedFolder(folder, &handle, &physical))
        return;
    scheduleContents(handle, physical, keep, allowedRoot);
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

void DeleteDirectoryBestEffort(const std::wstring& input, LeftEntries* left)
{
    const std::wstring folder = NormalizePath(input);
    if (!IsSafeCleanupDirectory(folder))
        return;
    if (!DeleteTreeKeeping(folder, std::vector<std::wstring>(), folder, true, left))
        ScheduleDeleteTreeKeeping(folder, std::vector<std::wstring>(), folder, true);
}

std::vector<SiblingArtifact> CollectSiblingArtifacts(const std::wstring& root)
{
    std::vector<SiblingArtifact> result;
    const std::wstring normalized = withoutTrailingSeparator(NormalizePath(root));
    const std::wstring parent = ParentPath(normalized);
    const std::wstring name = lastComponent(normalized);
    if (parent.empty() || name.empty() || parent == normalized)
        return result;
    FolderDescriptor folder;
    std::wstring physical;
    FolderChild rootEntry;
    if (!OpenVerifiedFolder(parent, &folder, &physical) || Platform::describeFolderChild(folder, name, &rootEntry) != 0)
        return result;
    std::vector<FolderChild> children;
    if (Platform::listFolderChildren(folder, &children) != 0)
        return result;
    // Exact bytes, as the installer and the uninstaller name them: another case is another folder here.
    // The siblings the updater makes beside the root, and the folders a deferred delete renamed.
    std::vector<std::wstring> prefixes = { L".zv-delete-" };
    for (const wchar_t* infix : Product::kRootSiblingInfixes)
        prefixes.push_back(name + infix);
    for (const FolderChild& child : children) {
        if (!IsExactEntryName(child) || child.kind != Platform::EntryKind::Directory || child.otherMount
            || child.owner != rootEntry.owner || child.name == name)
            continue;
        if (std::none_of(prefixes.begin(), prefixes.end(),
                [&](const std::wstring& prefix) { return child.name.rfind(prefix, 0) == 0; }))
            continue;
        result.push_back({ JoinPath(physical, child.name), child.name, { child.device, child.inode, false } });
    }
    return result;
}

std::vector<std::wstring> CollectSiblingArtifactDirectories(const std::wstring& root)
{
    std::vector<std::wstring> paths;
    for (const SiblingArtifact& sibling : CollectSiblingArtifacts(root))
        paths.push_back(sibling.path);
    return paths;
}

void DeleteSiblingArtifacts(const std::wstring& root, const std::vector<SiblingArtifact>& siblings, LeftEntries* left)
{
    if (siblings.empty())
        return;
    FolderDescriptor folder;
    std::wstring physical;
    if (!OpenVerifiedFolder(ParentPath(withoutTrailingSeparator(NormalizePath(root))), &folder, &physical)) {
        for (const SiblingArtifact& sibling : siblings)
            noteLeft(left, sibling.path, L"the folder beside the root could not be opened as itself");
        return;
    }
    for (const SiblingArtifact& sibling : siblings) {
        if (DeleteEntryTree(folder, physical, sibling.name, sibling.identity, left) == EntryTreeResult::Left)
            ScheduleDeleteTreeKeeping(sibling.path, std::vector<std::wstring>(), sibling.path, true);
    }
}

void AddUniquePath(std::vector<std::wstring>* list, const std::wstring& path)
{
    const std::wstring normalized = NormalizePath(path);
    if (normalized.empty())
        return;
    // Exact: a path in another case is another folder on this host.
    for (const std::wstring& existing : *list)
        if (NormalizePath(existing) == normalized)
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

namespace {

// Strictly below the base, by exact text: a folder whose name differs only in case is another folder here.
bool isStrictlyBelow(const std::wstring& path, const std::wstring& base)
{
    const std::wstring prefix = base == L"/" ? base : base + L"/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

void AddParentDirectoriesForPruning(
    std::vector<std::wstring>* list, const std::wstring& path, const std::wstring& stopBase)
{
    // Without trailing separators: "Temp/" is the base "Temp", never a folder below it.
    const std::wstring base = withoutTrailingSeparator(NormalizePath(stopBase));
    std::wstring current = withoutTrailingSeparator(ParentPath(withoutTrailingSeparator(NormalizePath(path))));
    while (!current.empty() && !base.empty() && isStrictlyBelow(current, base)) {
        AddUniquePath(list, current);
        const std::wstring parent = withoutTrailingSeparator(ParentPath(current));
        if (parent.empty() || parent == current)
            return;
        current = parent;
    }
}

void PruneEmptyParentDirectories(const std::wstring& path, const std::wstring& stopBase)
{
    const std::wstring base = withoutTrailingSeparator(NormalizePath(stopBase));
    const std::wstring target = withoutTrailingSeparator(NormalizePath(path));
    if (base.empty() || !isStrictlyBelow(target, base))
        return;
    // The ancestors strictly below the base, each opened as the entry of the one above it.
    std::vector<std::wstring> names;
    size_t start = base == L"/" ? 1 : base.size() + 1;
    for (size_t slash = target.find(L'/', start); slash != std::wstring::npos; slash = target.find(L'/', start)) {
        names.push_back(target.substr(start, slash - start));
        start = slash + 1;
    }
    std::vector<FolderDescriptor> chain(1);
    std::vector<std::wstring> paths;
    std::wstring current;
    if (!OpenVerifiedFolder(base, &chain[0], &current))
        return;
    paths.push_back(current);
    for (const std::wstring& name : names) {
        current = JoinPath(current, name);
        FolderDescriptor next;
        if (name.empty() || Platform::openChildFolder(chain.back(), name, current, &next) != 0)
            break;
        chain.push_back(std::move(next));
        paths.push_back(current);
    }
    // Nearest first; a folder that is not empty stays, and so does everything above it.
    for (size_t depth = chain.size() - 1; depth > 0; --depth) {
        chain[depth].close();
        if (Platform::deleteFolderChild(chain[depth - 1], names[depth - 1], paths[depth]) != 0)
            return;
    }
}

} // namespace Uninstaller

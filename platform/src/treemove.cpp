#include "platform/treemove.h"
#include "movablefile.h"

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/volumes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Platform {

namespace Detail {

namespace {

// The caller's own entry on that volume with no extended attributes: what a rename keeps of it, a copy
// made by the caller there would give too.
bool ownPlainEntry(const struct stat& info, const std::string& path, const CopyDestination& destination)
{
    return info.st_uid == destination.owner && info.st_gid == destination.group && info.st_dev == destination.device
        && ::llistxattr(path.c_str(), nullptr, 0) == 0;
}

} // namespace

bool newEntriesArePlainIn(const std::string& folder, struct stat* info)
{
    return ::stat(folder.c_str(), info) == 0 && S_ISDIR(info->st_mode) && !(info->st_mode & S_ISGID)
        && info->st_gid == ::getegid() && ::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) < 0
        && (errno == ENODATA || errno == ENOTSUP);
}

CopyDestination CopyDestination::onVolume(dev_t device)
{
    return { device, ::geteuid(), ::getegid() };
}

bool renameGivesCopy(const struct stat& info, const std::string& path, const CopyDestination& destination)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && ownPlainEntry(info, path, destination);
}

} // namespace Detail

namespace {

// The process's file mode creation mask, read without changing it (other threads create files).
bool currentUmask(mode_t* mask)
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            *mask = static_cast<mode_t>(value & 0777);
            found = true;
        }
    }
    std::fclose(status);
    return found;
}

struct Readying {
    Detail::CopyDestination destination;
    bool renames = true; // false when the tree and the target are on two mounts: every entry is copied
    uint64_t blockSize = 1;
    mode_t folderMode = 0;
    std::vector<MovableFolder>* folders = nullptr;
    uint64_t* fileBytes = nullptr;
};

std::vector<std::string> namesIn(const std::string& folder, bool* listed)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    *listed = dir != nullptr;
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Readies the entries of one folder; true when they can all go with it in one rename. Folders below it that
// can be moved whole while it cannot are added to the list.
// copied receives the room the copies among them take: the files no rename moves, and the folders made new.
bool readyEntries(
    const Readying& readying, const std::string& folder, const std::string& relative, uint64_t* files, uint64_t* copied)
{
    bool listed = false;
    const std::vector<std::string> names = namesIn(folder, &listed);
    bool whole = listed && readying.renames;
    for (const std::string& name : names) {
        const std::string path = folder + '/' + name;
        const std::string childRelative = relative.empty() ? name : relative + '/' + name;
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0) {
            whole = false;
        } else if (S_ISDIR(info.st_mode)) {
            if (::chmod(path.c_str(), readying.folderMode) != 0)
                whole = false;
            const size_t before = readying.folders->size();
            uint64_t inside = 0;
            uint64_t copiedInside = 0;
            if (readyEntries(readying, path, childRelative, &inside, &copiedInside)
                && Detail::ownPlainEntry(info, path, readying.destination)) {
                readying.folders->resize(before); // its sub-folders go with it
                readying.folders->push_back({ fromUtf8(childRelative), inside });
                *files += inside;
            } else {
                whole = false;
                *copied = addBytesSaturating(addBytesSaturating(*copied, copiedInside), readying.blockSize);
            }
        } else if (S_ISREG(info.st_mode)) {
            *readying.fileBytes += static_cast<uint64_t>(info.st_size);
            // A copy keeps the permission bits only.
            if ((info.st_mode & 07000) && ::chmod(path.c_str(), info.st_mode & 0777) != 0)
                whole = false;
            if (readying.renames && Detail::renameGivesCopy(info, path, readying.destination)) {
                ++*files;
            } else {
                whole = false;
                const auto length = static_cast<uint64_t>(info.st_size);
                *copied = addBytesSaturating(
                    *copied, bytesInBlocks(length, static_cast<uint64_t>(info.st_blocks) * 512, readying.blockSize));
            }
        } else {
            whole = false; // links and special files are left out of a copy
        }
    }
    return whole;
}

} // namespace

uint32_t readyTreeForMove(const std::wstring& root, const std::wstring& target, std::vector<MovableFolder>* folders,
    uint64_t* fileBytes, uint64_t* copiedBytes)
{
    folders->clear();
    const std::string rootPath = toUtf8(root);
    struct stat rootInfo { };
    if (::lstat(rootPath.c_str(), &rootInfo) != 0)
        return errorFromErrno(errno);
    if (!S_ISDIR(rootInfo.st_mode))
        return Error::DirectoryExpected;
    // A new folder takes a default ACL, and under a set-group-id folder that bit and the folder's group,
    // which a renamed one would not have; without knowing the mode a new folder gets, nothing is readied.
    const std::string targetPath = toUtf8(target);
    const size_t slash = targetPath.find_last_of('/');
    const std::string parentPath = slash == std::string::npos ? "." : targetPath.substr(0, slash == 0 ? 1 : slash);
    struct stat parentInfo { };
    struct stat targetInfo { };
    const bool targetExists = ::lstat(targetPath.c_str(), &targetInfo) == 0;
    mode_t mask = 0;
    if (!Detail::newEntriesArePlainIn(parentPath, &parentInfo)
        || (targetExists && !Detail::newEntriesArePlainIn(targetPath, &targetInfo)) || !currentUmask(&mask))
        return Error::Success;
    Readying readying;
    const std::string& destinationPath = targetExists ? targetPath : parentPath;
    readying.destination = Detail::CopyDestination::onVolume(targetExists ? targetInfo.st_dev : parentInfo.st_dev);
    // A rename stays within one mount: under a bind mount of the same device it is refused and the move copies.
    VolumePlace rootPlace;
    VolumePlace destinationPlace;
    readying.renames = volumePlace(fromUtf8(rootPath), &rootPlace) == Error::Success
        && volumePlace(fromUtf8(destinationPath), &destinationPlace) == Error::Success && rootPlace == destinationPlace;
    volumeBlockSize(fromUtf8(destinationPath), &readying.blockSize);
    readying.folderMode = 0777 & ~mask;
    readying.folders = folders;
    uint64_t bytes = 0;
    uint64_t copied = 0;
    readying.fileBytes = &bytes;
    uint64_t files = 0;
    readyEntries(readying, rootPath, std::string(), &files, &copied);
    if (fileBytes)
        *fileBytes = bytes;
    if (copiedBytes)
        *copiedBytes = copied;
    return Error::Success;
}

} // namespace Platform

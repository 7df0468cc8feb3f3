#include "platform/fileattributes.h"

#include "fileobject.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace Platform {
namespace {

constexpr uint32_t kStoredAttributes = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive
    | FileAttribute::Temporary | FileAttribute::NotContentIndexed;

using StoreKey = std::tuple<uint64_t, uint64_t, int64_t, uint32_t>; // device, inode, birth time
using Store = std::map<StoreKey, uint32_t>;

StoreKey keyOf(const Detail::ObjectDescription& object)
{
    return { object.device, object.inode, object.birthSeconds, object.birthNanoseconds };
}

std::string storePath()
{
    return toUtf8(machineStateDirectory()) + "/fileattributes.txt";
}

Store parseStore(const std::string& content)
{
    Store store;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t seconds = 0;
        uint32_t nanoseconds = 0;
        uint32_t attributes = 0;
        if (fields >> device >> inode >> seconds >> nanoseconds >> attributes)
            store[{ device, inode, seconds, nanoseconds }] = attributes;
    }
    return store;
}

std::string readFrom(int fd)
{
    std::string content;
    char buffer[8192];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    return content;
}

Store loadStore()
{
    const int fd = ::open(storePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    Store store;
    if (::flock(fd, LOCK_SH) == 0) {
        store = parseStore(readFrom(fd));
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return store;
}

// Changes one entry under the store's exclusive lock; 0 attributes removes it.
uint32_t updateStore(const StoreKey& key, uint32_t attributes)
{
    if (!makeDirectories(machineStateDirectory()))
        return Error::AccessDenied;
    const int fd = ::open(storePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errorFromErrno(errno);
    uint32_t result = Error::Success;
    if (::flock(fd, LOCK_EX) != 0) {
        result = errorFromErrno(errno);
    } else {
        Store store = parseStore(readFrom(fd));
        if (attributes == 0)
            store.erase(key);
        else
            store[key] = attributes;
        std::string content;
        for (const auto& [entry, value] : store) {
            const auto& [device, inode, seconds, nanoseconds] = entry;
            content += std::to_string(device) + ' ' + std::to_string(inode) + ' ' + std::to_string(seconds) + ' '
                + std::to_string(nanoseconds) + ' ' + std::to_string(value) + '\n';
        }
        if (::ftruncate(fd, 0) != 0
            || ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
            result = Error::IoDevice;
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return result;
}

uint32_t combinedAttributes(const Detail::ObjectDescription& object, uint32_t stored, mode_t mode)
{
    uint32_t attributes = stored & kStoredAttributes;
    if (object.isDirectory)
        attributes |= FileAttribute::Directory;
    if (object.isLink)
        attributes |= FileAttribute::ReparsePoint;
    else if (S_ISREG(mode) && !(mode & S_IWUSR))
        attributes |= FileAttribute::ReadOnly;
    return attributes == 0 ? FileAttribute::Normal : attributes;
}

uint32_t describeWithStore(
    int dirfd, const std::string& path, int flags, const Store* store, Detail::ObjectDescription* description)
{
    struct statx info { };
    if (::statx(dirfd, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return errorFromErrno(errno);
    Detail::ObjectDescription object;
    object.device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    object.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        object.birthSeconds = info.stx_btime.tv_sec;
        object.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    const mode_t mode = info.stx_mode;
    object.isLink = S_ISLNK(mode);
    object.isDirectory = S_ISDIR(mode);
    object.isSpecial = !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode);
    if (object.isLink) {
        struct stat target { };
        if (::fstatat(dirfd, path.c_str(), &target, flags & AT_EMPTY_PATH) == 0)
            object.isDirectory = S_ISDIR(target.st_mode);
        else
            object.isBrokenLink = true;
    }
    uint32_t stored = 0;
    if (store) {
        const auto found = store->find(keyOf(object));
        stored = found == store->end() ? 0 : found->second;
    } else {
        const Store loaded = loadStore();
        const auto found = loaded.find(keyOf(object));
        stored = found == loaded.end() ? 0 : found->second;
    }
    object.attributes = combinedAttributes(object, stored, mode);
    *description = object;
    return Error::Success;
}

bool isHiddenEntry(const FolderEntry& entry)
{
    return (entry.attributes & FileAttribute::Hidden) || (!entry.name.empty() && entry.name.front() == L'.');
}

} // namespace

namespace Detail {

uint32_t describeObject(int dirfd, const std::string& path, int flags, ObjectDescription* description)
{
    return describeWithStore(dirfd, path, flags, nullptr, description);
}

} // namespace Detail

uint32_t getFileAttributes(const std::wstring& path, uint32_t* attributes)
{
    if (const uint32_t fault = Faults::take("file.getAttributes", path))
        return fault;
    Detail::ObjectDescription object;
    const uint32_t result = Detail::describeObject(AT_FDCWD, toUtf8(path), AT_SYMLINK_NOFOLLOW, &object);
    if (result == Error::Success && attributes)
        *attributes = object.attributes;
    return result;
}

uint32_t setFileAttributes(const std::wstring& path, uint32_t attributes)
{
    if (const uint32_t fault = Faults::take("file.setAttributes", path))
        return fault;
    const std::string native = toUtf8(path);
    Detail::ObjectDescription object;
    if (const uint32_t result = Detail::describeObject(AT_FDCWD, native, AT_SYMLINK_NOFOLLOW, &object))
        return result;

    // chmod follows links, so a link's permissions stay as they are.
    struct stat info { };
    if (!object.isLink && ::lstat(native.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        const mode_t writable = S_IWUSR | S_IWGRP | S_IWOTH;
        const mode_t mode
            = (attributes & FileAttribute::ReadOnly) ? (info.st_mode & ~writable) : (info.st_mode | S_IWUSR);
        if ((mode & 07777) != (info.st_mode & 07777) && ::chmod(native.c_str(), mode & 07777) != 0)
            return errorFromErrno(errno);
    }
    return updateStore(keyOf(object), attributes & kStoredAttributes);
}

void forgetFileAttributes(const std::wstring& path)
{
    Detail::ObjectDescription object;
    if (Detail::describeObject(AT_FDCWD, toUtf8(path), AT_SYMLINK_NOFOLLOW, &object) == Error::Success
        && (object.attributes & kStoredAttributes))
        updateStore(keyOf(object), 0);
}

uint32_t listFolder(const std::wstring& path, uint32_t filter, std::vector<FolderEntry>* entries)
{
    if (entries)
        entries->clear();
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errorFromErrno(errno);
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        const int error = errno;
        ::close(fd);
        return errorFromErrno(error);
    }
    const Store store = loadStore();
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        Detail::ObjectDescription object;
        if (describeWithStore(::dirfd(folder), name, AT_SYMLINK_NOFOLLOW, &store, &object) != Error::Success)
            continue; // gone since it was read
        FolderEntry entry { fromUtf8(name), object.attributes };
        const bool system = (object.attributes & FileAttribute::System) || object.isSpecial || object.isBrokenLink;
        if (system && !(filter & ListFilter::System))
            continue;
        if (isHiddenEntry(entry) && !(filter & ListFilter::Hidden))
            continue;
        if (entries)
            entries->push_back(std::move(entry));
    }
    ::closedir(folder);
    return Error::Success;
}

} // namespace Platform

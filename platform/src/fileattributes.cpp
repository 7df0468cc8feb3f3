#include "platform/fileattributes.h"

#include "attributestore.h"
#include "fileobject.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Platform {
namespace {

namespace Store = Detail::AttributeStore;

constexpr uint32_t kStoredAttributes = FileAttribute::Hidden | FileAttribute::System | FileAttribute::Archive
    | FileAttribute::Temporary | FileAttribute::NotContentIndexed;

// A file or folder carries its attributes itself, so they go with it when it is renamed and with
// it when it is deleted or replaced, and nothing shared is rewritten.
using Detail::kAttributeName;

Store::Key keyOf(const Detail::ObjectDescription& object)
{
    return { object.device, object.inode, object.birthSeconds, object.birthNanoseconds };
}

// The path that names the object of (dirfd, path) for the *xattr calls, which have no "at" form.
std::string attributePath(int dirfd, const std::string& path, int flags)
{
    if (path.empty() && (flags & AT_EMPTY_PATH))
        return "/proc/self/fd/" + std::to_string(dirfd);
    if (dirfd == AT_FDCWD || (!path.empty() && path.front() == '/'))
        return path;
    return "/proc/self/fd/" + std::to_string(dirfd) + "/" + path;
}

bool canCarryAttributes(const Detail::ObjectDescription& object, mode_t mode)
{
    return !object.isLink && (S_ISREG(mode) || S_ISDIR(mode));
}

// The attributes the file carries; false when it carries none (or cannot carry any).
bool readCarried(const std::string& path, bool magicLink, uint32_t* attributes)
{
    char text[16];
    // A descriptor's /proc link must be followed to reach the file; a path's last part never is.
    const ssize_t size = magicLink ? ::getxattr(path.c_str(), kAttributeName, text, sizeof text - 1)
                                   : ::lgetxattr(path.c_str(), kAttributeName, text, sizeof text - 1);
    if (size <= 0)
        return false;
    text[size] = '\0';
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end != text + size)
        return false;
    *attributes = static_cast<uint32_t>(value) & kStoredAttributes;
    return true;
}

// 0 or a Windows error; unsupported when the file system cannot carry them (the store takes them).
uint32_t writeCarried(const std::string& path, uint32_t attributes, bool* unsupported)
{
    *unsupported = false;
    const std::string text = std::to_string(attributes);
    const int result = attributes == 0 ? ::lremovexattr(path.c_str(), kAttributeName)
                                       : ::lsetxattr(path.c_str(), kAttributeName, text.data(), text.size(), 0);
    if (result == 0 || (attributes == 0 && errno == ENODATA))
        return Error::Success;
    *unsupported = errno == ENOTSUP || errno == EOPNOTSUPP;
    return errorFromErrno(errno);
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

// A listing passes the stores it opened once; a single query opens them only when needed.
uint32_t describeWithStore(
    int dirfd, const std::string& path, int flags, const Store::Reader* reader, Detail::ObjectDescription* description)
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
    object.mode = mode;
    if (object.isLink) {
        struct stat target { };
        if (::fstatat(dirfd, path.c_str(), &target, flags & AT_EMPTY_PATH) == 0)
            object.isDirectory = S_ISDIR(target.st_mode);
        else
            object.isBrokenLink = true;
    }
    uint32_t stored = 0;
    const bool carried = canCarryAttributes(object, mode)
        && readCarried(attributePath(dirfd, path, flags), path.empty() && (flags & AT_EMPTY_PATH), &stored);
    if (!carried) {
        if (reader) {
            stored = reader->lookup(keyOf(object));
        } else {
            const Store::Reader own;
            stored = own.lookup(keyOf(object));
        }
        object.attributesInStore = stored != 0;
    }
    object.attributes = combinedAttributes(object, stored, mode);
    *description = object;
    return Error::Success;
}

bool isHiddenEntry(const FolderEntry& entry)
{
    return (entry.attributes & FileAttribute::Hidden) || (!entry.name.empty() && entry.name.front() == L'.');
}

bool keyBefore(const Store::Key& left, const Store::Key& right)
{
    return left.device != right.device ? left.device < right.device : left.inode < right.inode;
}

} // namespace

// The store's keys sorted by device and inode, shared by the threads of one removal: the mutex guards the
// keys and keeps the store's writes one at a time.
struct AttributeForgetBatch::Reading {
    std::mutex mutex;
    std::vector<Store::Key> keys;
    std::atomic<size_t> remaining { 0 }; // keys.size(), read without the mutex: nothing left, nothing to do
};

namespace {
thread_local AttributeForgetBatch::Reading* t_forgetBatch = nullptr;
} // namespace

AttributeForgetBatch::AttributeForgetBatch()
    : m_reading(std::make_unique<Reading>())
    , m_previous(t_forgetBatch)
{
    m_reading->keys = Store::writableKeys();
    std::sort(m_reading->keys.begin(), m_reading->keys.end(), keyBefore);
    m_reading->remaining = m_reading->keys.size();
    t_forgetBatch = m_reading.get();
}

AttributeForgetBatch::~AttributeForgetBatch()
{
    t_forgetBatch = m_previous;
}

AttributeForgetBatch::Join::Join(const AttributeForgetBatch& batch)
    : m_previous(t_forgetBatch)
{
    t_forgetBatch = batch.m_reading.get();
}

AttributeForgetBatch::Join::~Join()
{
    t_forgetBatch = m_previous;
}

namespace Detail {

uint32_t describeObject(int dirfd, const std::string& path, int flags, ObjectDescription* description)
{
    return describeWithStore(dirfd, path, flags, nullptr, description);
}

void forgetDeletedObject(const std::wstring& path, const struct stat& info)
{
    if (!t_forgetBatch) {
        forgetFileAttributes(path);
        return;
    }
    AttributeForgetBatch::Reading& batch = *t_forgetBatch;
    if (batch.remaining.load(std::memory_order_acquire) == 0)
        return;
    // Any birth time: the object held this inode until now, so an entry of another birth is of a file long gone.
    const std::lock_guard lock(batch.mutex);
    const Store::Key wanted { (static_cast<uint64_t>(major(info.st_dev)) << 32) | minor(info.st_dev), info.st_ino };
    const auto [first, last] = std::equal_range(batch.keys.begin(), batch.keys.end(), wanted, keyBefore);
    for (auto key = first; key != last; ++key)
        Store::write(*key, 0);
    batch.keys.erase(first, last);
    batch.remaining.store(batch.keys.size(), std::memory_order_release);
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
    const bool regular = !object.isLink && S_ISREG(object.mode);
    const mode_t original = object.mode & 07777;
    mode_t wanted = original;
    if (regular) {
        const mode_t writable = S_IWUSR | S_IWGRP | S_IWOTH;
        wanted = (attributes & FileAttribute::ReadOnly) ? (original & ~writable) : (original | S_IWUSR);
    }
    mode_t current = original;
    const uint32_t stored = attributes & kStoredAttributes;
    if (stored != (object.attributes & kStoredAttributes)) {
        // Windows changes the attributes of a read-only file; an extended attribute needs write access.
        if (regular && !(original & S_IWUSR) && ::chmod(native.c_str(), original | S_IWUSR) == 0)
            current = original | S_IWUSR;
        bool unsupported = !canCarryAttributes(object, object.mode);
        uint32_t result = unsupported ? Error::Success : writeCarried(native, stored, &unsupported);
        if (unsupported)
            result = Store::write(keyOf(object), stored);
        else if (result == Error::Success && object.attributesInStore)
            Store::write(keyOf(object), 0); // the file carries them now
        if (result != Error::Success) {
            if (current != original)
                ::chmod(native.c_str(), original);
            return result;
        }
    }
    if (regular && current != wanted && ::chmod(native.c_str(), wanted) != 0)
        return errorFromErrno(errno);
    return Error::Success;
}

void forgetFileAttributes(const std::wstring& path)
{
    // What a file carries goes with it; only store entries need forgetting.
    if (!Store::writableStoreExists())
        return;
    Detail::ObjectDescription object;
    if (Detail::describeObject(AT_FDCWD, toUtf8(path), AT_SYMLINK_NOFOLLOW, &object) == Error::Success
        && object.attributesInStore)
        Store::write(keyOf(object), 0);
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
    const Store::Reader reader;
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        Detail::ObjectDescription object;
        if (describeWithStore(::dirfd(folder), name, AT_SYMLINK_NOFOLLOW, &reader, &object) != Error::Success)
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

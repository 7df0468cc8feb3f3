/*
 * Carries out path operations with Windows rules and error numbers on top of Linux calls: delete,
 * move, rename, copy, open for writing, and free space and flushing of a volume. Most entry
 * operations begin with takeFaultAndStat, which gives the fault table its say and reads the
 * source's own status, then apply the Windows refusals before anything on disk changes. copyFile
 * hands the content to Detail::copyOpenedFile, and copyOrMoveFile falls back to copyFile when a
 * rename would not do.
 */
#include "platform/fileops.h"
#include "fdio.h"

#include "filecopy.h"
#include "movablefile.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fileattributes.h"
#include "platform/text.h"
#include "procfs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Platform {
namespace {

uint32_t lastError()
{
    return errorFromErrno(errno);
}

bool lstatPath(const std::string& path, struct stat* info)
{
    return ::lstat(path.c_str(), info) == 0;
}

// stat follows the link, so a broken link counts as a link to a file, not to a folder.
bool isDirectoryLink(const std::string& path)
{
    struct stat target { };
    return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

// The read-only attribute of fileattributes.h: a regular file without the owner's write bit.
bool readOnlyMode(const struct stat& info)
{
    return S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string parentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes name changes in the folder durable, since an fsync of a file does not cover its directory
// entry. Failures are ignored: the move this follows has already happened.
void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The kernel checks for the target and renames in one step, so an entry created at the last moment
// is not overwritten.
uint32_t renameNoReplace(const std::string& source, const std::string& target)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return Error::Success;
    if (errno == EEXIST)
        return Error::AlreadyExists;
    if (errno != EINVAL && errno != ENOSYS)
        return lastError();
    // A file system without RENAME_NOREPLACE: check, then rename.
    struct stat info { };
    if (lstatPath(target, &info))
        return Error::AlreadyExists;
    return ::rename(source.c_str(), target.c_str()) == 0 ? Error::Success : lastError();
}

// Windows refuses to rename or move a folder while a running program's image lies below it (32).
bool folderHoldsRunningImage(const std::string& folder)
{
    // The folder is resolved to its physical path before the comparison, so that links in its name
    // do not hide a match. When it cannot be resolved the answer is false and the rename itself
    // reports what is wrong.
    char physical[PATH_MAX];
    return ::realpath(folder.c_str(), physical) && Procfs::anyProcessImageBelow(physical);
}

uint32_t faultFor(std::string_view operation, const std::wstring& first, const std::wstring* second = nullptr)
{
    if (const uint32_t code = Faults::take(operation, first))
        return code;
    // The second path is asked about only when the first gave no fault, so one call uses up at
    // most one of the two.
    return second ? Faults::take(operation, *second) : 0;
}

// The opening of every path operation: its fault (for the target too, when there is one), then the source
// entry's own status (a link is not followed).
uint32_t takeFaultAndStat(std::string_view operation, const std::wstring& source, const std::wstring* target,
    std::string* native, struct stat* info)
{
    if (const uint32_t code = faultFor(operation, source, target))
        return code;
    *native = toUtf8(source);
    return lstatPath(*native, info) ? Error::Success : lastError();
}

} // namespace

// Tells the kinds apart by the entry itself and looks through a link only to sort it by its
// target. An empty path and any lstat failure, a denied one included, count as Missing.
EntryKind entryKind(const std::wstring& path)
{
    const std::string native = toUtf8(path);
    struct stat info { };
    if (native.empty() || !lstatPath(native, &info))
        return EntryKind::Missing;
    if (S_ISLNK(info.st_mode))
        return isDirectoryLink(native) ? EntryKind::DirectoryLink : EntryKind::FileLink;
    if (S_ISREG(info.st_mode))
        return EntryKind::File;
    if (S_ISDIR(info.st_mode))
        return EntryKind::Directory;
    return EntryKind::Other;
}

uint32_t deleteFile(const std::wstring& path)
{
    std::string native;
    struct stat info { };
    if (const uint32_t code = takeFaultAndStat("file.delete", path, nullptr, &native, &info))
        return code;
    // unlink would remove a link to a folder, but Windows wants removeDirectory for it, so it is
    // refused like a folder.
    if (S_ISDIR(info.st_mode) || (S_ISLNK(info.st_mode) && isDirectoryLink(native)))
        return Error::AccessDenied;
    // Linux looks at the folder's permissions when it deletes, not at the file's, so the read-only
    // rule has to be applied here.
    if (readOnlyMode(info))
        return Error::AccessDenied;
    // Done while the path still leads to the object; after the unlink there would be nothing to
    // look up by it.
    forgetFileAttributes(path);
    return ::unlink(native.c_str()) == 0 ? Error::Success : lastError();
}

uint32_t removeDirectory(const std::wstring& path)
{
    std::string native;
    struct stat info { };
    if (const uint32_t code = takeFaultAndStat("file.delete", path, nullptr, &native, &info))
        return code;
    // A link to a folder is removed as a folder would be, but only the link goes: its target and
    // what lies in it stay.
    if (S_ISLNK(info.st_mode)) {
        if (!isDirectoryLink(native))
            return Error::DirectoryExpected;
        forgetFileAttributes(path);
        return ::unlink(native.c_str()) == 0 ? Error::Success : lastError();
    }
    if (!S_ISDIR(info.st_mode))
        return Error::DirectoryExpected;
    return ::rmdir(native.c_str()) == 0 ? Error::Success : lastError();
}

// Moves by rename alone, so a target on another file system fails with the rename's error and
// nothing is copied. A folder never replaces anything, even with ReplaceExisting, while a file
// replaces another file only with that flag.
uint32_t moveFile(const std::wstring& source, const std::wstring& target, unsigned flags)
{
    std::string from;
    struct stat info { };
    if (const uint32_t code = takeFaultAndStat("file.move", source, &target, &from, &info))
        return code;
    const std::string to = toUtf8(target);

    if (S_ISDIR(info.st_mode) && folderHoldsRunningImage(from))
        return Error::SharingViolation;

    uint32_t result = Error::Success;
    struct stat existing { };
    // Folders take the no-replace way whatever the flags say, because a plain rename would replace
    // an empty target folder.
    if (S_ISDIR(info.st_mode) || !(flags & MoveFlag::ReplaceExisting)) {
        result = renameNoReplace(from, to);
        // With ReplaceExisting set, a folder that meets an existing target reports AccessDenied;
        // without the flag it stays AlreadyExists.
        if (result == Error::AlreadyExists && S_ISDIR(info.st_mode) && (flags & MoveFlag::ReplaceExisting))
            result = Error::AccessDenied;
    } else if (lstatPath(to, &existing) && (S_ISDIR(existing.st_mode) || readOnlyMode(existing))) {
        // A folder or a read-only file as target is refused here, since rename itself does not
        // look at the target's write bit.
        result = Error::AccessDenied;
    } else {
        forgetFileAttributes(target); // the replaced file's store entry goes with it
        if (::rename(from.c_str(), to.c_str()) != 0)
            result = lastError();
    }
    if (result == Error::Success && (flags & MoveFlag::WriteThrough)) {
        // The folder with the new name is synced before the one that lost the old name.
        syncFolder(parentOf(to));
        syncFolder(parentOf(from));
    }
    return result;
}

// Like moveFile without flags, but under its own fault name and with nothing synced; an existing
// target gives AlreadyExists.
uint32_t renameEntry(const std::wstring& source, const std::wstring& target)
{
    std::string from;
    struct stat info { };
    if (const uint32_t code = takeFaultAndStat("file.rename", source, &target, &from, &info))
        return code;
    if (S_ISDIR(info.st_mode) && folderHoldsRunningImage(from))
        return Error::SharingViolation;
    return renameNoReplace(from, toUtf8(target));
}

// Copies one regular file to a new target or over an existing writable one. The target is
// rewritten in place, not replaced by a rename, so an overwritten file keeps its inode and other
// hard links to it see the new content.
uint32_t copyFile(const std::wstring& source, const std::wstring& target, bool failIfExists)
{
    std::string from;
    struct stat sourceInfo { };
    if (const uint32_t code = takeFaultAndStat("file.copy", source, &target, &from, &sourceInfo))
        return code;
    const std::string to = toUtf8(target);
    if (!S_ISREG(sourceInfo.st_mode))
        return Error::AccessDenied; // never open a FIFO or device, never read through a link

    struct stat targetInfo { };
    const bool targetExists = lstatPath(to, &targetInfo);
    if (targetExists) {
        if (failIfExists)
            return Error::FileExists;
        if (!S_ISREG(targetInfo.st_mode) || readOnlyMode(targetInfo))
            return Error::AccessDenied;
    }

    // The entry may have changed since the lstat, so the open refuses a link and does not wait on
    // a FIFO, and the fstat below checks what was really opened.
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return lastError();
    struct stat opened { };
    if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(in);
        return Error::AccessDenied;
    }
    // A target that was absent must be created by this very open: an entry that appeared meanwhile
    // makes O_EXCL fail, which is reported as FileExists.
    const int outFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (targetExists ? O_TRUNC : (O_CREAT | O_EXCL));
    // Mode 0600 keeps other users out of a new file until copyOpenedFile gives it the source's
    // permission bits.
    const int out = ::open(to.c_str(), outFlags, 0600);
    if (out < 0) {
        const uint32_t code = errno == EEXIST ? Error::FileExists : lastError();
        ::close(in);
        return code;
    }

    uint32_t result = Detail::copyOpenedFile(in, opened, out);
    // close can be the first to report a write error, so its result counts unless an earlier one
    // is already known.
    if (::close(out) != 0 && result == Error::Success)
        result = lastError();
    ::close(in);
    // No partial copy stays behind. An overwritten target goes too, as its former content was lost
    // when it was opened.
    if (result != Error::Success)
        ::unlink(to.c_str());
    return result;
}

// Renames the source when the result would be what a copy gives, and copies otherwise. Success
// does not tell which one happened, so the caller must be ready for the source to be gone.
uint32_t copyOrMoveFile(const std::wstring& source, const std::wstring& target, bool failIfExists)
{
    std::string from;
    struct stat info { };
    if (const uint32_t code = takeFaultAndStat("file.copy", source, &target, &from, &info))
        return code;
    const std::string to = toUtf8(target);
    struct stat folder { };
    // A copy is a new file of the caller's, with what its folder gives a new file: only a file that already
    // is one, going where a new file takes nothing from the folder, can be moved instead.
    const bool movable = Detail::newEntriesArePlainIn(parentOf(to), &folder)
        && Detail::renameGivesCopy(info, from, Detail::CopyDestination::onVolume(folder.st_dev));
    // An existing target is rewritten in place by a copy, so it is left to the copy.
    if (movable && ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        // A copy keeps the permission bits only.
        if ((info.st_mode & 07000) && ::chmod(to.c_str(), info.st_mode & 0777) != 0)
            return lastError();
        return Error::Success;
    }
    // Reached when the source does not qualify, and also when the rename failed, for instance
    // because the target exists; failIfExists matters only from here on.
    return copyFile(source, target, failIfExists);
}

uint32_t copyLink(const std::wstring& source, const std::wstring& target)
{
    std::string from;
    struct stat info { };
    if (const uint32_t code = takeFaultAndStat("file.copy", source, &target, &from, &info))
        return code;
    if (!S_ISLNK(info.st_mode))
        return Error::AccessDenied;
    // One byte more than the link should need, so a full buffer shows that the text may be cut. A
    // size of 12 gives 13 bytes: a result of 12 is complete, one of 13 means the link has grown.
    // Where the size is given as 0, 256 bytes are used.
    std::string linkText(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(from.c_str(), linkText.data(), linkText.size());
    if (length < 0)
        return lastError();
    if (static_cast<size_t>(length) >= linkText.size())
        return Error::InsufficientBuffer; // the link changed while it was read
    // readlink adds no terminator, so its length decides where the text ends.
    linkText.resize(static_cast<size_t>(length));
    if (::symlink(linkText.c_str(), toUtf8(target).c_str()) != 0)
        return errno == EEXIST ? Error::FileExists : lastError();
    return Error::Success;
}

// Opens a regular file for writing under the Windows rules for existing entries. Exclusive refuses
// any existing entry, Create allows a missing one, and without Create a missing file gives the
// lstat error. The caller owns the descriptor on success and gets -1 otherwise; with a null
// descriptor the file is opened, and created if asked, then closed again.
uint32_t openForWrite(const std::wstring& path, unsigned flags, int* descriptor)
{
    if (descriptor)
        *descriptor = -1;
    if (const uint32_t code = faultFor("file.openWrite", path))
        return code;
    const std::string native = toUtf8(path);
    struct stat info { };
    if (lstatPath(native, &info)) {
        if (flags & OpenFlag::Exclusive)
            return Error::FileExists;
        if (!S_ISREG(info.st_mode) || readOnlyMode(info))
            return Error::AccessDenied;
    } else if (!(flags & OpenFlag::Create)) {
        return lastError();
    }
    // O_NONBLOCK is for the open alone, so that a FIFO put there since the check cannot block it.
    // It is cleared again once the object has proved to be a regular file.
    int openFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (flags & OpenFlag::Create)
        openFlags |= O_CREAT;
    if (flags & OpenFlag::Exclusive)
        openFlags |= O_EXCL;
    if (flags & OpenFlag::Truncate)
        openFlags |= O_TRUNC;
    if (flags & OpenFlag::Append)
        openFlags |= O_APPEND;
    const int fd = ::open(native.c_str(), openFlags, 0644);
    if (fd < 0)
        return errno == EEXIST ? Error::FileExists : lastError();
    struct stat opened { };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return Error::AccessDenied;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (descriptor)
        *descriptor = fd;
    else
        ::close(fd);
    return Error::Success;
}

uint32_t diskFreeSpace(const std::wstring& folder, uint64_t* availableBytes)
{
    *availableBytes = 0;
    if (const uint32_t code = faultFor("volume.freeSpace", folder))
        return code;
    // Here the fault table supplies a value, not an error: a nonzero entry of 5000 is reported as
    // 5000 free bytes with Success.
    if (const uint32_t reported = Faults::take("volume.availableBytes", folder)) {
        *availableBytes = reported;
        return Error::Success;
    }
    // f_bavail leaves out the blocks reserved for the superuser. It is widened to 64 bits before
    // multiplying: 1000 blocks of 4096 bytes give 4096000.
    struct statvfs info { };
    if (::statvfs(toUtf8(folder).c_str(), &info) != 0)
        return lastError();
    *availableBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return Error::Success;
}

uint32_t flushVolume(const std::wstring& folder)
{
    if (const uint32_t code = faultFor("volume.flush", folder))
        return code;
    // Any descriptor on the file system will do for syncfs; the folder only selects which one is
    // flushed.
    const int fd = ::open(toUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    // One syncfs writes back the whole tree and its names with one journal commit, where a
    // flush per file would commit once per file.
    const uint32_t result = ::syncfs(fd) == 0 ? Error::Success : lastError();
    ::close(fd);
    return result;
}

// Starts writing back early so that a later flushVolume has less left to do. Nothing is reported,
// neither a failed open nor a failed sync, so durability still rests on that later flush.
void startVolumeFlush(const std::wstring& folder)
{
    const int fd = ::open(toUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // Detached, owning only the descriptor: no caller waits for it.
    try {
        std::thread([fd] {
            ::syncfs(fd);
            ::close(fd);
        }).detach();
    } catch (const std::system_error&) {
        ::close(fd); // no thread to spare: the later flush does it all
    }
}

} // namespace Platform

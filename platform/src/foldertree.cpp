/*
 * Walks, changes and copies folder trees through open folder descriptors, so that each step acts
 * on an entry of a pinned folder and not on a long path that may lead elsewhere by then. A caller
 * opens the top folder, lists its children and opens, deletes or copies them by single names
 * relative to it. Links are not followed into folders and a folder on another mount is not
 * entered. The pathForFaults arguments serve the fault table and the attribute store; they do not
 * choose the entry acted on.
 */
#include "platform/foldertree.h"

#include "fdio.h"
#include "filecopy.h"
#include "fileobject.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fileattributes.h"
#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace Platform {
namespace {

// What tells one object and its mount from another. A mountId of 0 means the kernel did not report
// one.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t mountId = 0;
    bool mountRoot = false;
    mode_t mode = 0;
    uid_t owner = 0;
};

// statx with the mount id: a bind mount of a folder on the same file system keeps the device number, so the
// device alone cannot tell a mount point.
bool identify(int dirfd, const char* name, int flags, Identity* identity)
{
    struct statx buffer { };
    if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_MNT_ID, &buffer)
        != 0)
        return false;
    // Major and minor share one number, the major in the upper half: 8:1 becomes 0x800000001. This
    // is not the encoding of st_dev, so compare it only with values built the same way.
    identity->device = (static_cast<uint64_t>(buffer.stx_dev_major) << 32) | buffer.stx_dev_minor;
    identity->inode = buffer.stx_ino;
    identity->mountId = (buffer.stx_mask & STATX_MNT_ID) ? buffer.stx_mnt_id : 0;
    // The mask says whether the kernel knows the attribute at all; without it the bit would mean
    // nothing.
    identity->mountRoot
        = (buffer.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (buffer.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    identity->mode = buffer.stx_mode;
    identity->owner = buffer.stx_uid;
    return true;
}

// Why a folder open without following links failed: a link is refused as such (1920), anything else not a
// folder is 267.
uint32_t openFailure(int dirfd, const std::string& path)
{
    // Kept first, because the fstatat below may overwrite it. Linux can report a link as ENOTDIR
    // when O_DIRECTORY is set, so that error needs a second look to tell a link from a plain file.
    const int error = errno;
    struct stat info { };
    if (error == ELOOP
        || ((error == ENOTDIR) && ::fstatat(dirfd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(info.st_mode)))
        return Error::CantAccessFile;
    return error == ENOTDIR ? Error::DirectoryExpected : errorFromErrno(error);
}

// A name directly inside the folder: never a path that could leave it.
bool validChildName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool onOtherMount(const Identity& parent, const Identity& child)
{
    // Any one sign is enough. The mount ids are compared only when the parent's is known; a known
    // parent id with an unreported child id counts as another mount, which errs on the side of not
    // entering.
    return child.device != parent.device || child.mountRoot || (parent.mountId && child.mountId != parent.mountId);
}

// The checks every call on an entry of an opened folder starts with: the folder, the fault table, the name.
uint32_t prepareChildCall(const FolderDescriptor& parent, const std::string& name, std::string_view faultName,
    const std::wstring& pathForFaults)
{
    // The order decides which error is seen: an invalid folder wins over a planned fault, and a
    // fault over a bad name.
    if (!parent.isValid())
        return Error::InvalidHandle;
    if (const uint32_t fault = Faults::take(faultName, pathForFaults))
        return fault;
    return validChildName(name) ? Error::Success : Error::InvalidName;
}

// A folder on another mount than its parent is a reparse point: never entered.
uint32_t refuseOtherMount(int parentFd, int childFd, Identity* childIdentity)
{
    // Both folders are identified through their descriptors, so the answer holds for the objects
    // that are open even if their names change. The child's identity is handed back to spare the
    // caller a second statx.
    Identity parentIdentity;
    if (!identify(parentFd, "", AT_EMPTY_PATH, &parentIdentity) || !identify(childFd, "", AT_EMPTY_PATH, childIdentity))
        return errorFromErrno(errno);
    return onOtherMount(parentIdentity, *childIdentity) ? Error::AccessDenied : Error::Success;
}

EntryKind kindOf(int dirfd, const char* name, mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Directory;
    if (S_ISLNK(mode)) {
        struct stat target { };
        // Flags of 0 make fstatat follow the link. A broken link therefore counts as FileLink.
        return ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode) ? EntryKind::DirectoryLink
                                                                                  : EntryKind::FileLink;
    }
    return EntryKind::Other;
}

// One entry of the folder dirfd (identified as self) by its name.
uint32_t describeChild(int dirfd, const Identity& self, const std::wstring& name, FolderChild* child)
{
    // The wide name is converted back to bytes for the lookup, so this works only for names that
    // survive the round trip; listFolderChildren keeps others away from here.
    const std::string native = toUtf8(name);
    if (!validChildName(native))
        return Error::InvalidName;
    // The entry itself is identified, not a link's target, so the device, inode and owner of a
    // link are the link's own.
    Identity identity;
    if (!identify(dirfd, native.c_str(), 0, &identity))
        return errorFromErrno(errno);
    child->name = name;
    child->kind = kindOf(dirfd, native.c_str(), identity.mode);
    child->otherMount = onOtherMount(self, identity);
    child->device = identity.device;
    child->inode = identity.inode;
    child->owner = identity.owner;
    child->validName = true;
    return Error::Success;
}

// The /proc link of a descriptor reaches exactly the object it pins, whatever its name leads to now.
std::string pinnedPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Finishes opening a folder pinned by an O_PATH descriptor: made owner-writable (and listable, so that a folder
// its owner locked can still be emptied) when it is not, then opened for listing through the same object. The
// descriptor or -1 with errno.
int openPinnedWritable(int pinned, const Identity& identity, const std::wstring& pathForFaults)
{
    // An O_PATH descriptor cannot be given to fchmod, hence the way through /proc. Mode 0555
    // becomes 0755, and the set-id and sticky bits stay. The result of chmod is not looked at: if
    // the folder is still unreadable, the open below fails and reports it.
    if ((identity.mode & S_IRWXU) != S_IRWXU && Faults::take("file.setAttributes", pathForFaults) == 0)
        ::chmod(pinnedPath(pinned).c_str(), (identity.mode | S_IRWXU) & 07777);
    return ::open(pinnedPath(pinned).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Calls visit(self, name) for every entry of the folder but "." and "..", until it returns an error, which
// ends the listing with it. The listing gets its own descriptor: closedir closes it, and the folder's position
// stays untouched; the folder itself is identified once for the whole listing.
template<typename Visit> uint32_t forEachEntry(const FolderDescriptor& folder, Visit visit)
{
    if (!folder.isValid())
        return Error::InvalidHandle;
    // Opening "." gives a separate open file with its own position, where dup would share the
    // position of the folder's descriptor.
    const int listing = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return errorFromErrno(errno);
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        ::close(listing);
        return errorFromErrno(errno);
    }
    // On failure the loop below is skipped, but the stream is still closed.
    Identity self;
    uint32_t result = identify(folder.descriptor(), "", AT_EMPTY_PATH, &self) ? Error::Success : errorFromErrno(errno);
    while (result == Error::Success) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before every call because visit may have left a value in it.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0)
                result = errorFromErrno(errno);
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            result = visit(self, entry->d_name);
    }
    ::closedir(stream);
    return result;
}

} // namespace

// Opens the top folder of a tree that is about to be emptied. Since this changes permissions on
// disk, openFolderAsItself is the call for a folder that is only to be read.
uint32_t openFolderAsItselfWritable(const std::wstring& path, FolderDescriptor* folder)
{
    folder->close();
    if (const uint32_t fault = Faults::take("file.openDelete", path))
        return fault;
    if (path.empty())
        return Error::PathNotFound;
    const std::string native = toUtf8(path);
    // O_PATH needs no permission on the folder itself, so even one with mode 0000 can be pinned
    // and then unlocked. The pin also ensures that the folder made writable is the one opened
    // afterwards.
    const OwnedDescriptor pinned(::open(native.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned.isValid())
        return openFailure(AT_FDCWD, native);
    Identity identity;
    if (!identify(pinned.get(), "", AT_EMPTY_PATH, &identity))
        return errorFromErrno(errno);
    const int fd = openPinnedWritable(pinned.get(), identity, path);
    if (fd < 0)
        return errorFromErrno(errno);
    folder->m_fd.reset(fd);
    return Error::Success;
}

uint32_t openChildFolderWritable(const FolderDescriptor& parent, const std::wstring& name,
    const std::wstring& pathForFaults, FolderDescriptor* child)
{
    return openChildFolderWritable(parent, toUtf8(name), pathForFaults, child);
}

// The same for a folder inside an open one, with the mount check added. The child descriptor is
// closed first and stays closed on every failure.
uint32_t openChildFolderWritable(const FolderDescriptor& parent, const std::string& native,
    const std::wstring& pathForFaults, FolderDescriptor* child)
{
    child->close();
    if (const uint32_t refused = prepareChildCall(parent, native, "file.openDelete", pathForFaults))
        return refused;
    const OwnedDescriptor pinned(
        ::openat(parent.descriptor(), native.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned.isValid())
        return openFailure(parent.descriptor(), native);
    Identity childIdentity;
    // This has to come before openPinnedWritable, so that a folder on another mount is refused
    // before its permissions are changed.
    if (const uint32_t refused = refuseOtherMount(parent.descriptor(), pinned.get(), &childIdentity))
        return refused;
    const int fd = openPinnedWritable(pinned.get(), childIdentity, pathForFaults);
    if (fd < 0)
        return errorFromErrno(errno);
    child->m_fd.reset(fd);
    return Error::Success;
}

uint32_t clearChildReadOnly(const FolderDescriptor& parent, const std::wstring& name, const std::wstring& pathForFaults)
{
    return clearChildReadOnly(parent, toUtf8(name), pathForFaults);
}

// Gives a file back its owner's write bit, because a file without it counts as read-only and
// Windows refuses to delete such a file. Folders, links and files that are already writable are
// left alone and give Success.
uint32_t clearChildReadOnly(
    const FolderDescriptor& parent, const std::string& native, const std::wstring& pathForFaults)
{
    if (const uint32_t refused = prepareChildCall(parent, native, "file.setAttributes", pathForFaults))
        return refused;
    // With O_NOFOLLOW a link is pinned itself and then dropped by the regular-file test, so its
    // target's mode is never touched.
    const OwnedDescriptor pinned(::openat(parent.descriptor(), native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned.isValid())
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(pinned.get(), &info) != 0)
        return errorFromErrno(errno);
    if (!S_ISREG(info.st_mode) || (info.st_mode & S_IWUSR))
        return Error::Success;
    // Only the owner's write bit is added: 0444 becomes 0644. The change goes through the pinned
    // object, so a name swapped since the check does not matter.
    return ::chmod(pinnedPath(pinned.get()).c_str(), (info.st_mode | S_IWUSR) & 07777) == 0 ? Error::Success
                                                                                            : errorFromErrno(errno);
}

// Opens a folder for listing without changing it. A folder its owner may not read fails here,
// where openFolderAsItselfWritable would first unlock it.
uint32_t openFolderAsItself(const std::wstring& path, FolderDescriptor* folder)
{
    folder->close();
    if (const uint32_t fault = Faults::take("file.openDelete", path))
        return fault;
    if (path.empty())
        return Error::PathNotFound;
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return openFailure(AT_FDCWD, toUtf8(path));
    folder->m_fd.reset(fd);
    return Error::Success;
}

// The path comes from the descriptor, so it is the folder's place now, which may differ from the
// path it was opened by.
uint32_t finalPathOfFolder(const FolderDescriptor& folder, std::wstring* path)
{
    std::string target;
    if (const uint32_t code = FdIo::linkOfDescriptor(folder.descriptor(), &target))
        return code;
    if (target.front() != '/')
        return Error::InsufficientBuffer;
    *path = fromUtf8(target);
    return Error::Success;
}

uint32_t describeFolderChild(const FolderDescriptor& folder, const std::wstring& name, FolderChild* child)
{
    if (!folder.isValid())
        return Error::InvalidHandle;
    if (!validChildName(toUtf8(name)))
        return Error::InvalidName;
    // The folder is identified on each call, since the child's mount can only be judged against
    // it. For many children listFolderChildren does this once.
    Identity self;
    if (!identify(folder.descriptor(), "", AT_EMPTY_PATH, &self))
        return errorFromErrno(errno);
    return describeChild(folder.descriptor(), self, name, child);
}

// Describes every entry of the folder. An error other than a vanished entry ends the listing and
// is returned, with the children found so far left in the vector, so use the result only on
// Success.
uint32_t listFolderChildren(const FolderDescriptor& folder, std::vector<FolderChild>* children)
{
    children->clear();
    return forEachEntry(folder, [&](const Identity& self, const char* entryName) {
        const std::string name = entryName;
        FolderChild child;
        // Such a name cannot be turned into wide text and back to the same bytes, so a lookup by
        // it could miss the entry or hit another. It is listed with validName false and no
        // details, so that the caller still knows the folder is not empty.
        if (!isValidUtf8(name)) {
            child.name = fromUtf8(name);
            child.kind = EntryKind::Other;
            child.validName = false;
            children->push_back(std::move(child));
            return Error::Success;
        }
        const uint32_t described = describeChild(folder.descriptor(), self, fromUtf8(name), &child);
        if (described == Error::FileNotFound || described == Error::PathNotFound)
            return Error::Success; // gone meanwhile
        if (described == Error::Success)
            children->push_back(std::move(child));
        return described;
    });
}

uint32_t openChildFolder(const FolderDescriptor& parent, const std::wstring& name, const std::wstring& pathForFaults,
    FolderDescriptor* child)
{
    return openChildFolder(parent, toUtf8(name), pathForFaults, child);
}

// Opens a child folder for reading, unchanged. It needs no O_PATH step, as no permission has to be
// altered before the mount check.
uint32_t openChildFolder(const FolderDescriptor& parent, const std::string& native, const std::wstring& pathForFaults,
    FolderDescriptor* child)
{
    child->close();
    if (const uint32_t refused = prepareChildCall(parent, native, "file.openDelete", pathForFaults))
        return refused;
    const int fd = ::openat(parent.descriptor(), native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return openFailure(parent.descriptor(), native);
    // Owns the descriptor during the mount check, so a refusal closes it and child receives a
    // folder only once it is accepted.
    FolderDescriptor opened;
    opened.m_fd.reset(fd);
    Identity childIdentity;
    if (const uint32_t refused = refuseOtherMount(parent.descriptor(), fd, &childIdentity))
        return refused;
    *child = std::move(opened);
    return Error::Success;
}

uint32_t deleteFolderChild(const FolderDescriptor& parent, const std::wstring& name, const std::wstring& pathForFaults)
{
    return deleteFolderChild(parent, toUtf8(name), pathForFaults);
}

// Removes one entry: a file, a link itself or an empty folder. It does not descend, so a caller
// empties a folder first, and unlike deleteFile it does not refuse a read-only file.
uint32_t deleteFolderChild(const FolderDescriptor& parent, const std::string& native, const std::wstring& pathForFaults)
{
    if (const uint32_t refused = prepareChildCall(parent, native, "file.delete", pathForFaults))
        return refused;
    struct stat info { };
    if (::fstatat(parent.descriptor(), native.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errorFromErrno(errno);
    // The store entry is dropped before the unlink, while info still describes an existing object;
    // afterwards its inode number may be given to a new file.
    Detail::forgetDeletedObject(pathForFaults, info);
    // unlinkat refuses a folder without AT_REMOVEDIR and anything else with it, so the flag
    // follows the entry's own type. A link to a folder is not a folder here and goes by a plain
    // unlink.
    const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
    return ::unlinkat(parent.descriptor(), native.c_str(), flags) == 0 ? Error::Success : errorFromErrno(errno);
}

// Lists names as the bytes the file system holds, with sizes. A name that is not valid UTF-8 needs
// no special case here and can be handed back as it is to the calls that take a std::string.
uint32_t listFolderChildrenRaw(const FolderDescriptor& folder, std::vector<RawFolderChild>* children)
{
    children->clear();
    return forEachEntry(folder, [&](const Identity& self, const char* name) {
        struct statx info { };
        if (::statx(folder.descriptor(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MNT_ID, &info)
            != 0)
            return errno == ENOENT ? Error::Success : errorFromErrno(errno); // gone meanwhile, or unreadable
        // Filled from the one statx already made, which saves a second call per entry. Only the
        // fields onOtherMount reads are set.
        Identity identity;
        identity.device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
        identity.mountId = (info.stx_mask & STATX_MNT_ID) ? info.stx_mnt_id : 0;
        identity.mountRoot
            = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
        RawFolderChild child;
        child.name = name;
        child.kind = kindOf(folder.descriptor(), name, info.stx_mode);
        child.otherMount = onOtherMount(self, identity);
        child.length = info.stx_size;
        // stx_blocks counts units of 512 bytes whatever the block size of the file system: 8
        // blocks are 4096 bytes. For a sparse file this is less than the length.
        child.allocatedBytes = info.stx_blocks * 512;
        children->push_back(std::move(child));
        return Error::Success;
    });
}

// An invalid folder, an invalid name and a failed lookup all give Missing, so Missing does not
// prove that the entry is absent.
EntryKind childKind(const FolderDescriptor& folder, const std::string& name)
{
    struct stat info { };
    if (!folder.isValid() || !validChildName(name)
        || ::fstatat(folder.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::Missing;
    return kindOf(folder.descriptor(), name.c_str(), info.st_mode);
}

uint32_t createChildFolder(
    const FolderDescriptor& parent, const std::string& name, const std::wstring& pathForFaults, FolderDescriptor* child)
{
    child->close();
    if (const uint32_t refused = prepareChildCall(parent, name, "file.createFolder", pathForFaults))
        return refused;
    // An existing entry is no error yet: the open below decides whether it is a folder that can be
    // used. The mode of a new folder is 0777 less the umask.
    if (::mkdirat(parent.descriptor(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return errorFromErrno(errno);
    const uint32_t opened = openChildFolder(parent, name, pathForFaults, child);
    // A link or a file in the way turns into AlreadyExists, since the name is taken by something
    // that is not a folder. A mount point stays AccessDenied.
    return opened == Error::CantAccessFile || opened == Error::DirectoryExpected ? Error::AlreadyExists : opened;
}

namespace {

// Opens a regular file of the folder for reading; never anything else: a FIFO would block, a link lead
// elsewhere.
uint32_t openRegularChild(
    const FolderDescriptor& folder, const std::string& name, FdIo::Descriptor* file, struct stat* info)
{
    // The descriptor lands in file even when the entry is then refused; the caller's Descriptor
    // closes it.
    file->reset(::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file->isValid())
        return errno == ELOOP ? Error::AccessDenied : errorFromErrno(errno);
    // Checked on the open file, not by name, and info is what the copy or link decision later
    // builds on.
    if (::fstat(file->get(), info) != 0 || !S_ISREG(info->st_mode))
        return Error::AccessDenied;
    return Error::Success;
}

// See copyOrLinkFolderChild: a link of the opened file into the folder gives what its copy there gives.
bool linkGivesCopy(int file, const struct stat& info, int folder)
{
    // A read-only file is left out too: deleting the source could make it writable first.
    if (info.st_nlink != 1 || (info.st_mode & 07000) || !(info.st_mode & S_IWUSR) || info.st_uid != ::geteuid()
        || info.st_gid != ::getegid())
        return false;
    // No attribute at all, on a file system that would keep one on the file (so none is kept by identity).
    if (::flistxattr(file, nullptr, 0) != 0 || ::fgetxattr(file, Detail::kAttributeName, nullptr, 0) >= 0
        || errno != ENODATA)
        return false;
    // A hard link cannot cross file systems. A set-group-id folder gives new files its own group,
    // which a link would not take on.
    struct stat target { };
    if (::fstat(folder, &target) != 0 || target.st_dev != info.st_dev || (target.st_mode & S_ISGID)
        || target.st_gid != ::getegid())
        return false;
    // A default ACL on the folder would apply to a new copy but not to a link. Only a clear "none"
    // or "not supported" passes; another error means it is unknown, so the file is copied.
    return ::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

// The common body of both copy calls. The target must not exist: whether it links or copies, an
// existing name gives FileExists and is left as it was.
uint32_t placeFolderChild(const FolderDescriptor& sourceFolder, const std::string& sourceName,
    const FolderDescriptor& targetFolder, const std::string& targetName, const std::wstring& pathForFaults,
    bool mayLink)
{
    if (!sourceFolder.isValid() || !targetFolder.isValid())
        return Error::InvalidHandle;
    if (const uint32_t refused = prepareChildCall(targetFolder, targetName, "file.copy", pathForFaults))
        return refused;
    if (!validChildName(sourceName))
        return Error::InvalidName;
    FdIo::Descriptor in;
    struct stat opened { };
    if (const uint32_t refused = openRegularChild(sourceFolder, sourceName, &in, &opened))
        return refused;
    if (mayLink && linkGivesCopy(in.get(), opened, targetFolder.descriptor())) {
        if (::linkat(sourceFolder.descriptor(), sourceName.c_str(), targetFolder.descriptor(), targetName.c_str(), 0)
            == 0)
            return Error::Success;
        // Another linkat failure, such as a file system without hard links, is not reported: the
        // copy below is tried instead.
        if (errno == EEXIST)
            return Error::FileExists;
    }
    // O_EXCL makes the new file certainly this call's own, which is what allows removing it by
    // name after a failure. Mode 0600 holds until copyOpenedFile sets the source's permission
    // bits.
    FdIo::Descriptor out(::openat(
        targetFolder.descriptor(), targetName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isValid())
        return errno == EEXIST ? Error::FileExists : errorFromErrno(errno);
    uint32_t result = Detail::copyOpenedFile(in.get(), opened, out.get());
    // release hands the descriptor over, so it is closed just once and the result of close, which
    // may carry a late write error, can be seen.
    if (::close(out.release()) != 0 && result == Error::Success)
        result = errorFromErrno(errno);
    if (result != Error::Success)
        ::unlinkat(targetFolder.descriptor(), targetName.c_str(), 0);
    return result;
}

} // namespace

uint32_t copyFolderChild(const FolderDescriptor& sourceFolder, const std::string& sourceName,
    const FolderDescriptor& targetFolder, const std::string& targetName, const std::wstring& pathForFaults)
{
    return placeFolderChild(sourceFolder, sourceName, targetFolder, targetName, pathForFaults, false);
}

// After a link both names share one file, so a later write through one shows under the other. Use
// copyFolderChild when the two must stay independent.
uint32_t copyOrLinkFolderChild(const FolderDescriptor& sourceFolder, const std::string& sourceName,
    const FolderDescriptor& targetFolder, const std::string& targetName, const std::wstring& pathForFaults)
{
    return placeFolderChild(sourceFolder, sourceName, targetFolder, targetName, pathForFaults, true);
}

// Tells beforehand whether copyOrLinkFolderChild would try a link, without creating anything. It
// is a forecast only: linkat can still fail and a copy be made. Any failure gives false, and the
// fault table is not asked.
bool folderChildLinksAsCopy(
    const FolderDescriptor& sourceFolder, const std::string& sourceName, const FolderDescriptor& folder)
{
    FdIo::Descriptor file;
    struct stat info { };
    return sourceFolder.isValid() && folder.isValid() && validChildName(sourceName)
        && openRegularChild(sourceFolder, sourceName, &file, &info) == Error::Success
        && linkGivesCopy(file.get(), info, folder.descriptor());
}

// Gives the device in the packed form of identify, the same as in FolderChild, so the two can be
// compared. Both outputs are left untouched on failure.
uint32_t identifyFolder(const FolderDescriptor& folder, uint64_t* device, uint64_t* inode)
{
    Identity identity;
    if (!folder.isValid())
        return Error::InvalidHandle;
    if (!identify(folder.descriptor(), "", AT_EMPTY_PATH, &identity))
        return errorFromErrno(errno);
    *device = identity.device;
    *inode = identity.inode;
    return Error::Success;
}

} // namespace Platform

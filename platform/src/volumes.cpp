/*
 * Answers questions about the volume behind a path: its identity, block size, name length limit,
 * root and kind. Paths are first made full and stripped of trailing slashes. Questions that need
 * something on disk go through existingAncestor, so a path not created yet is answered by the
 * nearest folder above it that can be queried. Mount boundaries are found in two ways: by
 * comparing a folder's device number with its parent's, and by reading the mount table, anew on
 * each call.
 */
#include "platform/volumes.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fullpath.h"
#include "platform/text.h"

#include <cwctype>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

// Judges the spelling alone and never touches the disk.
bool isTextRoot(const std::wstring& path)
{
    if (path == L"/")
        return true;
    // "C:" and "C:/" pass; "C:x" fails on its third character.
    if (path.size() >= 2 && path.size() <= 3 && path[1] == L':' && std::iswalpha(path[0])
        && (path.size() == 2 || path[2] == L'/'))
        return true;
    if (path.size() > 2 && path[0] == L'/' && path[1] == L'/') {
        // "//server/share" with an optional trailing separator and nothing below it.
        std::wstring rest = path.substr(2);
        if (!rest.empty() && rest.back() == L'/')
            rest.pop_back();
        // For "//server/share" the rest is "server/share" with the slash at 6. Both sides need
        // text and no second slash may follow, so "//server" and "//server/share/dir" fail.
        const size_t slash = rest.find(L'/');
        return slash != std::wstring::npos && slash > 0 && slash + 1 < rest.size()
            && rest.find(L'/', slash + 1) == std::wstring::npos;
    }
    return false;
}

std::wstring withoutTrailingSeparator(std::wstring path)
{
    // The size test keeps "/" from becoming empty.
    while (path.size() > 1 && path.back() == L'/')
        path.pop_back();
    return path;
}

std::wstring parentOf(const std::wstring& path)
{
    // "/a/b" gives "/a", "/a" gives "/", and text without a slash gives an empty string. Climbing
    // from an absolute path therefore ends at "/".
    const size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos)
        return {};
    return slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}

bool deviceOf(const std::wstring& path, dev_t* device)
{
    struct stat info { };
    // stat follows links, so the device is the target's. Any failure, not just a missing path,
    // gives false and leaves *device untouched.
    if (::stat(toUtf8(path).c_str(), &info) != 0)
        return false;
    *device = info.st_dev;
    return true;
}

bool isMountPoint(const std::wstring& path)
{
    // "/" is its own parent here, so the comparison below could not recognize it.
    if (path == L"/")
        return true;
    dev_t own = 0;
    dev_t parent = 0;
    return deviceOf(path, &own) && deviceOf(parentOf(path), &parent) && own != parent;
}

// Mount points in /proc/self/mountinfo escape blanks and backslashes as octal.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs three octal digits after the backslash: "\040" becomes 32, a blank.
        // Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct MountEntry {
    std::string point;
    std::string type;
};

// The mounts this process sees, in the order /proc/self/mountinfo lists them.
std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> entries;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point))
            continue;
        std::string field;
        // A varying number of optional fields comes before the lone "-", and the type follows it.
        // Without a "-" the type stays empty, and fileSystemTypeAt passes over the entry.
        while (fields >> field && field != "-") { }
        std::string type;
        fields >> type;
        entries.push_back({ unescapeMountField(point), type });
    }
    return entries;
}

// The file system type of the mount at exactly that point (the last one mounted there wins).
std::string fileSystemTypeAt(const std::wstring& mountPoint)
{
    // The match is on exact bytes. With no mount at that point the result is empty, which
    // isNetworkFileSystem takes as not remote.
    const std::string wanted = toUtf8(mountPoint);
    std::string found;
    for (const MountEntry& entry : readMounts())
        if (entry.point == wanted && !entry.type.empty())
            found = entry.type;
    return found;
}

bool isNetworkFileSystem(const std::string& type)
{
    for (const char* remote : { "nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs" })
        if (type == remote)
            return true;
    return false;
}

// The path itself, or its nearest existing ancestor: what a question about a volume is asked of.
uint32_t existingAncestor(const std::wstring& input, std::string* native)
{
    std::wstring path = withoutTrailingSeparator(fullPathName(input));
    // The loop below needs the leading slash: without one, the path would shrink to empty text and
    // never reach "/".
    if (path.empty() || path[0] != L'/' || (path.size() > 1 && path[1] == L'/'))
        return Error::PathNotFound;
    dev_t device = 0;
    // With only "/data" present, "/data/new/file" climbs to "/data". "/" is accepted without a
    // query.
    while (path != L"/" && !deviceOf(path, &device))
        path = parentOf(path);
    *native = toUtf8(path);
    return Error::Success;
}

} // namespace

uint32_t volumePlace(const std::wstring& path, VolumePlace* place)
{
    *place = {};
    std::string native;
    if (const uint32_t refused = existingAncestor(path, &native))
        return refused;
    struct statx info { };
    if (::statx(AT_FDCWD, native.c_str(), AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID, &info) != 0)
        return errorFromErrno(errno);
    // The major number fills the high 32 bits: device 8:1 becomes 0x800000001.
    place->device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    // stx_mask tells what the kernel really filled in; without a mount id the field is 0.
    place->mount = (info.stx_mask & STATX_MNT_ID) ? info.stx_mnt_id : 0;
    return Error::Success;
}

uint32_t volumeBlockSize(const std::wstring& folder, uint64_t* blockSize)
{
    *blockSize = 0;
    std::string native;
    if (const uint32_t refused = existingAncestor(folder, &native))
        return refused;
    struct statvfs info { };
    if (::statvfs(native.c_str(), &info) != 0)
        return errorFromErrno(errno);
    *blockSize = info.f_frsize ? info.f_frsize : info.f_bsize;
    // Never 0 on success, so a caller can divide by it; bytesInBlocks takes 1 as no rounding.
    if (*blockSize == 0)
        *blockSize = 1;
    return Error::Success;
}

uint64_t addBytesSaturating(uint64_t sum, uint64_t bytes)
{
    // The room left is compared before adding, as the sum itself could wrap: 10 bytes onto a sum 5
    // below the maximum give the maximum.
    return bytes > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + bytes;
}

uint64_t bytesInBlocks(uint64_t length, uint64_t allocatedBytes, uint64_t blockSize)
{
    // The smaller figure counts, so neither the holes of a sparse file nor space allocated past
    // its end are included. Length 5000 with 8192 allocated holds 5000, which is two blocks of
    // 4096, or 8192.
    const uint64_t held = allocatedBytes < length ? allocatedBytes : length;
    if (blockSize <= 1)
        return held;
    // Rounding up by the remainder avoids adding to held, which could overflow.
    const uint64_t blocks = held / blockSize + (held % blockSize ? 1 : 0);
    return blocks > std::numeric_limits<uint64_t>::max() / blockSize ? std::numeric_limits<uint64_t>::max()
                                                                     : blocks * blockSize;
}

uint32_t maximumNameLength(const std::wstring& folder, uint64_t* bytes)
{
    *bytes = 0;
    std::string native;
    if (const uint32_t refused = existingAncestor(folder, &native))
        return refused;
    // pathconf returns -1 both for an error and for no fixed limit, and only errno tells them
    // apart. It is cleared because a failed stat in existingAncestor may have set it.
    errno = 0;
    const long longest = ::pathconf(native.c_str(), _PC_NAME_MAX);
    if (longest < 0)
        return errno ? errorFromErrno(errno) : Error::NotSupported;
    *bytes = static_cast<uint64_t>(longest);
    return Error::Success;
}

bool isVolumeRoot(const std::wstring& input)
{
    const std::wstring path = withoutTrailingSeparator(fullPathName(input));
    if (path.empty())
        return false;
    // A root by spelling counts even when nothing exists there.
    if (isTextRoot(path) || isTextRoot(path + L"/"))
        return true;
    if (Faults::take("volume.root", path) != 0)
        return true;
    return isMountPoint(path);
}

bool holdsMountPoint(const std::wstring& input)
{
    std::string folder = toUtf8(withoutTrailingSeparator(fullPathName(input)));
    if (folder.empty())
        return false;
    // The closing slash keeps "/database" from matching "/data". An entry must also be longer than
    // this prefix, so the folder being a mount point itself does not count.
    if (folder.back() != '/')
        folder.push_back('/');
    for (const MountEntry& entry : readMounts())
        if (entry.point.size() > folder.size() && entry.point.compare(0, folder.size(), folder) == 0)
            return true;
    return false;
}

uint32_t volumePathName(const std::wstring& input, std::wstring* volume)
{
    if (volume)
        volume->clear();
    std::string native;
    if (const uint32_t refused = existingAncestor(input, &native))
        return refused;
    std::wstring path = fromUtf8(native);
    // Climbs to the first mount point: with a disk mounted at "/mnt/disk", "/mnt/disk/a/b" gives
    // "/mnt/disk". The "volume.root" fault can end the climb earlier, and "/" always ends it.
    while (path != L"/" && Faults::take("volume.root", path) == 0 && !isMountPoint(path))
        path = parentOf(path);
    if (volume)
        *volume = path;
    return Error::Success;
}

DriveType driveType(const std::wstring& volumeRoot)
{
    const std::wstring path = withoutTrailingSeparator(fullPathName(volumeRoot));
    if (path.empty())
        return DriveType::NoRootDirectory;
    // The faults are asked before the disk, so they decide even for a path that does not exist.
    if (Faults::take("volume.remote", path) != 0)
        return DriveType::Remote;
    if (Faults::take("volume.removable", path) != 0)
        return DriveType::Removable;
    dev_t device = 0;
    if (!deviceOf(path, &device))
        return DriveType::NoRootDirectory;
    // The type is looked up at exactly this path, so a volume root is expected: a folder below an
    // nfs mount matches no entry and counts as Fixed.
    return isNetworkFileSystem(fileSystemTypeAt(path)) ? DriveType::Remote : DriveType::Fixed;
}

} // namespace Platform

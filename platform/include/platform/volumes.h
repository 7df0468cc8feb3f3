#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// What GetDriveTypeW reports for a volume.
enum class DriveType {
    Unknown,
    NoRootDirectory,
    Removable,
    Fixed,
    Remote,
    CdRom,
    RamDisk,
};

// Whether a folder is the root of a volume: "/", the text roots "X:/" and "//server/share", a mount point
// (its device differs from its parent's) or a folder the fault table reports so ("volume.root", target the
// folder's full path).
bool isVolumeRoot(const std::wstring& path);

// Whether anything is mounted strictly below the folder (a bind mount of a folder of the same file system
// included), as /proc/self/mountinfo lists the mounts this process sees.
bool holdsMountPoint(const std::wstring& folder);

// GetVolumePathNameW: the root of the volume that holds the path (the path itself or its nearest
// ancestor that is a volume root; a missing path is judged by its nearest existing ancestor), as a full
// path without trailing separator ("/" for the root file system). Fails with 3 for a path that is not
// absolute on this host.
uint32_t volumePathName(const std::wstring& path, std::wstring* volume);

// Where a path lies, judged by its nearest existing ancestor when it does not exist: the device that holds
// its bytes (what free space is shared by) and the mount it is reached through. A rename moves an entry only
// within one mount; between two mounts of one device (a bind mount) it is refused, and a move copies.
struct VolumePlace {
    uint64_t device = 0;
    uint64_t mount = 0; // the mount id, 0 when the system does not tell
    bool operator==(const VolumePlace&) const = default;
};
// Fails with 3 for a path that is not absolute on this host.
uint32_t volumePlace(const std::wstring& path, VolumePlace* place);

// The allocation unit of the volume that holds a folder (judged as volumePlace does): every file takes whole
// units of it.
uint32_t volumeBlockSize(const std::wstring& folder, uint64_t* blockSize);

// The room a copy of a file takes on a volume of that block size: its length in whole blocks or, for a file
// that holds fewer bytes than its length (a sparse file, whose copy keeps its holes), what it holds in whole
// blocks. Never overflows: a sum beyond 2^64 - 1 stays there.
uint64_t bytesInBlocks(uint64_t length, uint64_t allocatedBytes, uint64_t blockSize);
uint64_t addBytesSaturating(uint64_t sum, uint64_t bytes);

// The longest name, in bytes, an entry of the folder may have (judged as volumePlace does).
uint32_t maximumNameLength(const std::wstring& folder, uint64_t* bytes);

// GetDriveTypeW of a volume root: network file systems (nfs, cifs, smb3, sshfs) are remote, everything else
// that exists is fixed. The fault table can report a volume otherwise: "volume.remote" or
// "volume.removable", target the volume root.
DriveType driveType(const std::wstring& volumeRoot);

} // namespace Platform

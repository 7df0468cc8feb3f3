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

// GetDriveTypeW of a volume root: network file systems (nfs, cifs, smb3, sshfs) are remote, everything else
// that exists is fixed. The fault table can report a volume otherwise: "volume.remote" or
// "volume.removable", target the volume root.
DriveType driveType(const std::wstring& volumeRoot);

} // namespace Platform

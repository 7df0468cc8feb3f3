#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Platform::Detail {

// Where a copy made by the caller would land: the volume, and the owner and group a new file gets.
struct CopyDestination {
    dev_t device = 0;
    uid_t owner = 0;
    gid_t group = 0;
    static CopyDestination onVolume(dev_t device);
};

// A new entry in folder takes nothing from the folder that a renamed one would lack: no default ACL, no
// set-group-id bit, and the caller's own group (the folder's, which a set-group-id bit or the file system's
// group rule would give it, is that one). info receives the folder's status. False when that cannot be told.
bool newEntriesArePlainIn(const std::string& folder, struct stat* info);

// A rename of the file at path (described by info) to the destination gives what its copy gives,
// set-id bits aside: a regular file of the caller's with one link and no extended attributes (a file
// system without them may keep attributes elsewhere, by identity), on that volume.
bool renameGivesCopy(const struct stat& info, const std::string& path, const CopyDestination& destination);

} // namespace Platform::Detail

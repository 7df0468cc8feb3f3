#pragma once

#include <string>
#include <sys/stat.h>

namespace Platform::Detail {

// A rename of the file at path (described by info) into a folder of targetDevice gives what its copy
// gives, set-id bits aside: a regular file of the caller's with one link and no extended attributes (a
// file system without them may keep attributes elsewhere, by identity), on that volume.
bool renameGivesCopy(const struct stat& info, const std::string& path, dev_t targetDevice);

} // namespace Platform::Detail

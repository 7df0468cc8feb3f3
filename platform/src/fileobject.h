#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

// Shared by the file identity and attribute units: what the attribute store and the listing
// know about one file system object.
namespace Platform::Detail {

// The extended attribute that carries an object's Windows attributes where its file system keeps them.
inline constexpr char kAttributeName[] = "user.zentrova.attributes";

struct ObjectDescription {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = 0; // 0 when the file system keeps no birth time
    uint32_t birthNanoseconds = 0;
    uint32_t attributes = 0;
    bool isDirectory = false; // for a link: its target is a folder
    bool isLink = false;
    bool isBrokenLink = false;
    bool isSpecial = false; // FIFO, socket or device
    bool attributesInStore = false; // its stored attributes come from the attribute store
    uint32_t mode = 0; // st_mode
};

// Describes the object at path relative to dirfd (statx flags: AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH), its stored attributes included; a Windows error number.
uint32_t describeObject(int dirfd, const std::string& path, int flags, ObjectDescription* description);

// For code about to delete the object it found as path (info from lstat): forgets its store entry, through
// the AttributeForgetBatch this thread started or joined, when one lives.
void forgetDeletedObject(const std::wstring& path, const struct stat& info);

} // namespace Platform::Detail

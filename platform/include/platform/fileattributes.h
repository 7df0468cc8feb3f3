#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Windows file attributes. Hidden, system, archive, temporary and not-content-indexed live in
// the machine's attribute store, keyed by device, inode and birth time, so they follow a file
// through renames and never pass to a new file that reuses an inode. Read-only is the owner's
// write permission of a regular file; directory and reparse point come from the object itself.
namespace Platform {

namespace FileAttribute {
constexpr uint32_t ReadOnly = 0x1;
constexpr uint32_t Hidden = 0x2;
constexpr uint32_t System = 0x4;
constexpr uint32_t Directory = 0x10;
constexpr uint32_t Archive = 0x20;
constexpr uint32_t Normal = 0x80;
constexpr uint32_t Temporary = 0x100;
constexpr uint32_t ReparsePoint = 0x400;
constexpr uint32_t NotContentIndexed = 0x2000;
} // namespace FileAttribute

// The attributes of a file, folder or link (a link is not followed). Normal alone when none
// applies. Fault table: "file.getAttributes".
uint32_t getFileAttributes(const std::wstring& path, uint32_t* attributes);

// Replaces the settable attributes of a file, folder or link (a link is not followed; its
// permissions are left alone). Normal, or 0, clears them all, read-only included. Clearing
// read-only makes the file owner-writable, never more. Fault table: "file.setAttributes".
uint32_t setFileAttributes(const std::wstring& path, uint32_t attributes);

// Forgets the stored attributes of a path's object, for code that deletes it.
void forgetFileAttributes(const std::wstring& path);

struct FolderEntry {
    std::wstring name;
    uint32_t attributes = 0;
};

// What a folder listing includes besides ordinary entries, as Qt's QDir::Hidden and
// QDir::System filters do: hidden entries are those with the hidden attribute or a name
// starting with "."; system entries are those with the system attribute, and FIFOs, sockets,
// devices and broken links. "." and ".." are never listed.
namespace ListFilter {
constexpr uint32_t Hidden = 0x1;
constexpr uint32_t System = 0x2;
} // namespace ListFilter

// The entries directly in a folder, in the order the file system returns them.
uint32_t listFolder(const std::wstring& path, uint32_t filter, std::vector<FolderEntry>* entries);

} // namespace Platform

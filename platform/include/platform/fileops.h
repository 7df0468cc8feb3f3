#pragma once

#include <cstdint>
#include <string>

// File operations with Windows semantics. None of them follows a symbolic link: a link is
// deleted, moved or renamed as itself and never opened for its target. Each operation consults
// the fault table under its own name (given below) with the path it acts on, so tests running
// as root reach the "access denied" and "in use" branches. Results are Windows error numbers.
namespace Platform {

// What lies at a path, seen without following a link.
enum class EntryKind {
    Missing,
    File,
    Directory,
    FileLink, // a symbolic link to a file, or dangling
    DirectoryLink, // a symbolic link to a folder (stands in for junctions and folder links too)
    Other, // FIFO, socket or device: never opened by a copy
};

EntryKind entryKind(const std::wstring& path);
inline bool isLink(EntryKind kind)
{
    return kind == EntryKind::FileLink || kind == EntryKind::DirectoryLink;
}

// DeleteFile: removes a file or a link to a file. A folder or a link to a folder gives 5, a
// read-only file (fileattributes.h) 5, a missing one 2. FIFOs and sockets are unlinked without being opened.
// Fault table: "file.delete".
uint32_t deleteFile(const std::wstring& path);

// RemoveDirectory: removes an empty folder, or a link to a folder as a link. A file gives 267.
// Fault table: "file.delete".
uint32_t removeDirectory(const std::wstring& path);

// MoveFileEx flags.
namespace MoveFlag {
constexpr unsigned ReplaceExisting = 0x1;
constexpr unsigned WriteThrough = 0x8;
} // namespace MoveFlag

// MoveFileEx within one volume: a file replaces an existing file only with ReplaceExisting; a
// folder never replaces anything (183). A folder below which a live process's image lies is not
// moved (32), as Windows keeps a running program's folder in place. Fault table: "file.move", for
// the source and the target.
uint32_t moveFile(const std::wstring& source, const std::wstring& target, unsigned flags = 0);

// Renames an entry (typically a folder) without ever replacing what exists at the target (183),
// atomically (renameat2 with RENAME_NOREPLACE). A folder below which a live process's image lies
// is not renamed (32). Fault table: "file.rename", for the source and the target.
uint32_t renameEntry(const std::wstring& source, const std::wstring& target);

// CopyFile of a regular file, keeping its permission bits. The source must be a regular file
// (a link, folder, FIFO or device gives 5 and is never opened for reading). With failIfExists
// an existing target gives 80; otherwise an existing read-only target gives 5 and a link at the
// target is refused (5) rather than written through. A partial target is removed on failure.
// Fault table: "file.copy", for the source and the target.
uint32_t copyFile(const std::wstring& source, const std::wstring& target, bool failIfExists);

// CopyFile for a source that is given up: where the result is the same, the file is moved into
// place by a rename (a missing target on the same volume, in a folder that gives a new file no
// default ACL and no group but the caller's; a source with one link, owned by the caller and its
// group, without extended attributes), which also ends the source; otherwise it is copied as
// copyFile does and the source stays. The target
// then holds the content, permission bits and write time a copy would have. Errors and the fault
// table ("file.copy", for the source and the target) as copyFile.
uint32_t copyOrMoveFile(const std::wstring& source, const std::wstring& target, bool failIfExists);

// Copies a symbolic link as a link (CopyFile with COPY_FILE_COPY_SYMLINK): a new link at the
// target holding the source link's own target text, which is never followed. A source that is
// not a link gives 5; an existing target gives 80. Fault table: "file.copy", for the source and
// the target.
uint32_t copyLink(const std::wstring& source, const std::wstring& target);

namespace OpenFlag {
constexpr unsigned Create = 0x1; // create the file when missing
constexpr unsigned Exclusive = 0x2; // fail with 80 when it exists
constexpr unsigned Truncate = 0x4;
constexpr unsigned Append = 0x8;
} // namespace OpenFlag

// Opens a file for writing and gives its descriptor (close-on-exec; the caller closes it). A
// read-only file gives 5, a link or anything but a regular file 5. Fault table: "file.openWrite".
uint32_t openForWrite(const std::wstring& path, unsigned flags, int* descriptor);

// GetDiskFreeSpaceEx: the bytes available to the caller on the volume that holds a folder.
// Fault table: "volume.freeSpace", target the folder, fails with the entry's code;
// "volume.availableBytes", target the folder, reports the entry's code as the bytes available.
uint32_t diskFreeSpace(const std::wstring& folder, uint64_t* availableBytes);

// FlushFileBuffers of the volume that holds a folder: everything written to that volume so far,
// data and names, is on the disk when it returns 0. The folder is opened as itself, never through
// a link. Fault table: "volume.flush", target the folder.
uint32_t flushVolume(const std::wstring& folder);

// Starts the same flush on a thread of its own and returns at once: a head start that leaves the
// later flushVolume less to write. Nothing is reported and nothing may rely on it; the fault
// table has no say, as no caller branches on it.
void startVolumeFlush(const std::wstring& folder);

} // namespace Platform

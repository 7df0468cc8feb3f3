#pragma once

#include "platform/fileops.h"
#include "platform/owneddescriptor.h"

#include <cstdint>
#include <string>
#include <vector>

// Walking and deleting a folder tree relative to folder descriptors: every folder is opened as itself (never
// through a link at its name) and kept open while its entries are listed, checked and deleted through it, so
// an entry swapped for a link meanwhile can never redirect a deletion outside the folder that was checked.
namespace Platform {

class FolderDescriptor {
public:
    bool isValid() const { return m_fd.isValid(); }
    int descriptor() const { return m_fd.get(); }
    void close() { m_fd.reset(); }

private:
    friend uint32_t openFolderAsItself(const std::wstring& path, FolderDescriptor* folder);
    friend uint32_t openChildFolder(const FolderDescriptor& parent, const std::string& name,
        const std::wstring& pathForFaults, FolderDescriptor* child);
    friend uint32_t openFolderAsItselfWritable(const std::wstring& path, FolderDescriptor* folder);
    friend uint32_t openChildFolderWritable(const FolderDescriptor& parent, const std::string& name,
        const std::wstring& pathForFaults, FolderDescriptor* child);
    friend uint32_t createChildFolder(const FolderDescriptor& parent, const std::string& name,
        const std::wstring& pathForFaults, FolderDescriptor* child);
    OwnedDescriptor m_fd;
};

// Opens a folder; a link at the path's last component is refused (1920), not followed. The final path tells
// whether a folder higher up was a link. Fault table: "file.openDelete", target the path.
uint32_t openFolderAsItself(const std::wstring& path, FolderDescriptor* folder);

// The physical path of an open folder ("/" separated).
uint32_t finalPathOfFolder(const FolderDescriptor& folder, std::wstring* path);

struct FolderChild {
    std::wstring name;
    EntryKind kind = EntryKind::Missing;
    // Another mount than its folder's (a mount point, a bind mount of any folder included): never entered.
    bool otherMount = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t owner = 0;
    // False when the listed name is not valid UTF-8: name then only shows it (U+FFFD for what is refused), it
    // names no entry, and nothing else is described.
    bool validName = true;
};

// Every entry of the folder but "." and "..", each described as itself (a link is not followed); an entry whose
// name is not valid UTF-8 is listed with validName false.
uint32_t listFolderChildren(const FolderDescriptor& folder, std::vector<FolderChild>* children);

// One entry of the folder, described as itself; 2 when there is none of that name.
uint32_t describeFolderChild(const FolderDescriptor& folder, const std::wstring& name, FolderChild* child);

// Opens a sub-folder by name as itself: a link gives 1920, anything but a folder 267, a folder on another
// mount than its parent 5. Fault table: "file.openDelete", target pathForFaults (the child's full path).
uint32_t openChildFolder(const FolderDescriptor& parent, const std::wstring& name, const std::wstring& pathForFaults,
    FolderDescriptor* child);

// For emptying a folder whose mode bsdtar restored read-only (Linux enforces it on the entries inside, Windows
// does not): open as openFolderAsItself and openChildFolder do, and, when the folder does not give its owner
// read, write and search access, give it (never anything to group or others) through the object that was opened, never
// through its path text, so a folder swapped for a link anywhere above it never has its mode changed. A mode that
// cannot be changed does not stop the open. Fault table: "file.openDelete", then "file.setAttributes", target the path.
uint32_t openFolderAsItselfWritable(const std::wstring& path, FolderDescriptor* folder);
uint32_t openChildFolderWritable(const FolderDescriptor& parent, const std::wstring& name,
    const std::wstring& pathForFaults, FolderDescriptor* child);

// Clears the read-only attribute of a file directly inside the folder (makes it owner-writable, never more),
// through the folder: a link, folder or special file at the name is left alone. Fault table:
// "file.setAttributes", target pathForFaults.
uint32_t clearChildReadOnly(
    const FolderDescriptor& parent, const std::wstring& name, const std::wstring& pathForFaults);

// Deletes the entry of that name inside the folder as itself: a link or file is unlinked, a folder removed
// when empty (145 otherwise, 32 for a mount point in use). The read-only attribute does not stop it, as
// after clearing the attributes on Windows. Fault table: "file.delete", target pathForFaults.
uint32_t deleteFolderChild(const FolderDescriptor& parent, const std::wstring& name, const std::wstring& pathForFaults);

// Walks that must reach every entry, whatever bytes its name holds (a name that is not valid UTF-8 is still
// somebody's file), name entries by their exact bytes: a name is never decoded into text and back, so it
// always names the entry it was listed as. The text path of each call only feeds the fault table.
struct RawFolderChild {
    std::string name; // the entry's exact bytes
    EntryKind kind = EntryKind::Missing;
    bool otherMount = false; // as FolderChild
    uint64_t length = 0; // a file's length
    uint64_t allocatedBytes = 0; // what the entry holds on its volume
};

// Every entry of the folder but "." and "..", each described as itself.
uint32_t listFolderChildrenRaw(const FolderDescriptor& folder, std::vector<RawFolderChild>* children);

// The calls above, for an entry named by its exact bytes.
uint32_t openChildFolder(const FolderDescriptor& parent, const std::string& name, const std::wstring& pathForFaults,
    FolderDescriptor* child);
uint32_t openChildFolderWritable(const FolderDescriptor& parent, const std::string& name,
    const std::wstring& pathForFaults, FolderDescriptor* child);
uint32_t clearChildReadOnly(const FolderDescriptor& parent, const std::string& name, const std::wstring& pathForFaults);
uint32_t deleteFolderChild(const FolderDescriptor& parent, const std::string& name, const std::wstring& pathForFaults);

// What is at that name inside the folder, seen as itself; Missing when nothing is.
EntryKind childKind(const FolderDescriptor& folder, const std::string& name);

// CreateDirectory of a sub-folder, which is then opened as openChildFolder does; a folder already there is
// only opened, anything else there gives 183. Fault table: "file.createFolder", target pathForFaults.
uint32_t createChildFolder(const FolderDescriptor& parent, const std::string& name, const std::wstring& pathForFaults,
    FolderDescriptor* child);

// CopyFile (with failIfExists) of a regular file of one folder to a new file of another, as copyFile does: a
// link, folder or special file is never opened (5), an existing target gives 80, a partial target is removed
// on failure; the copy keeps the holes of a sparse file. Fault table: "file.copy", target pathForFaults (the
// target's full path).
uint32_t copyFolderChild(const FolderDescriptor& sourceFolder, const std::string& sourceName,
    const FolderDescriptor& targetFolder, const std::string& targetName, const std::wstring& pathForFaults);

// copyFolderChild for a source that never changes again and is later either deleted or given back whole with
// the copies deleted first (a backup): where a hard link gives what the copy gives, the new file is a link of
// the source, which takes no room and writes no data. That is a writable regular file of the caller's own user
// and group with one link, no set-id bit and no extended attribute on a file system that keeps attributes on the file,
// linked into a folder of its mount that gives a new file no default ACL, no set-group-id bit and no other
// group. Otherwise, and when the link is refused, it is copied. Errors and fault table as copyFolderChild.
uint32_t copyOrLinkFolderChild(const FolderDescriptor& sourceFolder, const std::string& sourceName,
    const FolderDescriptor& targetFolder, const std::string& targetName, const std::wstring& pathForFaults);

// Whether copyOrLinkFolderChild would link that file into a folder that gives new entries what folder gives.
bool folderChildLinksAsCopy(
    const FolderDescriptor& sourceFolder, const std::string& sourceName, const FolderDescriptor& folder);

// The identity of an open folder.
uint32_t identifyFolder(const FolderDescriptor& folder, uint64_t* device, uint64_t* inode);

} // namespace Platform

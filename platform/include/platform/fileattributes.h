#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Windows file attributes. Hidden, system, archive, temporary and not-content-indexed are carried
// by the file or folder itself (the extended attribute "user.zentrova.attributes"), so they follow
// it through renames and go with it when it is deleted or replaced; changing them needs write
// access to it, as on Windows. What cannot carry them (a link, a FIFO, a file system without user
// extended attributes) keeps them in the attribute store: an indexed SQLite table keyed by device,
// inode and birth time, root's entries in the machine's state, a user's in their own, read
// together. Read-only is the owner's write permission of a regular file; directory and reparse
// point come from the object itself.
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

// Forgets the store entry of a path's object, for code that deletes it (what a file carries goes
// with it; nothing is rewritten when the store holds nothing).
void forgetFileAttributes(const std::wstring& path);

// For a tree removal: the store this process writes is read once, when the batch starts, and while it lives
// each object that deleteFolderChild deletes on this thread (or on a thread that joined the batch) is matched
// against that reading instead of being described and looked up on its own. Entries of deleted objects are
// forgotten as before; entries written after the batch started are left.
class AttributeForgetBatch {
public:
    AttributeForgetBatch();
    ~AttributeForgetBatch();
    AttributeForgetBatch(const AttributeForgetBatch&) = delete;
    AttributeForgetBatch& operator=(const AttributeForgetBatch&) = delete;

    struct Reading;

    // Another thread of the same removal uses the batch while a Join lives on it; the batch outlives it.
    class Join {
    public:
        explicit Join(const AttributeForgetBatch& batch);
        ~Join();
        Join(const Join&) = delete;
        Join& operator=(const Join&) = delete;

    private:
        Reading* m_previous = nullptr;
    };

private:
    std::unique_ptr<Reading> m_reading;
    Reading* m_previous = nullptr;
};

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

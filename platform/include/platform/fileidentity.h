#pragma once

#include "platform/owneddescriptor.h"
#include <cstdint>
#include <string>
#include <string_view>

// Opening a file or folder as an object, its final path and its physical identity.
// A symbolic link is a reparse point; junctions and substituted drives are modelled by
// directory links, so a path through one resolves to a different final path.
namespace Platform {

// An open file system object. Opening needs no access right, so folders and links open too
// (O_PATH); the descriptor is closed with the object.
class FileHandle {
public:
    bool isValid() const { return m_fd.isValid(); }
    int descriptor() const { return m_fd.get(); }
    void close() { m_fd.reset(); }

private:
    friend uint32_t openFileObject(const std::wstring& path, bool openReparsePoint, FileHandle* handle);
    OwnedDescriptor m_fd;
};

// Opens an existing file or folder. With openReparsePoint a link at the end of the path is
// opened as itself instead of being followed. Fault table: "file.openObject" (and
// "file.openReparsePoint" when openReparsePoint is set) with the path as target.
uint32_t openFileObject(const std::wstring& path, bool openReparsePoint, FileHandle* handle);

// The final path of an open object: absolute, "/" separated, with every link resolved except
// the object itself when it was opened as a reparse point. Fault table: "file.finalPath" with
// the final path as target.
uint32_t finalPathOfHandle(const FileHandle& handle, std::wstring* path);

struct FileObjectInfo {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t attributes = 0; // Windows file attributes (see fileattributes.h)
    bool isDirectory = false;
    bool isReparsePoint = false;
};

// Identity and attributes of an open object (device and inode identify it physically).
uint32_t queryHandleInformation(const FileHandle& handle, FileObjectInfo* info);

// A file's physical identity: the same under every path and link that reaches it, and another
// for a different file put at the same path.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;

    bool operator==(const FileIdentity&) const = default;
};

// The library's text rule for paths that are not plain local paths: with "\" read as "/",
// the text begins with "//" (network shares and the "\\?\" and "\\.\" forms), "/?/" or "/./",
// or contains "globalroot" anywhere, ignoring case.
bool isNetworkDeviceOrSpecialPath(std::wstring_view path);

// A drive root: "/" on the host, or a Windows drive letter root "X:", "X:/" or "X:\".
bool isDriveRootPath(std::wstring_view path);

// A Windows drive-letter path ("X:" followed by nothing or a separator), absolute on any host.
bool hasDriveLetterPrefix(std::wstring_view path);

} // namespace Platform

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Small files that a privileged process keeps inside a folder it does not own alone (the install
// marker in an installation root): the file and the folder that holds it are opened as
// themselves, so a link planted at either never redirects a read, write or delete elsewhere.
namespace Platform {

// Creates a folder, its missing parents first; the folder itself is created with mode 0755 and
// must be a real folder, not a link. Fault table: "file.createFolder", target the path.
uint32_t createFolderNoFollow(const std::wstring& path);

// Reads a whole file of at most maxBytes (122 when larger). Fault table: "file.openRead".
uint32_t readFileNoFollow(const std::wstring& path, size_t maxBytes, std::string* content);

enum class RewriteStage { Open, Write };

// Truncates a file (creating it with mode 0644) and writes bytes in its place. On failure
// *failedStage says whether opening failed (the old content is then untouched) or writing did.
// Fault table: "file.openWrite" fails the open, "file.write" writes only half the bytes.
uint32_t rewriteFileNoFollow(const std::wstring& path, std::string_view bytes, RewriteStage* failedStage = nullptr);

// Deletes a file (a link as itself) and forgets its stored attributes.
uint32_t deleteFileNoFollow(const std::wstring& path);

// Removes a folder when it is empty; a link is never removed through.
uint32_t removeEmptyFolder(const std::wstring& path);

} // namespace Platform

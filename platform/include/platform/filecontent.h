#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// Opens an existing file for reading (CreateFileW with read access and full sharing): a close-on-exec
// descriptor in *fd. Fails with the Windows error of the open, 5 for a folder, or the fault table's
// "file.openRead" code (target the path as given).
uint32_t openFileForReading(const std::wstring& path, int* fd);

// Reads a whole file whose size is from 1 to maxBytes: fails with 38 (end of file) for an empty file and
// 122 (buffer too small) for a larger one; *content receives the bytes actually read.
uint32_t readFileContent(const std::wstring& path, uint64_t maxBytes, std::string* content);

// Reads up to count bytes from the start of a file (fewer when it is shorter).
uint32_t readFilePrefix(const std::wstring& path, size_t count, std::string* content);

// Appends bytes to a file, creating it when missing (CreateFileW with append access, sharing read and
// write, open-or-create): one write per call. Fault table: "file.openWrite", target the path.
uint32_t appendFileContent(const std::wstring& path, const std::string& bytes);

} // namespace Platform

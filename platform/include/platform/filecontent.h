#pragma once

#include <cstdint>
#include <string>

namespace Platform {

enum class FinalLink { Follow, Refuse };

// Opens an existing regular file for reading (CreateFileW with read access and full sharing): a
// close-on-exec, blocking descriptor in *fd. The open itself never blocks, so a FIFO or device planted
// where a file is expected is refused (5) instead of hanging the reader; a folder is refused with 5 too.
// With FinalLink::Refuse a link at the path itself is refused (1920) rather than followed.
// Fault table: "file.openRead" (target the path as given).
uint32_t openFileForReading(const std::wstring& path, int* fd, FinalLink finalLink = FinalLink::Follow);

// Reads a whole regular file whose size is from 1 to maxBytes: fails with 38 (end of file) for an empty
// file and 122 (buffer too small) for a larger one; *content receives the bytes actually read.
uint32_t readFileContent(const std::wstring& path, uint64_t maxBytes, std::string* content,
                         FinalLink finalLink = FinalLink::Follow);

// Reads up to count bytes from the start of a regular file (fewer when it is shorter).
uint32_t readFilePrefix(const std::wstring& path, size_t count, std::string* content,
                        FinalLink finalLink = FinalLink::Follow);

// Appends bytes to a file, creating it when missing (CreateFileW with append access, sharing read and
// write, open-or-create): one write per call. Fault table: "file.openWrite", target the path.
uint32_t appendFileContent(const std::wstring& path, const std::string& bytes);

// Replaces a small file whole, so a crash leaves the old content or the new, never a mix: the bytes go
// to "<path>.new" (a leftover of an earlier attempt is deleted first), which is flushed to disk and then
// renamed over the path with write-through. A link at either name is replaced as itself, never written
// through. Fault tables: "file.openWrite" for the temporary file, "file.move" for the rename.
uint32_t replaceFileContent(const std::wstring& path, const std::string& bytes);

} // namespace Platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Small "key=value" record files of the stand-in's state, written atomically so a reader in
// another process sees the old or the new record whole. Some live in folders an ordinary user
// owns (a session's window table), so they are read as hostile input: without blocking, without
// following a link at the name or its folder, a regular file only, size-capped; a refusal is
// reported and reads as a missing file.
namespace Platform::StateFiles {

constexpr size_t kMaxRecordBytes = 64 * 1024;

// The whole file; false when it is missing or refused.
bool readFile(const std::string& path, std::string* content, size_t maxBytes = kMaxRecordBytes);
// A temporary file created exclusively under a name of its own beside the target, then a rename
// over it: readers see the old or the new content whole. A Windows error number.
uint32_t replaceFile(const std::string& path, std::string_view content);

bool readRecord(
    const std::string& path, std::map<std::string, std::string>* record, size_t maxBytes = kMaxRecordBytes);
// "key=value" lines through replaceFile; a Windows error number.
uint32_t writeRecord(const std::string& path, const std::map<std::string, std::string>& record);

} // namespace Platform::StateFiles

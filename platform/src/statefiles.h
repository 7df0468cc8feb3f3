#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Small "key=value" record files of the stand-in's state, written atomically so a reader in
// another process sees the old or the new record whole.
namespace Platform::StateFiles {

// The whole file, read without following a link at its name; false when it cannot be opened.
bool readFile(const std::string& path, std::string* content);
// A temporary file beside the target, then a rename over it: readers see the old or the new content whole.
// A Windows error number.
uint32_t replaceFile(const std::string& path, std::string_view content);

bool readRecord(const std::string& path, std::map<std::string, std::string>* record);
bool writeRecord(const std::string& path, const std::map<std::string, std::string>& record);

} // namespace Platform::StateFiles

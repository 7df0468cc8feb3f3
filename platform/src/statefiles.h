#pragma once

#include <map>
#include <string>

// Small "key=value" record files of the stand-in's state, written atomically so a reader in
// another process sees the old or the new record whole.
namespace Platform::StateFiles {

bool readRecord(const std::string& path, std::map<std::string, std::string>* record);
bool writeRecord(const std::string& path, const std::map<std::string, std::string>& record);

} // namespace Platform::StateFiles

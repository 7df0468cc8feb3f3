#pragma once

#include <cstdint>
#include <string>
#include <vector>

// JSON-line files of the stand-in (tray calls, session message boxes): each record is one line
// written by one append, which a test or the demo reads back. Only our own lines are read, so
// the reader knows numbers, booleans and strings, not JSON at large.
namespace Platform::JsonLines {

// The text as a quoted JSON string.
std::string quote(const std::wstring& text);

// Appends the line (creating the file's folders) under an exclusive lock, so lines of
// several processes never interleave; true when it was written whole.
bool appendLine(const std::wstring& path, const std::string& line);

// The non-empty lines of a file, oldest first; none when it cannot be read.
std::vector<std::string> readLines(const std::wstring& path);

// A member of one of our lines; 0, false or empty when it is missing.
uint32_t numberValue(const std::string& line, const char* key);
bool boolValue(const std::string& line, const char* key);
std::wstring stringValue(const std::string& line, const char* key);

} // namespace Platform::JsonLines

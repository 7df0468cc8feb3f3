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
// several processes never interleave; true when it was written whole. The file may be in a folder
// an ordinary user owns: a link at the file or its folder, anything but a regular file of the
// caller or the folder's owner with one link, a file over 4 MiB and a lock held for more than two
// seconds are refused and reported, and nothing blocks.
bool appendLine(const std::wstring& path, const std::string& line);

// The non-empty lines of a file, oldest first; none when it is missing or refused (the bounded
// read of statefiles.h, at most 4 MiB).
std::vector<std::string> readLines(const std::wstring& path);

// A member of one of our lines; 0, false or empty when it is missing.
uint32_t numberValue(const std::string& line, const char* key);
bool boolValue(const std::string& line, const char* key);
std::wstring stringValue(const std::string& line, const char* key);

} // namespace Platform::JsonLines

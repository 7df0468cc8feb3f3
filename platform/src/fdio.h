#pragma once

#include "platform/owneddescriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whole reads and writes on a descriptor, retried across interruptions, and the owned descriptor and
// line splitting the stand-in's small state files share.
namespace Platform::FdIo {

using Descriptor = OwnedDescriptor;

// What /proc/self/fd reads for an open descriptor: its path, or a text such as "socket:[...]" for an object
// without one. 6 for no descriptor, 122 for a path too long.
uint32_t linkOfDescriptor(int fd, std::string* target);

// The non-empty lines of a text, without their line feeds.
std::vector<std::string> splitLines(std::string_view content);

// Exactly size bytes; false on end of file or an error first.
bool readExact(int fd, void* data, size_t size);

// Up to count bytes from the current position (fewer at end of file): 0, or the error of a failed read,
// with *content then empty.
uint32_t readUpTo(int fd, size_t count, std::string* content);

// Everything from the current position to the end.
std::string readAll(int fd);
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, std::string_view content);

} // namespace Platform::FdIo

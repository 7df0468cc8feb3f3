#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whole reads and writes on a descriptor, retried across interruptions.
namespace Platform::FdIo {

// Everything from the current position to the end.
std::string readAll(int fd);
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, std::string_view content);

} // namespace Platform::FdIo

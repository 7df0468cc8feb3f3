#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

// SHA-256 (the uninstaller's CryptoAPI hash) as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's content, read in blocks; 0 on success, else the Windows error of opening or reading
// (the fault table's "file.openRead" applies, target the file's path).
uint32_t sha256FileHex(const std::wstring& path, std::string* hex);

// The same for an open descriptor, read from its current position to its end; 0 on success, else the
// Windows error of the read that failed. The descriptor stays open.
uint32_t sha256DescriptorHex(int fd, std::string* hex);

} // namespace Platform

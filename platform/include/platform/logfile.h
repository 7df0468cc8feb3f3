#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

// Appends bytes with one open, write and close, as log writers do. Missing folders are created
// with mode 0755 whatever the umask, the file with mode 0644. A link at the file is never
// followed and a FIFO never blocks: only a regular file is written. A root process also refuses
// a path whose folders include a link, so a folder an ordinary user prepared cannot redirect it.
// A relative path is refused rather than created under the working folder.
// Returns 0 or a Windows error number; the fault table's "log.append" can fail it.
uint32_t appendToFileNoFollow(const std::wstring& path, std::string_view bytes);

} // namespace Platform

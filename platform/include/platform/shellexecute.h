#pragma once

#include <cstdint>
#include <string>

// ShellExecuteExW with the verb "runas": the program is started again as the elevated copy (marked with
// ZENTROVA_PLATFORM_ELEVATED_COPY=1, see elevation.h), detached, in its own session, with the parameters split
// at blanks as its arguments. There is no consent prompt on this host: the fault table's "runas.declined"
// (target: the file) stands for a declined prompt, and a caller that cannot become root is refused the same
// way, with Error::Cancelled (1223). Returns 0 with *processId set, or a Windows error number.
namespace Platform {

uint32_t shellExecuteRunas(const std::wstring& file, const std::wstring& parameters, uint32_t* processId = nullptr);

} // namespace Platform

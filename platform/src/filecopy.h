#pragma once

#include <cstdint>
#include <sys/stat.h>

namespace Platform::Detail {

// Writes what a copy of the opened regular file in (described by info) holds into the new, empty file out:
// its content, where it holds data only (a hole stays a hole, so a sparse file takes no more room than its
// source), its permission bits and its times. A Windows error number.
uint32_t copyOpenedFile(int in, const struct stat& info, int out);

} // namespace Platform::Detail

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bounded waits for the whole-file locks (flock) the stand-in takes, and what holds one when a
// wait runs out.
namespace Platform::FileLocks {

// Takes an exclusive lock on the open file, retrying for at most timeoutMs; true once held.
bool lockWithin(int fd, unsigned timeoutMs);

// The processes that /proc/locks shows holding a lock on the file fd refers to.
std::vector<uint32_t> holders(int fd);

// Opens the lock file at path, creating it with mode 0600. An entry there that is not a lock file
// only the caller can open (another kind, a link, another owner, access for others, a second link)
// is removed and reported first, as a squatted Windows object goes once its handles close.
// 0 with *fd, or a Windows error.
uint32_t openPrivateLockFile(const std::string& path, int* fd);

// Opens the private lock file and takes its lock, waiting at most timeoutMs: 0 with *fd holding
// it, 1460 when the wait ran out (reported with the holder), or the open's error.
uint32_t acquirePrivateLock(const std::string& path, unsigned timeoutMs, int* fd);

// What a directory entry is, for reports: "file", "folder", "link", "FIFO", ...
std::wstring entryKindName(unsigned mode);

// "PID (image)" of each holder, comma separated, or "unknown" when /proc/locks names none.
std::wstring describeHolders(int fd);

} // namespace Platform::FileLocks

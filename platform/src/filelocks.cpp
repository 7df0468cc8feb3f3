/*
 * Takes flock locks with a bounded wait and names the processes in the way when the wait runs out.
 * acquirePrivateLock is the whole path: it opens the lock file, replacing an entry that does not
 * qualify, waits for the lock, then checks that the path still leads to the locked file. The lock
 * belongs to the open descriptor, so the caller holds it for as long as that descriptor stays
 * open.
 */
#include "filelocks.h"

#include "procfs.h"

#include "platform/errors.h"
#include "platform/eventreport.h"
#include "platform/text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace Platform::FileLocks {

bool lockWithin(int fd, unsigned timeoutMs)
{
    // The steady clock keeps the wait right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Tested after the attempt, so a timeout of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a short wait ends quickly and a long
        // one costs little. The last pause is not cut to the deadline, so the wait can overrun it
        // by up to 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::vector<uint32_t> holders(int fd)
{
    std::vector<uint32_t> found;
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return found;
    // Built in the form /proc/locks uses, device numbers in hex and the inode in decimal: device
    // 8:1 with inode 5678 gives "08:01:5678".
    char identity[64];
    std::snprintf(identity, sizeof identity, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
        static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->" and hold nothing.
        std::istringstream fields(line);
        std::string number, kind, mode, access, device;
        long long processId = 0;
        if (!(fields >> number >> kind) || kind == "->")
            continue;
        if (!(fields >> mode >> access >> processId >> device))
            continue;
        if (device == identity && processId > 0)
            found.push_back(static_cast<uint32_t>(processId));
    }
    return found;
}

std::wstring describeHolders(int fd)
{
    std::wstring text;
    for (const uint32_t processId : holders(fd)) {
        std::string image;
        // A holder may have exited, or its image may be unreadable; its process id is still worth
        // reporting.
        if (!Procfs::readImagePath(processId, &image))
            image = "?";
        text += (text.empty() ? L"" : L", ") + std::to_wstring(processId) + L" (" + fromUtf8(image) + L")";
    }
    return text.empty() ? std::wstring(L"unknown") : text;
}

std::wstring entryKindName(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return L"file";
    case S_IFDIR:
        return L"folder";
    case S_IFLNK:
        return L"link";
    case S_IFIFO:
        return L"FIFO";
    case S_IFSOCK:
        return L"socket";
    default:
        return L"device";
    }
}

uint32_t openPrivateLockFile(const std::string& path, int* fd)
{
    *fd = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // O_NOFOLLOW refuses a link as the last name and O_NONBLOCK keeps a FIFO from holding up
        // the open. The checks below then look at the opened object itself, since O_CREAT also
        // opens whatever already exists.
        const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat info { };
        if (opened >= 0 && ::fstat(opened, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
            && info.st_nlink == 1 && (info.st_mode & 077) == 0) {
            *fd = opened;
            return Error::Success;
        }
        // Saved before close can overwrite it. The errors let through below are those of an entry
        // of the wrong kind, such as ELOOP for a link, EISDIR for a folder or ENXIO for a socket;
        // others end the call.
        const int openErrno = errno;
        if (opened >= 0)
            ::close(opened);
        else if (openErrno != ELOOP && openErrno != EISDIR && openErrno != ENXIO && openErrno != EWOULDBLOCK)
            return errorFromErrno(openErrno);
        if (::lstat(path.c_str(), &info) != 0)
            continue; // gone meanwhile
        // rmdir takes an empty folder only, so a folder with content stays and the call ends with
        // AccessDenied.
        const bool folder = S_ISDIR(info.st_mode);
        const bool removed = (folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0 || errno == ENOENT;
        reportEvent(std::wstring(removed ? L"foreign entry replaced" : L"foreign entry left in place")
            + L" | path=" + fromUtf8(path) + L" | kind=" + entryKindName(info.st_mode) + L" | owner="
            + std::to_wstring(info.st_uid) + L" | links=" + std::to_wstring(info.st_nlink));
        if (!removed)
            return Error::AccessDenied;
    }
    return Error::AccessDenied;
}

uint32_t acquirePrivateLock(const std::string& path, unsigned timeoutMs, int* fd)
{
    *fd = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int opened = -1;
        if (const uint32_t code = openPrivateLockFile(path, &opened))
            return code;
        // The timeout applies to each attempt, so a file that keeps being replaced can make the
        // whole call take up to four times as long.
        if (!lockWithin(opened, timeoutMs)) {
            reportEvent(L"lock wait timed out | path=" + fromUtf8(path) + L" | waited_ms=" + std::to_wstring(timeoutMs)
                + L" | holder=" + describeHolders(opened));
            ::close(opened);
            return Error::Timeout;
        }
        // Another process may have replaced the entry while this one waited: the lock counts only
        // on the file the name still gives.
        struct stat held { };
        struct stat named { };
        if (::fstat(opened, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino) {
            *fd = opened;
            return Error::Success;
        }
        ::close(opened);
    }
    return Error::AccessDenied;
}

} // namespace Platform::FileLocks

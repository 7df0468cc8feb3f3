#include "platform/logfile.h"

#include "fdio.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

using FdIo::Descriptor;

std::vector<std::string> segments(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Opens one folder below parent, creating it when missing. Without following links, a link
// anywhere on the way fails the walk.
int openFolder(int parent, const std::string& name, bool followLinks)
{
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parent, name.c_str(), 0755) == 0) {
            // Opened as itself before the mode is set, so a swapped-in link is never changed.
            const int created = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (created >= 0) {
                ::fchmod(created, 0755);
                ::close(created);
            }
        } else if (errno != EEXIST) {
            return -1;
        }
        fd = ::openat(parent, name.c_str(), flags);
    }
    if (fd < 0)
        return -1;
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

} // namespace

uint32_t appendToFileNoFollow(const std::wstring& path, std::string_view bytes)
{
    if (path.empty() || path.front() != L'/')
        return Error::InvalidName;
    if (const uint32_t code = Faults::take("log.append", path))
        return code;

    std::vector<std::string> parts = segments(toUtf8(path));
    if (parts.empty())
        return Error::InvalidName;
    for (const std::string& part : parts)
        if (part == "." || part == "..")
            return Error::InvalidName;
    const std::string fileName = parts.back();
    parts.pop_back();

    const bool followLinks = ::geteuid() != 0;
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return errorFromErrno(errno);
    for (const std::string& part : parts) {
        const int next = openFolder(folder.get(), part, followLinks);
        if (next < 0)
            return errorFromErrno(errno);
        folder.reset(next);
    }

    Descriptor file(::openat(
        folder.get(), fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Error::AccessDenied;

    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return errorFromErrno(count < 0 ? errno : ENOSPC);
        written += static_cast<size_t>(count);
    }
    return Error::Success;
}

} // namespace Platform

#include "platform/logfile.h"

#include "fdio.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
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

// The folder the last line went to, kept open: while its path text still leads to that very folder (one stat),
// the next line is opened in it directly instead of walking and checking every segment again. A folder removed,
// replaced or made anew is walked again, so each line still lands where its path leads, by its own open.
struct LastFolder {
    std::mutex mutex;
    std::string path;
    Descriptor folder;
    dev_t device = 0;
    ino_t inode = 0;
    bool followLinks = false;
};

LastFolder& lastFolder()
{
    static LastFolder last;
    return last;
}

bool stillLeadsTo(const LastFolder& last, const std::string& path, bool followLinks)
{
    struct stat info { };
    return last.folder.get() >= 0 && last.path == path && last.followLinks == followLinks
        && ::stat(path.c_str(), &info) == 0 && info.st_dev == last.device && info.st_ino == last.inode;
}

// Walks the folders of the path from "/", creating what is missing; -1 with errno when that fails.
int walkFolders(const std::vector<std::string>& parts, bool followLinks)
{
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return -1;
    for (const std::string& part : parts) {
        const int next = openFolder(folder.get(), part, followLinks);
        if (next < 0)
            return -1;
        folder.reset(next);
    }
    return folder.release();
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
    std::string folderPath(1, '/');
    for (const std::string& part : parts) {
        if (folderPath.size() > 1)
            folderPath.push_back('/');
        folderPath.append(part);
    }
    LastFolder& last = lastFolder();
    const std::lock_guard lock(last.mutex);
    if (!stillLeadsTo(last, folderPath, followLinks)) {
        last.folder.reset(walkFolders(parts, followLinks));
        struct stat info { };
        if (last.folder.get() < 0 || ::fstat(last.folder.get(), &info) != 0) {
            const int error = errno;
            last.folder.reset();
            return errorFromErrno(error);
        }
        last.path = folderPath;
        last.device = info.st_dev;
        last.inode = info.st_ino;
        last.followLinks = followLinks;
    }

    Descriptor file(::openat(last.folder.get(), fileName.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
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

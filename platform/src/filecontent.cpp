#include "platform/filecontent.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

uint32_t readUpTo(int fd, size_t count, std::string* content)
{
    content->assign(count, '\0');
    size_t total = 0;
    while (total < count) {
        const ssize_t got = ::read(fd, content->data() + total, count - total);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            content->clear();
            return errorFromErrno(errno);
        }
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    content->resize(total);
    return Error::Success;
}

} // namespace

uint32_t openFileForReading(const std::wstring& path, int* fd)
{
    *fd = -1;
    if (path.empty())
        return Error::PathNotFound;
    if (const uint32_t fault = Faults::take("file.openRead", path); fault != 0)
        return fault;
    const int opened = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(opened, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(opened);
        return Error::AccessDenied;
    }
    *fd = opened;
    return Error::Success;
}

uint32_t readFileContent(const std::wstring& path, uint64_t maxBytes, std::string* content)
{
    content->clear();
    int fd = -1;
    if (const uint32_t error = openFileForReading(path, &fd); error != Error::Success)
        return error;
    struct stat info { };
    uint32_t error = Error::Success;
    if (::fstat(fd, &info) != 0)
        error = errorFromErrno(errno);
    else if (info.st_size <= 0)
        error = Error::HandleEof;
    else if (static_cast<uint64_t>(info.st_size) > maxBytes)
        error = Error::InsufficientBuffer;
    else
        error = readUpTo(fd, static_cast<size_t>(info.st_size), content);
    ::close(fd);
    return error;
}

uint32_t readFilePrefix(const std::wstring& path, size_t count, std::string* content)
{
    content->clear();
    int fd = -1;
    if (const uint32_t error = openFileForReading(path, &fd); error != Error::Success)
        return error;
    const uint32_t error = readUpTo(fd, count, content);
    ::close(fd);
    return error;
}

uint32_t appendFileContent(const std::wstring& path, const std::string& bytes)
{
    if (path.empty())
        return Error::PathNotFound;
    if (const uint32_t fault = Faults::take("file.openWrite", path); fault != 0)
        return fault;
    const int fd = ::open(toUtf8(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return errorFromErrno(errno);
    uint32_t error = Error::Success;
    if (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0)
            error = errorFromErrno(errno);
        else if (static_cast<size_t>(written) != bytes.size())
            error = Error::DiskFull;
    }
    ::close(fd);
    return error;
}

} // namespace Platform

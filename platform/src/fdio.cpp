/*
 * Wraps raw descriptor calls in loops, because one read or write may move fewer bytes than asked
 * or be interrupted by a signal. The loops advance by the count returned, retry on EINTR and stop
 * on any other failure. None of them closes the descriptor it is given; closing belongs to the
 * owner, which OwnedDescriptor::reset serves.
 */
#include "fdio.h"

#include "platform/errors.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace Platform {

// Closes the descriptor held so far, then takes ownership of fd; reset(-1) just closes.
void OwnedDescriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace Platform

namespace Platform::FdIo {

uint32_t linkOfDescriptor(int fd, std::string* target)
{
    if (fd < 0)
        return Error::InvalidHandle;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (length <= 0)
        return errorFromErrno(errno);
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it.
    if (length >= PATH_MAX)
        return Error::InsufficientBuffer;
    target->assign(buffer, static_cast<size_t>(length));
    return Error::Success;
}

std::vector<std::string> splitLines(std::string_view content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // For "a\n\nb" the ranges are 0-1, 2-2 and 3-4: the empty middle one is skipped, and the last
    // needs no line feed.
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        if (end > start)
            lines.emplace_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool readExact(int fd, void* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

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
    // Drops the zero padding that end of file left unfilled.
    content->resize(total);
    return Error::Success;
}

std::string readAll(int fd)
{
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // An error ends the loop as end of file does, keeping the bytes read so far.
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    return content;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool writeAll(int fd, std::string_view content)
{
    return writeAll(fd, content.data(), content.size());
}

} // namespace Platform::FdIo

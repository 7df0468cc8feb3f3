#include "fdio.h"

#include <cerrno>
#include <unistd.h>

namespace Platform::FdIo {

void Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::vector<std::string> splitLines(std::string_view content)
{
    std::vector<std::string> lines;
    size_t start = 0;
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

std::string readAll(int fd)
{
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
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

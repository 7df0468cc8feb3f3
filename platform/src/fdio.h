#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whole reads and writes on a descriptor, retried across interruptions, and the owned descriptor and
// line splitting the stand-in's small state files share.
namespace Platform::FdIo {

// Closes the descriptor it owns; -1 owns nothing.
class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int fd);
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// The non-empty lines of a text, without their line feeds.
std::vector<std::string> splitLines(std::string_view content);

// Exactly size bytes; false on end of file or an error first.
bool readExact(int fd, void* data, size_t size);

// Everything from the current position to the end.
std::string readAll(int fd);
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, std::string_view content);

} // namespace Platform::FdIo

#pragma once

#include <utility>

namespace Platform {

// One owned file descriptor: closed when it is dropped or replaced, handed on by a move. -1 owns nothing.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~OwnedDescriptor() { reset(); }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    bool isValid() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    // Closes the descriptor owned so far and owns fd.
    void reset(int fd = -1);
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace Platform

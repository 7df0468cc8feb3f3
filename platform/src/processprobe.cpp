#include "processprobe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform::Detail {
namespace {

// Called through syscall(): this C library's header declares them without C linkage.
int pidfdOpen(pid_t processId)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
}

int pidfdSendSignal(int pidfd, int signal, siginfo_t* info)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, info, 0));
}

std::string readSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string content;
    char buffer[1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return content;
}

} // namespace

bool processStartTime(uint32_t processId, uint64_t* startTime)
{
    if (processId == 0)
        return false;
    const std::string stat = readSmallFile("/proc/" + std::to_string(processId) + "/stat");
    // The command name is in parentheses and may itself hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x')
        return false;
    // Fields after the name start with field 3 (state); the start time is field 22.
    size_t position = close + 2;
    for (int field = 3; field < 22; ++field) {
        position = stat.find(' ', position);
        if (position == std::string::npos)
            return false;
        ++position;
    }
    *startTime = std::strtoull(stat.c_str() + position, nullptr, 10);
    return true;
}

int openProcessIfSame(uint32_t processId, uint64_t startTime)
{
    if (processId == 0)
        return -1;
    const int pidfd = pidfdOpen(static_cast<pid_t>(processId));
    if (pidfd < 0)
        return -1;
    // Checked after the pidfd exists: from now on the id cannot be reused under it.
    uint64_t actual = 0;
    if (!processStartTime(processId, &actual) || actual != startTime) {
        ::close(pidfd);
        return -1;
    }
    return pidfd;
}

bool signalProcess(int pidfd, int signal)
{
    return pidfdSendSignal(pidfd, signal, nullptr) == 0;
}

bool signalProcessWithValue(int pidfd, int signal, int value)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = signal;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = value;
    return pidfdSendSignal(pidfd, signal, &info) == 0;
}

bool processAlive(int pidfd)
{
    return pidfd >= 0 && pidfdSendSignal(pidfd, 0, nullptr) == 0;
}

std::string processImagePath(uint32_t processId)
{
    if (processId == 0)
        return {};
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return {};
    target.resize(static_cast<size_t>(length));
    return target;
}

} // namespace Platform::Detail

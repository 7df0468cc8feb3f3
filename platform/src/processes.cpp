#include "platform/processes.h"

#include "fdio.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/services.h"
#include "platform/text.h"
#include "procfs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace Platform {
namespace {

std::atomic<uint32_t> g_tickOffset { 0 };

std::wstring pidText(uint32_t processId)
{
    return std::to_wstring(processId);
}

// A pidfd turns readable when its process ends: 0 once one of them has, 258 at the time-out.
uint32_t waitForExit(struct pollfd* entries, size_t count, uint32_t timeoutMs)
{
    struct timespec start { };
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now { };
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        const int64_t left = static_cast<int64_t>(timeoutMs) - elapsed;
        const int ready = ::poll(entries, count, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0)
            return Error::Success;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errorFromErrno(errno);
        return Error::WaitTimeout;
    }
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_processId(std::exchange(other.m_processId, 0))
{
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        m_fd = std::move(other.m_fd);
        m_processId = std::exchange(other.m_processId, 0);
    }
    return *this;
}

void ProcessHandle::close()
{
    m_fd.reset();
    m_processId = 0;
}

uint32_t ProcessHandle::open(uint32_t processId, ProcessHandle* handle)
{
    handle->close();
    if (const uint32_t code = Faults::take("process.open", pidText(processId)))
        return code;
    if (processId == 0)
        return Error::InvalidParameter;
    const int fd = Procfs::openPidfd(processId);
    if (fd < 0)
        return errno == ESRCH || errno == EINVAL ? Error::InvalidParameter : errorFromErrno(errno);
    if (Procfs::pidfdExited(fd)) {
        ::close(fd);
        return Error::InvalidParameter;
    }
    handle->m_fd.reset(fd);
    handle->m_processId = processId;
    return Error::Success;
}

bool ProcessHandle::isRunning() const
{
    return m_fd.isValid() && !Procfs::pidfdExited(m_fd.get());
}

uint32_t ProcessHandle::wait(uint32_t timeoutMs) const
{
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    struct pollfd entry {
        m_fd.get(), POLLIN, 0
    };
    return waitForExit(&entry, 1, timeoutMs);
}

uint32_t waitForAnyProcessExit(const std::vector<const ProcessHandle*>& handles, uint32_t timeoutMs)
{
    std::vector<struct pollfd> entries;
    for (const ProcessHandle* handle : handles) {
        if (!handle || !handle->isValid())
            return Error::InvalidHandle;
        entries.push_back({ handle->m_fd.get(), POLLIN, 0 });
    }
    return waitForExit(entries.data(), entries.size(), timeoutMs);
}

uint32_t ProcessHandle::sendSignal(int signalNumber) const
{
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    if (!isRunning())
        return Error::AccessDenied;
    if (::syscall(SYS_pidfd_send_signal, m_fd.get(), signalNumber, nullptr, 0) != 0)
        return errno == ESRCH ? Error::AccessDenied : errorFromErrno(errno);
    return Error::Success;
}

uint32_t ProcessHandle::terminate() const
{
    if (const uint32_t code = Faults::take("process.terminate", pidText(m_processId)))
        return code;
    return sendSignal(SIGKILL);
}

uint32_t ProcessHandle::imagePath(std::wstring* path) const
{
    path->clear();
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    if (const uint32_t code = Faults::take("process.queryImage", pidText(m_processId)))
        return code;
    std::string image;
    const bool read = Procfs::readImagePath(m_processId, &image);
    // Read first, then check: a process still running afterwards is the one that was read.
    if (!isRunning())
        return Error::InvalidParameter;
    if (!read)
        return Error::AccessDenied;
    *path = fromUtf8(image);
    return Error::Success;
}

uint32_t ProcessHandle::imageIdentity(uint64_t* device, uint64_t* inode) const
{
    *device = 0;
    *inode = 0;
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    if (const uint32_t code = Faults::take("process.queryImage", pidText(m_processId)))
        return code;
    struct statx info { };
    const std::string link = "/proc/" + std::to_string(m_processId) + "/exe";
    const bool read = ::statx(AT_FDCWD, link.c_str(), 0, STATX_INO, &info) == 0;
    // Read first, then check: a process still running afterwards is the one that was read.
    if (!isRunning())
        return Error::InvalidParameter;
    if (!read)
        return Error::AccessDenied;
    *device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    *inode = info.stx_ino;
    return Error::Success;
}

uint32_t ProcessHandle::sessionId(uint32_t* session) const
{
    *session = 0;
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    std::string value;
    bool found = false;
    const bool read = Procfs::readEnvironmentVariable(m_processId, "ZENTROVA_PLATFORM_SESSION", &value, &found);
    if (!isRunning())
        return Error::InvalidParameter;
    if (!read)
        return Error::AccessDenied;
    *session = found ? static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)) : 0;
    return Error::Success;
}

uint32_t ProcessHandle::userId(uint32_t* user) const
{
    *user = UINT32_MAX;
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    std::string status;
    const bool read = Procfs::readFile(m_processId, "status", &status);
    if (!isRunning())
        return Error::InvalidParameter;
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    const size_t line = read ? status.find("\nUid:") : std::string::npos;
    if (line == std::string::npos)
        return Error::AccessDenied;
    unsigned int real = 0;
    unsigned int effective = 0;
    if (std::sscanf(status.c_str() + line + 5, "%u %u", &real, &effective) != 2)
        return Error::AccessDenied;
    *user = static_cast<uint32_t>(effective);
    return Error::Success;
}

uint32_t snapshotProcesses(std::vector<ProcessEntry>* processes)
{
    processes->clear();
    if (const uint32_t code = Faults::take("process.snapshot", L""))
        return code;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return errorFromErrno(errno);
    while (const dirent* item = ::readdir(folder)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(item->d_name, &end, 10);
        if (id == 0 || *end != '\0')
            continue;
        const auto processId = static_cast<uint32_t>(id);
        const int fd = Procfs::openPidfd(processId);
        // A running process that cannot be opened or read (out of descriptors) would be left out: the
        // snapshot fails instead, with that error.
        const auto fail = [&](int failure) {
            ::closedir(folder);
            processes->clear();
            return failure == 0 ? Error::IoDevice : errorFromErrno(failure);
        };
        if (fd < 0) {
            if (errno == ESRCH)
                continue; // ended since the listing: not running
            return fail(errno);
        }
        ProcessEntry entry;
        entry.processId = processId;
        entry.handle.m_fd.reset(fd);
        entry.handle.m_processId = processId;

        Procfs::ProcessStat stat;
        std::string image;
        std::string name;
        if (Procfs::readImagePath(processId, &image)) {
            name = baseName(image);
        } else if (Procfs::readFile(processId, "comm", &name)) {
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
        }
        errno = 0;
        const bool statRead = Procfs::readStat(processId, &stat);
        const int statFailure = errno;
        // What was read belongs to the pidfd's process only if that process still runs now.
        if (!entry.handle.isRunning())
            continue;
        if (!statRead)
            return fail(statFailure);
        entry.parentProcessId = stat.parentProcessId;
        entry.exeName = fromUtf8(name);
        processes->push_back(std::move(entry));
    }
    ::closedir(folder);
    return Error::Success;
}

uint32_t currentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

void endWithParentProcess(uint32_t parentId)
{
    // The death signal comes when the thread that started the child ends; the run that starts
    // the archive tool outlives it, so that is the process in practice.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (static_cast<uint32_t>(::getppid()) != parentId)
        ::_exit(127);
}

uint32_t tickCount()
{
    struct timespec now { };
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t milliseconds
        = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<uint32_t>(milliseconds + g_tickOffset.load());
}

void setTickCountOffset(uint32_t offset)
{
    g_tickOffset.store(offset);
}

uint32_t startDetachedProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
    const std::wstring& workingDirectory, uint32_t* processId)
{
    if (processId)
        *processId = 0;
    if (program.empty())
        return Error::InvalidParameter;
    // Everything the forked side needs is made here: after fork only async-signal-safe calls.
    std::vector<std::string> storage { toUtf8(program) };
    for (const std::wstring& argument : arguments)
        storage.push_back(toUtf8(argument));
    std::vector<char*> argv;
    for (std::string& text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string folder = toUtf8(workingDirectory);

    int pidPipe[2];
    int errorPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        return errorFromErrno(errno);
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int failure = errno;
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return errorFromErrno(failure);
    }
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            Services::unblockServiceControlSignals();
            int failure = 0;
            if (!folder.empty() && ::chdir(folder.c_str()) != 0)
                failure = errno;
            else
                ::execv(argv[0], argv.data());
            failure = failure ? failure : errno;
            [[maybe_unused]] const ssize_t ignored = ::write(errorPipe[1], &failure, sizeof failure);
            ::_exit(127);
        }
        const int32_t reported = child;
        [[maybe_unused]] const ssize_t ignored = ::write(pidPipe[1], &reported, sizeof reported);
        ::_exit(child < 0 ? 1 : 0);
    }
    const int forkFailure = intermediate < 0 ? errno : 0;
    ::close(pidPipe[1]);
    ::close(errorPipe[1]);
    uint32_t result = forkFailure ? errorFromErrno(forkFailure) : Error::Success;
    if (intermediate > 0) {
        int status = 0;
        while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) { }
        int32_t child = -1;
        int failure = 0;
        if (!FdIo::readExact(pidPipe[0], &child, sizeof child) || child <= 0)
            result = Error::NotEnoughMemory; // the second fork failed
        // End of file on the error pipe: the exec closed it, so the program runs.
        else if (FdIo::readExact(errorPipe[0], &failure, sizeof failure))
            result = errorFromErrno(failure);
        else if (processId)
            *processId = static_cast<uint32_t>(child);
    }
    ::close(pidPipe[0]);
    ::close(errorPipe[0]);
    return result;
}

} // namespace Platform

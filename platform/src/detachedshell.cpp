/*
 * Prepares files for, and starts, a /bin/sh that outlives its caller. The descriptor from
 * createScriptFile can be handed to startDetachedShell, which makes it the shell's standard input,
 * so the script is read from the open file and not by name. createProgramCopy separately makes a
 * runnable copy of a program. Both creators remove what is at the path and then create
 * exclusively, so an existing file or link is replaced and never written through.
 */
#include "platform/detachedshell.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform {

// On success the caller owns *descriptor and must close it; on failure it stays -1.
uint32_t createScriptFile(const std::wstring& path, const std::string& content, int* descriptor)
{
    *descriptor = -1;
    if (path.empty())
        return Error::PathNotFound;
    if (const uint32_t fault = Faults::take("file.openWrite", path); fault != 0)
        return fault;
    const std::string native = toUtf8(path);
    // unlink never follows a link; a folder in the way stays and makes the exclusive create fail.
    if (::unlink(native.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return errorFromErrno(errno);
    // Opened for reading too, because the shell later reads the script through this same open
    // file.
    const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errorFromErrno(errno);
    size_t written = 0;
    // A write may take only part: if 4 of 10 bytes are taken, the next round starts at offset 4
    // with 6 left.
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // The error is fetched before close, which may change errno. A count of 0 sets no
            // errno, so it is reported as a full disk.
            const uint32_t error = count < 0 ? errorFromErrno(errno) : Error::DiskFull;
            ::close(fd);
            return error;
        }
        written += static_cast<size_t>(count);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const uint32_t error = errorFromErrno(errno);
        ::close(fd);
        return error;
    }
    *descriptor = fd;
    return Error::Success;
}

uint32_t createProgramCopy(const std::wstring& program, const std::wstring& copy)
{
    if (program.empty() || copy.empty())
        return Error::PathNotFound;
    if (const uint32_t fault = Faults::take("file.openWrite", copy); fault != 0)
        return fault;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat check then
    // refuses everything but a regular file.
    const int source = ::open(toUtf8(program).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0)
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(source);
        return Error::AccessDenied;
    }
    const std::string target = toUtf8(copy);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        const uint32_t error = errorFromErrno(errno);
        ::close(source);
        return error;
    }
    // The mode is fixed, not taken from the source: the owner can run the copy, and others get no
    // access.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        const uint32_t error = errorFromErrno(errno);
        ::close(source);
        return error;
    }
    uint32_t result = Error::Success;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = errorFromErrno(errno);
            break;
        }
        if (got == 0)
            break;
        ssize_t written = 0;
        while (written < got) {
            const ssize_t count = ::write(fd, buffer + written, static_cast<size_t>(got - written));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                result = count < 0 ? errorFromErrno(errno) : Error::DiskFull;
                break;
            }
            written += count;
        }
        // The break above leaves only the inner write loop; this one ends the copying.
        if (result != Error::Success)
            break;
    }
    ::close(source);
    // Close can report a write error that was held back, which counts unless an earlier error is
    // already kept.
    if (::close(fd) != 0 && result == Error::Success)
        result = errorFromErrno(errno);
    // A partial copy is removed, so a failed call leaves no truncated program behind.
    if (result != Error::Success)
        ::unlink(target.c_str());
    return result;
}

// Forks twice, so the caller reaps only the short-lived first child and the shell is left to the
// system. The pipe tells how the start went: a successful exec closes its last write end and the
// read gets 0 bytes, while a failure sends the errno value.
uint32_t startDetachedShell(int scriptDescriptor, const std::wstring& workingFolder, std::string_view faultOperation)
{
    if (scriptDescriptor < 0)
        return Error::InvalidHandle;
    if (const uint32_t fault = Faults::take(faultOperation, workingFolder); fault != 0)
        return fault;
    const std::string folder = toUtf8(workingFolder);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errorFromErrno(errno);

    const pid_t child = ::fork();
    if (child < 0) {
        const uint32_t error = errorFromErrno(errno);
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        // The intermediate child: a new session, then a grandchild that nobody waits for.
        ::close(report[0]);
        ::setsid();
        const pid_t shell = ::fork();
        // _exit skips the exit handlers and stdio buffers copied from the caller. The remaining
        // process is not the session leader, so it cannot pick up a controlling terminal by
        // opening one.
        if (shell != 0)
            ::_exit(shell < 0 ? 1 : 0);
        int error = 0;
        const int null = ::open("/dev/null", O_RDWR);
        if (::dup2(scriptDescriptor, 0) < 0 || null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
            error = errno ? errno : EBADF;
        // With an empty folder the shell keeps the caller's current directory.
        if (error == 0 && !folder.empty() && ::chdir(folder.c_str()) != 0)
            error = errno;
        // The descriptors are marked close-on-exec and not closed at once, because the report pipe
        // is still needed if execl fails.
        if (error == 0) {
            // Nothing but the three standard descriptors reaches the shell.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::lseek(0, 0, SEEK_SET);
            ::execl("/bin/sh", "sh", "-s", static_cast<char*>(nullptr));
            error = errno;
        }
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    int error = 0;
    // Waits until the shell was started or has reported. The caller's own write end must be closed
    // by now, or the end of the pipe would never be seen.
    const ssize_t got = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    // A nonzero status means that the second fork failed, so no shell exists.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Error::NotEnoughMemory;
    if (got == static_cast<ssize_t>(sizeof error) && error != 0)
        return errorFromErrno(error);
    // Success says that the shell was started, not that its script succeeded.
    return Error::Success;
}

} // namespace Platform

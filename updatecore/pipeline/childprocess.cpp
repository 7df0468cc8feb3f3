#include "childprocess.h"

#include <platform/services.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace UpdateCore {
namespace {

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

} // namespace

void prepareChildProcess(QProcess* process)
{
    process->setChildProcessModifier([] { Platform::Services::unblockServiceControlSignals(); });
}

bool startDetachedChildProcess(
    const QString& program, const QStringList& arguments, const QString& workingDirectory, qint64* processId)
{
    if (processId)
        *processId = 0;
    if (program.isEmpty())
        return false;
    // Everything the forked side needs is made here: after fork only async-signal-safe calls.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(QFileInfo(program).absoluteFilePath()));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(workingDirectory);

    int pidPipe[2];
    int errorPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return false;
    }
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            Platform::Services::unblockServiceControlSignals();
            int failure = 0;
            if (!folder.isEmpty() && ::chdir(folder.constData()) != 0)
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
    ::close(pidPipe[1]);
    ::close(errorPipe[1]);
    bool started = false;
    if (intermediate > 0) {
        int status = 0;
        while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) { }
        int32_t child = -1;
        int failure = 0;
        // End of file on the error pipe: the exec closed it, so the program runs.
        started = readExact(pidPipe[0], &child, sizeof child) && child > 0
            && !readExact(errorPipe[0], &failure, sizeof failure);
        if (started && processId)
            *processId = child;
    }
    ::close(pidPipe[0]);
    ::close(errorPipe[0]);
    return started;
}

} // namespace UpdateCore

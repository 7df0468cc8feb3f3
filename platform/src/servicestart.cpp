/*
 * Starts a service's program as a detached process and later tells how it ended. startService
 * checks the record, planLaunch prepares everything the new processes need, and launchDetached
 * forks an intermediate, a monitor and the service. Two pipes tie them together: one brings the
 * service's process id and any exec error back to the caller, the other holds the service until
 * its record is saved. The monitor outlives the call and leaves a line in the service's exit file,
 * which queryServiceProcessExit matches against the record.
 */
#include "platform/services.h"

#include "fdio.h"
#include "procfs.h"
#include "servicerecords.h"

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

// Launching a service: its command line split as Windows splits it, the process started detached
// under a monitor, and how that process ended as the monitor recorded it.
namespace Platform::Services {
namespace {

// CommandLineToArgvW's rules: the program is taken up to the closing quote or the first blank;
// in arguments, 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a quote.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine)
{
    std::vector<std::wstring> arguments;
    size_t i = 0;
    const size_t size = commandLine.size();
    auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (i < size && isBlank(commandLine[i]))
        ++i;
    if (i == size)
        return arguments;
    std::wstring program;
    // The program part knows no escapes: a backslash is an ordinary character and the next quote
    // ends it. Text directly after the closing quote becomes the first argument.
    if (commandLine[i] == L'"') {
        ++i;
        while (i < size && commandLine[i] != L'"')
            program += commandLine[i++];
        if (i < size)
            ++i;
    } else {
        while (i < size && !isBlank(commandLine[i]))
            program += commandLine[i++];
    }
    arguments.push_back(program);
    for (;;) {
        while (i < size && isBlank(commandLine[i]))
            ++i;
        if (i >= size)
            break;
        std::wstring argument;
        bool quoted = false;
        // One turn takes a run of backslashes and what follows it, since only the next character
        // decides what they mean. For x\\"y z" the two backslashes shrink to one, the quote opens
        // quoting, the blank is kept and the last quote closes it, which gives x\y z.
        while (i < size && (quoted || !isBlank(commandLine[i]))) {
            size_t backslashes = 0;
            while (i < size && commandLine[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < size && commandLine[i] == L'"') {
                argument.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    argument += L'"';
                    ++i;
                } else if (quoted && i + 1 < size && commandLine[i + 1] == L'"') {
                    argument += L'"'; // "" inside quotes
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument.append(backslashes, L'\\');
                if (i < size && (quoted || !isBlank(commandLine[i])))
                    argument += commandLine[i++];
            }
        }
        // Added even when empty, so /bin/x "" y gives three entries with an empty one in the
        // middle.
        arguments.push_back(argument);
    }
    return arguments;
}

// All that the forked processes use, built before the first fork so that they need not allocate.
// The pointer lists point into the strings of the storage lists, so storage must not change once
// the pointers are taken, and a copy of the plan would still point into the original.
struct LaunchPlan {
    std::vector<std::string> argumentStorage;
    std::vector<char*> argumentPointers;
    std::vector<std::string> environmentStorage;
    std::vector<char*> environmentPointers;
    std::string outputPath;
    std::string exitPath;
    std::string exitTemporaryPath;
};

// A Windows service gets the system's environment, not its starter's; the only thing taken from the
// starter is which machine it is on, which is where the service's record lives.
void buildEnvironment(const std::wstring& serviceName, LaunchPlan* plan)
{
    std::string home = "/";
    // The home folder is that of the effective user; an account without one gets "/".
    if (const passwd* account = ::getpwuid(::geteuid()); account && account->pw_dir && *account->pw_dir)
        home = account->pw_dir;
    plan->environmentStorage = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + home,
    };
    if (const std::wstring root = stateRoot(); !root.empty())
        plan->environmentStorage.push_back("ZENTROVA_PLATFORM_ROOT=" + toUtf8(root));
    plan->environmentStorage.push_back(std::string(Detail::kServiceMarker) + "=" + toUtf8(serviceName));
    // Pointers are taken only after the last entry is in, since a further push_back could move the
    // strings and leave the pointers dangling.
    for (std::string& entry : plan->environmentStorage)
        plan->environmentPointers.push_back(entry.data());
    plan->environmentPointers.push_back(nullptr);
}

// The launch of the service's command line: 2 unless its program is an absolute path to a file that
// can be run.
uint32_t planLaunch(const Detail::Record& record, const std::string& key, LaunchPlan* plan)
{
    const std::vector<std::wstring> arguments = splitCommandLine(record.config.commandLine);
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != L'/')
        return Error::FileNotFound;
    for (const std::wstring& argument : arguments)
        plan->argumentStorage.push_back(toUtf8(argument));
    for (std::string& argument : plan->argumentStorage)
        plan->argumentPointers.push_back(argument.data());
    plan->argumentPointers.push_back(nullptr);
    // Checked ahead of any fork, so a program that is missing or may not be run is reported with
    // the record untouched.
    if (::access(plan->argumentStorage.front().c_str(), X_OK) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Error::FileNotFound : errorFromErrno(errno);
    buildEnvironment(record.config.name, plan);
    plan->outputPath = Detail::filePath(key, ".output");
    plan->exitPath = Detail::filePath(key, ".exit");
    plan->exitTemporaryPath = Detail::filePath(key, ".exit.tmp");
    return Error::Success;
}

// Only async-signal-safe calls from here to exec: the caller may have other threads.
size_t formatNumber(char* buffer, long long value)
{
    char digits[24];
    size_t count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? static_cast<unsigned long long>(-value) : value;
    // Digits come out lowest first and are copied back in reverse: -15 is stored as 5, 1 and
    // written as "-15" with length 3. The loop runs at least once so that 0 gives a digit. No
    // terminating zero is written; callers go by the length.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (negative)
        buffer[length++] = '-';
    while (count > 0)
        buffer[length++] = digits[--count];
    return length;
}

void restoreDefaultAction(int signal)
{
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(signal, &defaultAction, nullptr);
}

void keepOnExec(int fd, int target)
{
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand; a copy made by dup2 starts without it.
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

[[noreturn]] void runServiceProcess(const LaunchPlan& plan, int goRead, int reportWrite, int nullInput, int output)
{
    // Ignored signals and the blocked mask survive exec, so both are reset or the service would
    // start with the caller's settings. The calls that fail, as for SIGKILL and SIGSTOP, do no
    // harm.
    for (int signal = 1; signal < NSIG; ++signal)
        restoreDefaultAction(signal);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    // Input comes from /dev/null and both output streams go to the service's output file.
    // Descriptors from 3 up are then marked rather than closed, because goRead and reportWrite are
    // still needed until exec.
    keepOnExec(nullInput, 0);
    keepOnExec(output, 1);
    keepOnExec(output, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir("/") != 0) {
        // the folder stays the caller's; nothing depends on it
    }

    // Wait until the record names this process, so its dispatcher finds itself.
    char go = 0;
    ssize_t count;
    // read returns 0 when the caller closes its end without sending the byte, and the process then
    // leaves without running the program.
    do {
        count = ::read(goRead, &go, 1);
    } while (count < 0 && errno == EINTR);
    if (count != 1)
        ::_exit(126);
    ::close(goRead);

    ::execve(plan.argumentPointers[0], plan.argumentPointers.data(), plan.environmentPointers.data());
    // Reached only when exec failed. The caller gets errno through the pipe; after a successful
    // exec the pipe closes without data, which the caller takes as success.
    const int failure = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(reportWrite, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void runMonitor(const LaunchPlan& plan, int goRead, int reportWrite, int nullInput, int output)
{
    ::setsid();
    // An ignored SIGCHLD would reap the service before the monitor sees how it ended.
    restoreDefaultAction(SIGCHLD);
    const pid_t service = ::fork();
    if (service == 0)
        runServiceProcess(plan, goRead, reportWrite, nullInput, output);
    // The caller is not the service's parent, so it learns the id through the pipe; a failed fork
    // sends -1. The monitor then closes all its descriptors, since an open write end here would
    // keep the caller reading until the service ended.
    const int32_t reported = service;
    [[maybe_unused]] const ssize_t ignored = ::write(reportWrite, &reported, sizeof reported);
    ::close_range(0, ~0U, 0);
    if (service < 0)
        ::_exit(1);

    int status = 0;
    while (::waitpid(service, &status, 0) < 0) {
        if (errno != EINTR)
            ::_exit(1);
    }
    // The line holds process id, exit code and signal. Process 812 leaving with code 3 gives "812
    // 3 0"; killed by signal 9 it gives "812 -1 9".
    char line[80];
    size_t length = formatNumber(line, service);
    line[length++] = ' ';
    length += formatNumber(line + length, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    line[length++] = ' ';
    length += formatNumber(line + length, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    line[length++] = '\n';
    // Written under a temporary name and renamed only when complete, so a reader finds either the
    // earlier content or the whole line.
    const int fd = ::open(plan.exitTemporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length);
        ::close(fd);
        if (written)
            ::rename(plan.exitTemporaryPath.c_str(), plan.exitPath.c_str());
    }
    ::_exit(0);
}

// Launches the plan detached: caller -> intermediate (exits at once) -> monitor (own session,
// waits for the service and records its end) -> service. The service waits for "go" before
// exec, so the record can name it first (done by recordProcess).
uint32_t launchDetached(const LaunchPlan& plan, const std::function<uint32_t(uint32_t processId)>& recordProcess)
{
    // report runs from the new processes to the caller, first with the process id and then perhaps
    // with an errno; go runs from the caller to the service.
    int report[2];
    int go[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errorFromErrno(errno);
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const uint32_t code = errorFromErrno(errno);
        ::close(report[0]);
        ::close(report[1]);
        return code;
    }
    const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(plan.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    auto closeAll = [&] {
        for (int fd : { report[0], report[1], go[0], go[1], nullInput, output })
            if (fd >= 0)
                ::close(fd);
    };
    if (nullInput < 0 || output < 0) {
        closeAll();
        return Error::AccessDenied;
    }

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        const uint32_t code = errorFromErrno(errno);
        closeAll();
        return code;
    }
    if (intermediate == 0) {
        ::close(report[0]);
        ::close(go[1]);
        // The second fork leaves the monitor without a living parent here, so the caller has just
        // the intermediate to reap and gets no zombie when the monitor ends.
        const pid_t monitor = ::fork();
        if (monitor == 0)
            runMonitor(plan, go[0], report[1], nullInput, output);
        ::_exit(monitor < 0 ? 1 : 0);
    }
    ::close(report[1]);
    // Setting -1 keeps closeAll from closing the number again, when another thread may already
    // have reused it. The caller must give up its own write end of report, or its reads would not
    // reach end-of-file.
    report[1] = -1;
    ::close(go[0]);
    go[0] = -1;
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) { }

    int32_t processId = -1;
    // Covers both failed forks: without a monitor the pipe ends with no data, and without a
    // service the id is -1.
    if (!FdIo::readExact(report[0], &processId, sizeof processId) || processId <= 0) {
        closeAll();
        return Error::NotEnoughMemory;
    }
    const uint32_t recorded = recordProcess(static_cast<uint32_t>(processId));
    if (recorded != Error::Success) {
        closeAll(); // the service reads end-of-file in place of "go" and gives up
        return recorded;
    }
    const char goByte = 'g';
    [[maybe_unused]] const ssize_t ignored = ::write(go[1], &goByte, 1);
    ::close(go[1]);
    go[1] = -1;
    int execFailure = 0;
    // A complete int means exec failed with that errno; end-of-file means the program replaced the
    // process.
    const bool failed = FdIo::readExact(report[0], &execFailure, sizeof execFailure);
    closeAll();
    return failed ? errorFromErrno(execFailure) : Error::Success;
}

} // namespace

uint32_t startService(const ServiceHandle& handle)
{
    // opened holds the store lock until the return, which keeps the state check and the saved
    // StartPending together.
    Detail::HandleRecord opened("services.start", handle);
    if (opened.error())
        return opened.error();
    Detail::Record& record = opened.record;
    const std::string& key = opened.key;
    if (record.deletePending)
        return Error::ServiceMarkedForDelete;
    // The effective status is used because a service that died without reporting must be startable
    // again, whatever state its record still shows.
    if (Detail::effectiveStatus(record).currentState != State::Stopped)
        return Error::ServiceAlreadyRunning;
    if (record.config.startType == StartType::Disabled)
        return Error::ServiceDisabled;

    LaunchPlan plan;
    if (const uint32_t code = planLaunch(record, key, &plan))
        return code;
    const uint32_t launched = launchDetached(plan, [&](uint32_t processId) {
        // Runs while the service waits for its go byte. A process that is already a zombie or dead
        // is refused. The status is reset whole, so nothing from the last run remains, and the
        // start time is saved with the id because the system reuses process ids.
        Procfs::ProcessStat stat;
        if (!Procfs::readStat(processId, &stat) || stat.state == 'Z' || stat.state == 'X')
            return static_cast<uint32_t>(Error::ProcessAborted);
        record.status = ServiceStatus();
        record.status.serviceType = record.config.serviceType;
        record.status.currentState = State::StartPending;
        record.status.processId = processId;
        record.processStart = stat.startTime;
        return Detail::saveRecord(key, record);
    });
    // A failed exec is learned only after StartPending was saved, so the record goes back to
    // Stopped with the failure as its exit code.
    if (launched != Error::Success && record.status.currentState == State::StartPending) {
        record.status.currentState = State::Stopped;
        record.status.win32ExitCode = launched;
        Detail::saveRecord(key, record);
    }
    return launched;
}

uint32_t queryServiceProcessExit(const ServiceHandle& handle, ServiceProcessExit* exit)
{
    *exit = ServiceProcessExit();
    const Detail::HandleRecord opened(nullptr, handle);
    if (opened.error())
        return opened.error();
    const Detail::Record& record = opened.record;
    exit->processId = record.status.processId;
    unsigned long processId = 0;
    int exitCode = 0;
    int signal = 0;
    const std::string content = Detail::readServiceFile(opened.key, ".exit");
    // The exit file may be left from an earlier run, so it counts only when it names the record's
    // process: "812 3 0" is passed over when the record says 900. The call then still succeeds,
    // with just the process id filled in.
    if (std::sscanf(content.c_str(), "%lu %d %d", &processId, &exitCode, &signal) == 3 && processId != 0
        && processId == record.status.processId) {
        exit->exited = true;
        exit->exitCode = exitCode;
        exit->signal = signal;
    }
    return Error::Success;
}

} // namespace Platform::Services

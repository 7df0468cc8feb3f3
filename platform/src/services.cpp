#include "platform/services.h"
#include "fdio.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "procfs.h"
#include "servicerecords.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform::Services {
namespace {

std::string servicesDirectory()
{
    return toUtf8(machineStateDirectory()) + "/services";
}

std::string filePath(const std::string& key, const char* suffix)
{
    return servicesDirectory() + "/" + key + suffix;
}

std::string escapeValue(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return escaped;
}

std::string unescapeValue(const std::string& value)
{
    std::string plain;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            plain += value[i];
        }
    }
    return plain;
}

std::string readFile(const std::string& path, bool* exists = nullptr)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (exists)
        *exists = fd >= 0;
    if (fd < 0)
        return {};
    std::string content = FdIo::readAll(fd);
    ::close(fd);
    return content;
}

// A temporary file beside the target, then rename: readers see the old or the new content.
uint32_t writeFileAtomically(const std::string& path, const std::string& content)
{
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "."
        + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errorFromErrno(errno);
    const bool written = FdIo::writeAll(fd, content);
    const int writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const uint32_t code = errorFromErrno(written ? errno : writeErrno);
        ::unlink(temporary.c_str());
        return code;
    }
    return Error::Success;
}

std::string newRecordId()
{
    std::random_device device;
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", device(), device(), device(), device());
    return text;
}

uint32_t toNumber(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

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
        arguments.push_back(argument);
    }
    return arguments;
}

// Opens the record behind a handle under the store lock; 1060 when it is gone or was replaced.
uint32_t loadForHandle(const ServiceHandle& handle, Detail::Record* record, std::string* key)
{
    *key = Detail::recordKey(handle.name);
    if (key->empty() || !handle.isValid())
        return Error::InvalidHandle;
    if (!Detail::loadRecord(*key, record) || record->recordId != handle.recordId)
        return Error::ServiceDoesNotExist;
    return Error::Success;
}

// A deleted service goes once it has stopped; true when the record is gone for that reason.
bool removeIfDeletedAndStopped(const std::string& key, const Detail::Record& record)
{
    if (!record.deletePending || Detail::effectiveStatus(record).currentState != State::Stopped)
        return false;
    Detail::removeRecord(key);
    return true;
}

struct LaunchPlan {
    std::vector<std::string> argumentStorage;
    std::vector<char*> argumentPointers;
    std::vector<std::string> environmentStorage;
    std::vector<char*> environmentPointers;
    std::string outputPath;
    std::string exitPath;
    std::string exitTemporaryPath;
};

void buildEnvironment(const std::wstring& serviceName, LaunchPlan* plan)
{
    // Services run in session 0 and are never the elevated copy of a "runas" request.
    static const char* const kDropped[]
        = { "ZENTROVA_PLATFORM_SESSION=", "ZENTROVA_PLATFORM_ELEVATED_COPY=", "ZENTROVA_PLATFORM_SERVICE=" };
    for (char** entry = environ; entry && *entry; ++entry) {
        bool dropped = false;
        for (const char* prefix : kDropped)
            dropped = dropped || std::strncmp(*entry, prefix, std::strlen(prefix)) == 0;
        if (!dropped)
            plan->environmentStorage.emplace_back(*entry);
    }
    plan->environmentStorage.push_back(std::string(Detail::kServiceMarker) + "=" + toUtf8(serviceName));
    for (std::string& entry : plan->environmentStorage)
        plan->environmentPointers.push_back(entry.data());
    plan->environmentPointers.push_back(nullptr);
}

// Only async-signal-safe calls from here to exec: the caller may have other threads.
size_t formatNumber(char* buffer, long long value)
{
    char digits[24];
    size_t count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? static_cast<unsigned long long>(-value) : value;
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

void keepOnExec(int fd, int target)
{
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

[[noreturn]] void runServiceProcess(const LaunchPlan& plan, int goRead, int reportWrite, int nullInput, int output)
{
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaultAction, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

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
    do {
        count = ::read(goRead, &go, 1);
    } while (count < 0 && errno == EINTR);
    if (count != 1)
        ::_exit(126);
    ::close(goRead);

    ::execve(plan.argumentPointers[0], plan.argumentPointers.data(), plan.environmentPointers.data());
    const int failure = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(reportWrite, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void runMonitor(const LaunchPlan& plan, int goRead, int reportWrite, int nullInput, int output)
{
    ::setsid();
    // An ignored SIGCHLD would reap the service before the monitor sees how it ended.
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &defaultAction, nullptr);
    const pid_t service = ::fork();
    if (service == 0)
        runServiceProcess(plan, goRead, reportWrite, nullInput, output);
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
    char line[80];
    size_t length = formatNumber(line, service);
    line[length++] = ' ';
    length += formatNumber(line + length, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    line[length++] = ' ';
    length += formatNumber(line + length, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    line[length++] = '\n';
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
        const pid_t monitor = ::fork();
        if (monitor == 0)
            runMonitor(plan, go[0], report[1], nullInput, output);
        ::_exit(monitor < 0 ? 1 : 0);
    }
    ::close(report[1]);
    report[1] = -1;
    ::close(go[0]);
    go[0] = -1;
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) { }

    int32_t processId = -1;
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
    const bool failed = FdIo::readExact(report[0], &execFailure, sizeof execFailure);
    closeAll();
    return failed ? errorFromErrno(execFailure) : Error::Success;
}

uint64_t defaultTickCount()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Signals the recorded process and never a later one under its id: the pidfd is checked
// against the recorded start time before use. A value makes it a queued signal carrying it.
bool signalServiceProcess(const Detail::Record& record, int signal, const uint32_t* value)
{
    const int pidfd = Procfs::openPidfd(record.status.processId);
    if (pidfd < 0)
        return false;
    bool sent = false;
    if (Procfs::isSameLiveProcess(record.status.processId, record.processStart)) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        info.si_signo = signal;
        info.si_code = SI_QUEUE;
        info.si_pid = ::getpid();
        info.si_uid = ::getuid();
        info.si_value.sival_int = value ? static_cast<int>(*value) : 0;
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, value ? &info : nullptr, 0) == 0;
    }
    ::close(pidfd);
    return sent;
}

} // namespace

namespace Detail {

int controlSignalNumber()
{
    return SIGRTMIN + 3;
}

std::string recordKey(const std::wstring& name)
{
    if (name.empty() || name.size() > 256 || name == L"." || name == L"..")
        return {};
    for (const wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c < 0x20)
            return {};
    }
    return toUtf8(toLower(name));
}

StoreLock::StoreLock()
{
    if (!makeDirectories(fromUtf8(servicesDirectory())))
        return;
    m_fd = ::open((servicesDirectory() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0)
        return;
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

StoreLock::~StoreLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool loadRecord(const std::string& key, Record* record)
{
    bool exists = false;
    const std::string content = readFile(filePath(key, ".record"), &exists);
    if (!exists)
        return false;
    *record = Record();
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = unescapeValue(line.substr(equals + 1));
        if (name == "name")
            record->config.name = fromUtf8(value);
        else if (name == "display_name")
            record->config.displayName = fromUtf8(value);
        else if (name == "command_line")
            record->config.commandLine = fromUtf8(value);
        else if (name == "account")
            record->config.account = fromUtf8(value);
        else if (name == "service_type")
            record->config.serviceType = record->status.serviceType = toNumber(value);
        else if (name == "start_type")
            record->config.startType = toNumber(value);
        else if (name == "record_id")
            record->recordId = value;
        else if (name == "state")
            record->status.currentState = toNumber(value);
        else if (name == "controls_accepted")
            record->status.controlsAccepted = toNumber(value);
        else if (name == "exit_code")
            record->status.win32ExitCode = toNumber(value);
        else if (name == "specific_exit_code")
            record->status.serviceSpecificExitCode = toNumber(value);
        else if (name == "checkpoint")
            record->status.checkPoint = toNumber(value);
        else if (name == "wait_hint")
            record->status.waitHint = toNumber(value);
        else if (name == "pid")
            record->status.processId = toNumber(value);
        else if (name == "pid_start")
            record->processStart = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "delete_pending")
            record->deletePending = value == "1";
    }
    return !record->recordId.empty();
}

uint32_t saveRecord(const std::string& key, const Record& record)
{
    std::string content;
    auto add = [&content](const char* name, const std::string& value) {
        content += std::string(name) + "=" + escapeValue(value) + "\n";
    };
    add("name", toUtf8(record.config.name));
    add("display_name", toUtf8(record.config.displayName));
    add("command_line", toUtf8(record.config.commandLine));
    add("account", toUtf8(record.config.account));
    add("service_type", std::to_string(record.config.serviceType));
    add("start_type", std::to_string(record.config.startType));
    add("record_id", record.recordId);
    add("state", std::to_string(record.status.currentState));
    add("controls_accepted", std::to_string(record.status.controlsAccepted));
    add("exit_code", std::to_string(record.status.win32ExitCode));
    add("specific_exit_code", std::to_string(record.status.serviceSpecificExitCode));
    add("checkpoint", std::to_string(record.status.checkPoint));
    add("wait_hint", std::to_string(record.status.waitHint));
    add("pid", std::to_string(record.status.processId));
    add("pid_start", std::to_string(record.processStart));
    add("delete_pending", record.deletePending ? "1" : "0");
    return writeFileAtomically(filePath(key, ".record"), content);
}

void removeRecord(const std::string& key)
{
    ::unlink(filePath(key, ".record").c_str());
}

void appendHistory(const std::string& key, const ServiceStatus& status)
{
    char line[320];
    const long long time
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    const int length = std::snprintf(line, sizeof line,
        "{\"checkpoint\":%u,\"controls_accepted\":%u,\"exit_code\":%u,\"pid\":%u,"
        "\"service_type\":%u,\"specific_exit_code\":%u,\"state\":%u,\"time_ms\":%lld,"
        "\"wait_hint\":%u}\n",
        status.checkPoint, status.controlsAccepted, status.win32ExitCode, status.processId, status.serviceType,
        status.serviceSpecificExitCode, status.currentState, time, status.waitHint);
    const int fd
        = ::open(filePath(key, ".history").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    FdIo::writeAll(fd, line, static_cast<size_t>(length));
    ::close(fd);
}

ServiceStatus effectiveStatus(const Record& record)
{
    ServiceStatus status = record.status;
    if (status.currentState != State::Stopped) {
        if (!Procfs::isSameLiveProcess(status.processId, record.processStart)) {
            status.currentState = State::Stopped;
            status.win32ExitCode = Error::ProcessAborted;
            status.serviceSpecificExitCode = 0;
            status.controlsAccepted = 0;
            status.checkPoint = 0;
            status.waitHint = 0;
        }
    }
    if (status.currentState == State::Stopped)
        status.processId = 0;
    return status;
}

} // namespace Detail

uint32_t openServiceManager()
{
    return Faults::take("services.openManager", L"");
}

uint32_t createService(const ServiceConfig& config, ServiceHandle* handle)
{
    if (handle)
        *handle = ServiceHandle();
    const std::string key = Detail::recordKey(config.name);
    if (key.empty())
        return Error::InvalidName;
    if (const uint32_t fault = Faults::take("services.create", config.name))
        return fault;
    Detail::StoreLock lock;
    if (!lock.isLocked())
        return Error::AccessDenied;
    Detail::Record existing;
    if (Detail::loadRecord(key, &existing) && !removeIfDeletedAndStopped(key, existing))
        return existing.deletePending ? Error::ServiceMarkedForDelete : Error::ServiceExists;

    Detail::Record record;
    record.config = config;
    record.status.serviceType = config.serviceType;
    record.recordId = newRecordId();
    ::unlink(filePath(key, ".history").c_str());
    ::unlink(filePath(key, ".exit").c_str());
    if (const uint32_t code = Detail::saveRecord(key, record))
        return code;
    if (handle)
        *handle = ServiceHandle { config.name, record.recordId };
    return Error::Success;
}

uint32_t openService(const std::wstring& name, ServiceHandle* handle)
{
    *handle = ServiceHandle();
    const std::string key = Detail::recordKey(name);
    if (key.empty())
        return Error::InvalidName;
    if (const uint32_t fault = Faults::take("services.open", name))
        return fault;
    Detail::StoreLock lock;
    Detail::Record record;
    if (!Detail::loadRecord(key, &record) || removeIfDeletedAndStopped(key, record))
        return Error::ServiceDoesNotExist;
    if (record.deletePending)
        return Error::ServiceMarkedForDelete;
    *handle = ServiceHandle { record.config.name, record.recordId };
    return Error::Success;
}

uint32_t queryServiceConfig(const ServiceHandle& handle, ServiceConfig* config)
{
    if (const uint32_t fault = Faults::take("services.queryConfig", handle.name))
        return fault;
    Detail::StoreLock lock;
    Detail::Record record;
    std::string key;
    if (const uint32_t code = loadForHandle(handle, &record, &key))
        return code;
    *config = record.config;
    return Error::Success;
}

uint32_t queryServiceStatus(const ServiceHandle& handle, ServiceStatus* status)
{
    if (const uint32_t fault = Faults::take("services.queryStatus", handle.name))
        return fault;
    Detail::StoreLock lock;
    Detail::Record record;
    std::string key;
    if (const uint32_t code = loadForHandle(handle, &record, &key))
        return code;
    *status = Detail::effectiveStatus(record);
    removeIfDeletedAndStopped(key, record);
    return Error::Success;
}

uint32_t startService(const ServiceHandle& handle)
{
    if (const uint32_t fault = Faults::take("services.start", handle.name))
        return fault;
    Detail::StoreLock lock;
    Detail::Record record;
    std::string key;
    if (const uint32_t code = loadForHandle(handle, &record, &key))
        return code;
    if (record.deletePending)
        return Error::ServiceMarkedForDelete;
    if (Detail::effectiveStatus(record).currentState != State::Stopped)
        return Error::ServiceAlreadyRunning;
    if (record.config.startType == StartType::Disabled)
        return Error::ServiceDisabled;

    const std::vector<std::wstring> arguments = splitCommandLine(record.config.commandLine);
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != L'/')
        return Error::FileNotFound;
    LaunchPlan plan;
    for (const std::wstring& argument : arguments)
        plan.argumentStorage.push_back(toUtf8(argument));
    for (std::string& argument : plan.argumentStorage)
        plan.argumentPointers.push_back(argument.data());
    plan.argumentPointers.push_back(nullptr);
    if (::access(plan.argumentStorage.front().c_str(), X_OK) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Error::FileNotFound : errorFromErrno(errno);
    buildEnvironment(record.config.name, &plan);
    plan.outputPath = filePath(key, ".output");
    plan.exitPath = filePath(key, ".exit");
    plan.exitTemporaryPath = filePath(key, ".exit.tmp");

    const uint32_t launched = launchDetached(plan, [&](uint32_t processId) {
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
    if (launched != Error::Success && record.status.currentState == State::StartPending) {
        record.status.currentState = State::Stopped;
        record.status.win32ExitCode = launched;
        Detail::saveRecord(key, record);
    }
    return launched;
}

uint32_t controlService(const ServiceHandle& handle, uint32_t control, ServiceStatus* status)
{
    if (const uint32_t fault = Faults::take("services.control", handle.name))
        return fault;
    Detail::StoreLock lock;
    Detail::Record record;
    std::string key;
    if (const uint32_t code = loadForHandle(handle, &record, &key))
        return code;
    const ServiceStatus current = Detail::effectiveStatus(record);
    if (status)
        *status = current;
    if (control == Control::Shutdown)
        return Error::InvalidParameter;
    if (control > 255 || (control > Control::Shutdown && control < 128))
        return Error::InvalidParameter;
    if (current.currentState == State::Stopped)
        return Error::ServiceNotActive;
    if (control != Control::Interrogate) {
        const uint32_t state = current.currentState;
        if (state == State::StartPending || state == State::StopPending || state == State::ContinuePending
            || state == State::PausePending)
            return Error::ServiceCannotAcceptCtrl;
        if (control == Control::Stop && !(current.controlsAccepted & Accept::Stop))
            return Error::InvalidServiceControl;
        if ((control == Control::Pause || control == Control::Continue)
            && !(current.controlsAccepted & Accept::PauseContinue))
            return Error::InvalidServiceControl;
    }

    const bool sent = control == Control::Stop ? signalServiceProcess(record, SIGTERM, nullptr)
                                               : signalServiceProcess(record, Detail::controlSignalNumber(), &control);
    return sent ? Error::Success : Error::ServiceNotActive;
}

uint32_t deleteService(const ServiceHandle& handle)
{
    if (const uint32_t fault = Faults::take("services.delete", handle.name))
        return fault;
    Detail::StoreLock lock;
    Detail::Record record;
    std::string key;
    if (const uint32_t code = loadForHandle(handle, &record, &key))
        return code;
    if (record.deletePending)
        return Error::ServiceMarkedForDelete;
    record.deletePending = true;
    if (removeIfDeletedAndStopped(key, record))
        return Error::Success;
    return Detail::saveRecord(key, record);
}

uint32_t waitForServiceState(
    const ServiceHandle& handle, uint32_t state, uint32_t timeoutMs, ServiceStatus* last, const WaitHooks& hooks)
{
    const auto now = [&hooks] { return hooks.tickCount ? hooks.tickCount() : defaultTickCount(); };
    const uint64_t deadline = now() + timeoutMs;
    for (;;) {
        ServiceStatus status;
        if (const uint32_t code = queryServiceStatus(handle, &status))
            return code;
        if (last)
            *last = status;
        if (status.currentState == state)
            return Error::Success;
        const uint64_t current = now();
        if (current >= deadline)
            return Error::ServiceRequestTimeout;
        const uint32_t pause = static_cast<uint32_t>(std::min<uint64_t>(deadline - current, 50));
        if (hooks.sleep)
            hooks.sleep(pause);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

uint32_t stopService(const ServiceHandle& handle, uint32_t timeoutMs, ServiceStatus* last, const WaitHooks& hooks)
{
    ServiceStatus status;
    const uint32_t sent = controlService(handle, Control::Stop, &status);
    if (last)
        *last = status;
    if (sent != Error::Success && sent != Error::ServiceNotActive
        && !(sent == Error::ServiceCannotAcceptCtrl && status.currentState == State::StopPending))
        return sent;
    return waitForServiceState(handle, State::Stopped, timeoutMs, last, hooks);
}

uint32_t queryServiceProcessExit(const ServiceHandle& handle, ServiceProcessExit* exit)
{
    *exit = ServiceProcessExit();
    Detail::StoreLock lock;
    Detail::Record record;
    std::string key;
    if (const uint32_t code = loadForHandle(handle, &record, &key))
        return code;
    exit->processId = record.status.processId;
    unsigned long processId = 0;
    int exitCode = 0;
    int signal = 0;
    const std::string content = readFile(filePath(key, ".exit"));
    if (std::sscanf(content.c_str(), "%lu %d %d", &processId, &exitCode, &signal) == 3 && processId != 0
        && processId == record.status.processId) {
        exit->exited = true;
        exit->exitCode = exitCode;
        exit->signal = signal;
    }
    return Error::Success;
}

std::vector<ServiceStatus> readServiceStatusHistory(const std::wstring& name)
{
    std::vector<ServiceStatus> history;
    const std::string key = Detail::recordKey(name);
    if (key.empty())
        return history;
    const std::string content = readFile(filePath(key, ".history"));
    auto field = [](const std::string& line, const char* name) {
        const std::string marker = std::string("\"") + name + "\":";
        const size_t position = line.find(marker);
        return position == std::string::npos ? 0u : toNumber(line.substr(position + marker.size()));
    };
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        ServiceStatus status;
        status.serviceType = field(line, "service_type");
        status.currentState = field(line, "state");
        status.controlsAccepted = field(line, "controls_accepted");
        status.win32ExitCode = field(line, "exit_code");
        status.serviceSpecificExitCode = field(line, "specific_exit_code");
        status.checkPoint = field(line, "checkpoint");
        status.waitHint = field(line, "wait_hint");
        status.processId = field(line, "pid");
        history.push_back(status);
    }
    return history;
}

std::wstring serviceFilePath(const std::wstring& name, const std::wstring& suffix)
{
    const std::string key = Detail::recordKey(name);
    return key.empty() ? std::wstring() : fromUtf8(filePath(key, "")) + suffix;
}

} // namespace Platform::Services

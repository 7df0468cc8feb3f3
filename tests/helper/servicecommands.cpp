#include "helpercommands.h"

#include <platform/platform.h>
#include <platform/services.h>
#include <platform/text.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

namespace Services = Platform::Services;

bool fileExists(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

void waitForFile(const std::string& path)
{
    while (!fileExists(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void appendLine(const std::string& path, const std::string& line)
{
    std::ofstream(path, std::ios::app) << line << '\n';
}

std::string signalMaskLine()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0)
            return line;
    }
    return {};
}

// The names of the variables the process was started with (not what it set itself), sorted.
std::string initialEnvironmentNames()
{
    std::ifstream environment("/proc/self/environ", std::ios::binary);
    std::vector<std::string> names;
    std::string entry;
    while (std::getline(environment, entry, '\0'))
        names.push_back(entry.substr(0, entry.find('=')));
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

// What a test wants to know about the process the service manager started.
void writeProbe(const std::string& path)
{
    std::string descriptors;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            descriptors += std::string(descriptors.empty() ? "" : ",") + entry->d_name;
        }
        ::closedir(folder);
    }
    const char* marker = std::getenv("ZENTROVA_PLATFORM_SERVICE");
    char folder[4096] = {};
    std::ofstream probe(path);
    probe << "session=" << Platform::currentSessionId() << '\n'
          << "descriptors=" << descriptors << '\n'
          << "marker=" << (marker ? marker : "") << '\n'
          << "folder=" << (::getcwd(folder, sizeof folder) ? folder : "") << '\n'
          << "environment=" << initialEnvironmentNames() << '\n'
          << "root=" << (std::getenv("ZENTROVA_PLATFORM_ROOT") ? std::getenv("ZENTROVA_PLATFORM_ROOT") : "") << '\n'
          << signalMaskLine() << '\n';
}

struct ServiceOptions {
    std::string name;
    int exitCode = 0;
    std::string controlsFile; // each control received, one a line
    std::string gateFile; // RUNNING only once this file exists
    std::string registerGateFile; // the handler is registered only once this file exists
    std::string probeFile;
    std::string holdStopFile; // after a stop, STOPPED only once this file exists
    bool ignoreStop = false;
    bool exitWithoutStopped = false; // a crash after STOP_PENDING
};

ServiceOptions parseServiceOptions(const std::vector<std::string>& arguments)
{
    ServiceOptions options;
    options.name = arguments.empty() ? std::string() : arguments.front();
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const std::string value = i + 1 < arguments.size() ? arguments[i + 1] : std::string();
        if (option == "--exit")
            options.exitCode = std::atoi(value.c_str()), ++i;
        else if (option == "--controls")
            options.controlsFile = value, ++i;
        else if (option == "--gate")
            options.gateFile = value, ++i;
        else if (option == "--register-gate")
            options.registerGateFile = value, ++i;
        else if (option == "--probe")
            options.probeFile = value, ++i;
        else if (option == "--hold-stop")
            options.holdStopFile = value, ++i;
        else if (option == "--ignore-stop")
            options.ignoreStop = true;
        else if (option == "--exit-without-stopped")
            options.exitWithoutStopped = true;
    }
    return options;
}

Services::ServiceStatus statusOf(uint32_t state, uint32_t controls, uint32_t waitHint)
{
    Services::ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = controls;
    status.waitHint = waitHint;
    return status;
}

// service NAME [--exit N] [--controls FILE] [--gate FILE] [--register-gate FILE] [--probe FILE]
//              [--hold-stop FILE] [--ignore-stop] [--exit-without-stopped]
// A small service: runs the dispatcher, reports START_PENDING and RUNNING, and on STOP reports
// STOP_PENDING and STOPPED. Prints "dispatcher=CODE" and exits with the --exit code.
int runService(const std::vector<std::string>& arguments)
{
    Services::blockServiceControlSignals();
    const ServiceOptions options = parseServiceOptions(arguments);
    const std::wstring name = Platform::fromUtf8(options.name);
    if (!options.probeFile.empty())
        writeProbe(options.probeFile); // what the process was given, before the dispatcher adds its own

    std::mutex mutex;
    std::condition_variable stopped;
    bool stopRequested = false;
    Services::ServiceStatusHandle statusHandle = 0;

    const uint32_t result = Services::startServiceDispatcher(name, [&](const std::vector<std::wstring>&) {
        if (!options.registerGateFile.empty())
            waitForFile(options.registerGateFile);
        std::unique_lock registration(mutex); // the handler waits until the handle is stored
        statusHandle = Services::registerServiceControlHandler(name, [&](uint32_t control) {
            if (!options.controlsFile.empty())
                appendLine(options.controlsFile, std::to_string(control));
            if ((control != Services::Control::Stop && control != Services::Control::Shutdown) || options.ignoreStop)
                return;
            std::lock_guard lock(mutex);
            Services::setServiceStatus(statusHandle, statusOf(Services::State::StopPending, 5, 3000));
            if (options.exitWithoutStopped)
                ::_exit(options.exitCode);
            stopRequested = true;
            stopped.notify_all();
        });
        registration.unlock();
        if (statusHandle == 0)
            return;
        Services::setServiceStatus(statusHandle, statusOf(Services::State::StartPending, 0, 5000));
        if (!options.gateFile.empty())
            waitForFile(options.gateFile);
        {
            std::unique_lock lock(mutex);
            // A stop during start-up must not be followed by RUNNING.
            if (!stopRequested)
                Services::setServiceStatus(statusHandle, statusOf(Services::State::Running, 5, 0));
            stopped.wait(lock, [&] { return stopRequested; });
        }
        if (!options.holdStopFile.empty())
            waitForFile(options.holdStopFile); // stays STOP_PENDING meanwhile
        Services::setServiceStatus(statusHandle, statusOf(Services::State::Stopped, 5, 0));
    });
    std::printf("dispatcher=%u\n", result);
    std::fflush(stdout);
    return options.exitCode;
}

// write-signal-mask FILE: writes this process's SigBlk line.
int runWriteSignalMask(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return 64;
    std::ofstream(arguments.front()) << signalMaskLine() << '\n';
    return 0;
}

// child-signal-mask FILE unblock|keep: blocks the control signals as a service's main does,
// then starts "write-signal-mask FILE" with or without unblocking them in the child.
int runChildSignalMask(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    Services::blockServiceControlSignals();
    const bool unblock = arguments[1] == "unblock";
    const pid_t child = ::fork();
    if (child == 0) {
        if (unblock)
            Services::unblockServiceControlSignals();
        ::execl(
            "/proc/self/exe", "zv_testhelper", "write-signal-mask", arguments[0].c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// service-query NAME RECORD_ID: queries the status of the service through a handle of that
// record and prints "result=CODE" and what the call reported.
int runServiceQuery(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 2)
        return 64;
    printReportedEvents();
    const Services::ServiceHandle handle { Platform::fromUtf8(arguments[0]), arguments[1] };
    Services::ServiceStatus status;
    std::printf("result=%u\n", Services::queryServiceStatus(handle, &status));
    return 0;
}

const HelperCommandRegistration serviceCommand("service", &runService);
const HelperCommandRegistration serviceQueryCommand("service-query", &runServiceQuery);
const HelperCommandRegistration writeSignalMaskCommand("write-signal-mask", &runWriteSignalMask);
const HelperCommandRegistration childSignalMaskCommand("child-signal-mask", &runChildSignalMask);

} // namespace

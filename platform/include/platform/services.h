#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The Service Control Manager stand-in. A service is a record under the machine state
// ("<machine state>/services/<lower-case name>.record"): configuration, last reported status,
// the process that runs it and a delete mark. Records are rewritten atomically under one lock,
// so readers in other processes never see half a record. Names compare without regard to case.
//
// Starting a service launches its command line detached (own session, no inherited
// descriptors, standard input from /dev/null, output appended to "<name>.output"), in Windows
// session 0, with ZENTROVA_PLATFORM_SERVICE naming the service; the record holds the process id,
// and only that process can connect its dispatcher. A monitor process records how the service
// process ended in "<name>.exit". Each status report of the service is appended to
// "<name>.history" (one JSON line), which survives deletion of the record and is restarted by
// createService.
//
// Every operation consults the fault table as "services.<operation>" with the service name as
// target ("services.openManager" with an empty target).
namespace Platform::Services {

namespace State {
constexpr uint32_t Stopped = 1;
constexpr uint32_t StartPending = 2;
constexpr uint32_t StopPending = 3;
constexpr uint32_t Running = 4;
constexpr uint32_t ContinuePending = 5;
constexpr uint32_t PausePending = 6;
constexpr uint32_t Paused = 7;
} // namespace State

namespace Control {
constexpr uint32_t Stop = 1;
constexpr uint32_t Pause = 2;
constexpr uint32_t Continue = 3;
constexpr uint32_t Interrogate = 4;
constexpr uint32_t Shutdown = 5;
} // namespace Control

namespace Accept {
constexpr uint32_t Stop = 0x1;
constexpr uint32_t PauseContinue = 0x2;
constexpr uint32_t Shutdown = 0x4;
} // namespace Accept

namespace StartType {
constexpr uint32_t Auto = 2;
constexpr uint32_t Demand = 3;
constexpr uint32_t Disabled = 4;
} // namespace StartType

constexpr uint32_t OwnProcess = 0x10;

struct ServiceConfig {
    std::wstring name;
    std::wstring displayName;
    // Windows command-line text: the program (quoted when it holds blanks) and its arguments.
    std::wstring commandLine;
    uint32_t serviceType = OwnProcess;
    uint32_t startType = StartType::Demand;
    std::wstring account = L"LocalSystem";
};

struct ServiceStatus {
    uint32_t serviceType = OwnProcess;
    uint32_t currentState = State::Stopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0; // 0 while stopped
};

// How the last process of a service ended, as its monitor saw it.
struct ServiceProcessExit {
    uint32_t processId = 0;
    bool exited = false; // false while that process runs (or none was started)
    int exitCode = -1; // the exit code, or -1 when a signal ended it
    int signal = 0; // the signal that ended it, or 0
};

// An open service: its name and the identity of the record it was opened on, so that a handle
// to a deleted and re-created service does not act on the new one.
struct ServiceHandle {
    std::wstring name;
    std::string recordId;
    bool isValid() const { return !recordId.empty(); }
};

// Waits measured with replaceable clock and sleep (tests turn 30 s into nothing).
struct WaitHooks {
    std::function<uint64_t()> tickCount; // milliseconds, monotonic
    std::function<void(uint32_t milliseconds)> sleep;
};

// OpenSCManager: 0, or the fault table's code.
uint32_t openServiceManager();

// CreateService: 1073 when it exists, 1072 while a deleted one is still running, 123 for a
// name that cannot be a service name.
uint32_t createService(const ServiceConfig& config, ServiceHandle* handle = nullptr);
// OpenService: 1060 when there is no such service, 1072 when it is marked for delete.
uint32_t openService(const std::wstring& name, ServiceHandle* handle);
uint32_t queryServiceConfig(const ServiceHandle& handle, ServiceConfig* config);
// QueryServiceStatusEx: a service process that ended without reporting STOPPED shows as
// STOPPED with 1067.
uint32_t queryServiceStatus(const ServiceHandle& handle, ServiceStatus* status);
// StartService: 1056 when not stopped, 1058 when disabled, 2 when the program cannot be run.
// On success the record is START_PENDING with the new process id. The service gets the system's
// fixed environment, never its starter's: the system search path, LANG=C.UTF-8, HOME of its
// account, and ZENTROVA_PLATFORM_ROOT naming the machine whose store holds the service (the
// starter's state root, when it has one), so a service runs on the machine it is recorded on.
// Every other variable, Windows and updater ones included, is the program's own to derive.
uint32_t startService(const ServiceHandle& handle);
// ControlService: 1062 when stopped; 1061 while the service accepts no controls (pending
// states); 1052 for a control it does not accept; 87 for SHUTDOWN, which only the system
// sends. STOP is SIGTERM to the recorded process; other controls are queued to it as a signal
// with the control code. status receives the status after the control was sent.
uint32_t controlService(const ServiceHandle& handle, uint32_t control, ServiceStatus* status = nullptr);
// DeleteService: removes a stopped service at once; marks a running one, which goes when it
// stops. 1072 when already marked.
uint32_t deleteService(const ServiceHandle& handle);

// For a process that cannot read the service's image (an ordinary user's): the id of the process that runs
// the service now, from its record as the service manager wrote it, read without the store's lock. 1060
// when there is no such service, 1062 when it is not running, 5 when the record or its folder is not
// root's alone (then anyone could have written it). Fault table: "services.queryProcess".
uint32_t runningServiceProcessId(const std::wstring& name, uint32_t* processId);

// Polls the status until it reaches the state: 0, or 1053 when the time-out runs out first.
uint32_t waitForServiceState(const ServiceHandle& handle, uint32_t state, uint32_t timeoutMs,
    ServiceStatus* last = nullptr, const WaitHooks& hooks = {});
// STOP, then a wait for STOPPED (a service that is stopped already counts as stopped).
uint32_t stopService(
    const ServiceHandle& handle, uint32_t timeoutMs, ServiceStatus* last = nullptr, const WaitHooks& hooks = {});

uint32_t queryServiceProcessExit(const ServiceHandle& handle, ServiceProcessExit* exit);
// Every status the service has reported since the record was created, oldest first.
std::vector<ServiceStatus> readServiceStatusHistory(const std::wstring& name);
// For tests and diagnostics: the record's folder entries.
std::wstring serviceFilePath(const std::wstring& name, const std::wstring& suffix);

// --- Inside the service process ---

using ServiceMainFunction = std::function<void(const std::vector<std::wstring>& arguments)>;
using ControlHandler = std::function<void(uint32_t control)>;
using ServiceStatusHandle = uint64_t; // 0 means none

// Blocks SIGTERM, SIGINT and the control signal in the calling thread. Call it first in main,
// before any thread exists, so every later thread inherits the mask and the signals wait for
// the dispatcher.
void blockServiceControlSignals();
// Unblocks them again and restores their default actions. Async-signal-safe: meant for a child
// process between fork and exec (a QProcess child modifier), so that programs the service
// starts can be stopped.
void unblockServiceControlSignals();

// StartServiceCtrlDispatcher for one service in its own process: 1063 unless this process was
// started by startService for that service. Runs serviceMain on a thread of its own; takes the
// control signals on the calling thread and hands them to the registered control handler (SIGTERM
// and SIGINT as STOP), also on the calling thread; returns 0 once serviceMain has returned.
uint32_t startServiceDispatcher(const std::wstring& serviceName, const ServiceMainFunction& serviceMain);
// RegisterServiceCtrlHandler: 0 with *error = 1083 outside the dispatcher of that service. A stop
// signal that arrived before registration is handed over right after it.
ServiceStatusHandle registerServiceControlHandler(
    const std::wstring& serviceName, const ControlHandler& handler, uint32_t* error = nullptr);
// For tests, in a service process only: sends this process its own stop signal, as the service
// manager's stop would, and returns once the service has taken it (its status reads STOP_PENDING
// or STOPPED), or false after timeoutMs or outside a running dispatcher.
bool askThisServiceToStop(uint32_t timeoutMs);
// SetServiceStatus: the record's status is rewritten and the report appended to the history.
// A STOPPED report removes a service marked for delete. 6 for an unknown handle.
uint32_t setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

} // namespace Platform::Services

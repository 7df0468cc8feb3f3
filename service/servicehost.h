#pragma once

#include <platform/services.h>
#include <product/productnames.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

// The process entry of the service program and its service host.

class ForceUpdateWorker;

enum class LaunchMode {
    OneShot, // one run, then exit
    Background, // per-user, a run at start and every six hours
    Service, // under the service manager
};

// Service name under the service manager.
inline const std::wstring kServiceName = Product::kServiceName;

// Exact, case-sensitive options after the program name; "--service" wins wherever it stands.
LaunchMode launchModeFromArguments(const QStringList& argumentsAfterProgram);

// "<app-local data>/Zentrova/Kestrad.lock" (the temporary folder stands in for a missing data
// location); needs the application object.
QString instanceLockFilePath();

// The service manager calls the service host makes; empty members mean the platform's own.
struct ServiceHostHooks {
    std::function<Platform::Services::ServiceStatusHandle(
        const std::wstring& name, const Platform::Services::ControlHandler& handler, uint32_t* error)>
        registerControlHandler;
    std::function<uint32_t(Platform::Services::ServiceStatusHandle, const Platform::Services::ServiceStatus&)>
        setStatus;
    // Runs during start-up, once the application and the worker exist, before RUNNING is reported.
    std::function<void()> startupHook;
};

// The service main function: registers the control handler, reports the status sequence and runs
// the worker's event loop until a stop. Creates the application object itself.
void serviceMain(const ServiceHostHooks& hooks = {});
// The control handler: STOP and SHUTDOWN stop the worker and end the event loop; other codes are
// ignored.
void serviceControlHandler(uint32_t control);

// Runs once the worker is set up and its first run is scheduled, before the event loop starts.
using WorkerStartupHook = std::function<void(ForceUpdateWorker& worker)>;

// Background and one-shot modes; needs no application object, creates one.
int runUserProcess(int& argc, char** argv, LaunchMode mode, const WorkerStartupHook& startupHook = {});
// The whole program: returns the process exit code. Call it before any thread exists.
int kestradMain(int argc, char** argv);

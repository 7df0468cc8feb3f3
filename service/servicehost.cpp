#include "servicehost.h"

#include "forceupdateworker.h"
#include "installationlookup.h"
#include "installscope.h"
#include "programstartup.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "trackingservice.h"
#include "updatelogger.h"

#include "serviceinstallation.h"

#include <platform/faults.h>
#include <platform/platform.h>

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QMetaObject>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

namespace {

namespace Services = Platform::Services;

constexpr uint32_t kStartWaitHintMs = 5000;
constexpr uint32_t kStopWaitHintMs = 300000;
constexpr uint32_t kAcceptedControls = Services::Accept::Stop | Services::Accept::Shutdown;
// The tracking request time-out: a one-shot run quits right after its last report.
constexpr int kTrackingDrainMs = 3000;
// A one-shot run that failed, was skipped or could not start.
constexpr int kRunFailedExitCode = 1;
const QString kProgramName = QStringLiteral("Kestrad");

// Everything the control handler shares with the service thread. One mutex, so the handler never
// queues a call on an object the service thread is destroying and a RUNNING report cannot follow
// STOP_PENDING.
std::mutex g_serviceMutex;
Services::ServiceStatus g_serviceStatus;
Services::ServiceStatusHandle g_serviceStatusHandle = 0;
ForceUpdateWorker* g_serviceWorker = nullptr;
QCoreApplication* g_serviceApplication = nullptr;
// Set with the STOPPED report: a control after it must not report STOP_PENDING again, or the
// process's exit would read as a crash (1067) instead of a clean stop.
bool g_serviceStopped = false;
// The status call of the current (or last) service main; kept after STOPPED, as the service
// manager's handle stays with the process until it exits.
std::function<uint32_t(Services::ServiceStatusHandle, const Services::ServiceStatus&)> g_setStatus;

// Caller holds g_serviceMutex.
void reportStatusLocked(uint32_t state, uint32_t controlsAccepted, uint32_t waitHint)
{
    g_serviceStatus.serviceType = Services::OwnProcess;
    g_serviceStatus.currentState = state;
    g_serviceStatus.controlsAccepted = controlsAccepted;
    g_serviceStatus.win32ExitCode = 0;
    g_serviceStatus.serviceSpecificExitCode = 0;
    g_serviceStatus.checkPoint = 0;
    g_serviceStatus.waitHint = waitHint;
    if (g_setStatus)
        g_setStatus(g_serviceStatusHandle, g_serviceStatus);
    else
        Services::setServiceStatus(g_serviceStatusHandle, g_serviceStatus);
}

void configureWorker(ForceUpdateWorker& worker, UpdateCore::InstallScope scope, bool quitAfterRun)
{
    worker.preferredScope = scope;
    worker.quitAfterRun = quitAfterRun;
}

void startRunTimer(ForceUpdateWorker& worker)
{
    worker.runTimer.start();
}

void publishReadiness(UpdateCore::InstallScope scope, const QString& launchMode)
{
    // A record not found keeps the default log and gets no readiness record.
    const UpdateCore::InstallationState record
        = UpdateCore::resolveInstallationForCurrentProcess(Product::kServiceExecutableName, scope);
    publishServiceReadiness(record, UpdateCore::configureUpdaterRuntimePaths(record), launchMode);
}

void scheduleFirstRun(ForceUpdateWorker* worker)
{
    QTimer::singleShot(0, worker, &ForceUpdateWorker::runForceUpdateCheck);
}

// The lines with which a run ends early; what a run logs after one (tracking, notices, rollback)
// follows from it.
bool endsTheRun(const QString& line)
{
    static const QStringList starts { QStringLiteral("update failed"), QStringLiteral("update skipped"),
        QStringLiteral("installation state not found"), QStringLiteral("installation state is not usable"),
        QStringLiteral("interrupted update recovery failed"), kServiceStoppingError };
    for (const QString& start : starts)
        if (line.startsWith(start))
            return true;
    return false;
}

// What a one-shot check tells its terminal when its run fails: the line that ended the run as the
// log has it (else the run's last line), and where the log is, whose place depends on the
// installation found.
class RunFailureReport {
public:
    RunFailureReport()
    {
        UpdateCore::UpdateLogger::setLineObserver([this](const QString& line) {
            if (m_failure.isEmpty() && endsTheRun(line))
                m_failure = line;
            m_lastLine = line;
        });
    }
    ~RunFailureReport() { UpdateCore::UpdateLogger::setLineObserver({}); }
    RunFailureReport(const RunFailureReport&) = delete;
    RunFailureReport& operator=(const RunFailureReport&) = delete;

    void print() const
    {
        const QString what = m_failure.isEmpty() ? m_lastLine : m_failure;
        UpdateCore::printFailureWithLog(
            kProgramName, what.isEmpty() ? QStringLiteral("the update check failed") : what);
    }

private:
    QString m_failure;
    QString m_lastLine;
};

} // namespace

LaunchMode launchModeFromArguments(const QStringList& argumentsAfterProgram)
{
    LaunchMode mode = LaunchMode::OneShot;
    for (const QString& argument : argumentsAfterProgram) {
        if (argument == QLatin1String("--service"))
            return LaunchMode::Service;
        if (argument == QLatin1String("--background"))
            mode = LaunchMode::Background;
    }
    return mode;
}

QString instanceLockFilePath()
{
    return UpdateCore::programInstanceLockPath(QStringLiteral("Kestrad"));
}

void serviceControlHandler(uint32_t control)
{
    if (control != Services::Control::Stop && control != Services::Control::Shutdown)
        return;
    std::lock_guard lock(g_serviceMutex);
    if (g_serviceStopped)
        return;
    g_serviceStopRequested = true;
    // Before registration has finished, the service main reports it after START_PENDING.
    if (g_serviceStatusHandle != 0)
        reportStatusLocked(Services::State::StopPending, kAcceptedControls, kStopWaitHintMs);
    if (g_serviceWorker)
        QMetaObject::invokeMethod(g_serviceWorker, "stop", Qt::QueuedConnection);
    if (g_serviceApplication)
        QMetaObject::invokeMethod(g_serviceApplication, &QCoreApplication::quit, Qt::QueuedConnection);
}

void serviceMain(const ServiceHostHooks& hooks)
{
    {
        std::lock_guard lock(g_serviceMutex);
        g_setStatus = hooks.setStatus;
        g_serviceStatus = {};
        g_serviceStatusHandle = 0;
        g_serviceStopped = false;
    }
    // Cleared before the handler exists, so a stop that arrives during start-up is kept.
    g_serviceStopRequested = false;

    uint32_t error = 0;
    const auto handle = hooks.registerControlHandler
        ? hooks.registerControlHandler(kServiceName, serviceControlHandler, &error)
        : Services::registerServiceControlHandler(kServiceName, serviceControlHandler, &error);
    if (handle == 0)
        return;
    {
        std::lock_guard lock(g_serviceMutex);
        g_serviceStatusHandle = handle;
        reportStatusLocked(Services::State::StartPending, 0, kStartWaitHintMs);
        if (g_serviceStopRequested)
            reportStatusLocked(Services::State::StopPending, kAcceptedControls, kStopWaitHintMs);
    }

    int argc = 1;
    char argument0[] = "Kestrad";
    char* argv[] = { argument0, nullptr };
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    auto worker = std::make_unique<ForceUpdateWorker>();
    configureWorker(*worker, UpdateCore::InstallScope::LocalMachine, false);
    {
        std::lock_guard lock(g_serviceMutex);
        g_serviceApplication = application.get();
        g_serviceWorker = worker.get();
    }

    publishReadiness(UpdateCore::InstallScope::LocalMachine, QStringLiteral("service"));
    if (hooks.startupHook)
        hooks.startupHook();

    bool stoppedDuringStartup = false;
    {
        std::lock_guard lock(g_serviceMutex);
        stoppedDuringStartup = g_serviceStopRequested;
        if (!stoppedDuringStartup) {
            startRunTimer(*worker);
            scheduleFirstRun(worker.get());
            reportStatusLocked(Services::State::Running, kAcceptedControls, 0);
        }
    }
    if (!stoppedDuringStartup)
        QCoreApplication::exec();

    // No run may start during shutdown.
    worker->stop();
    {
        std::lock_guard lock(g_serviceMutex);
        g_serviceWorker = nullptr;
        g_serviceApplication = nullptr;
    }
    // Torn down before STOPPED: after that report the service manager may end the process.
    worker.reset();
    application.reset();

    std::lock_guard lock(g_serviceMutex);
    reportStatusLocked(Services::State::Stopped, kAcceptedControls, 0);
    g_serviceStopped = true;
}

int runUserProcess(int& argc, char** argv, LaunchMode mode, const WorkerStartupHook& startupHook)
{
    QCoreApplication application(argc, argv);
    g_serviceStopRequested = false;

    QLockFile lockFile(instanceLockFilePath());
    QString startError;
    switch (UpdateCore::takeInstanceLock(lockFile, &startError)) {
    case UpdateCore::InstanceLockResult::Taken:
        break;
    case UpdateCore::InstanceLockResult::HeldByAnother:
        return 0;
    case UpdateCore::InstanceLockResult::Failed:
        return UpdateCore::refuseToStart(kProgramName, startError);
    }
    if (!UpdateCore::programStateIsUsable(false, &startError))
        return UpdateCore::refuseToStart(kProgramName, startError);

    const bool background = mode == LaunchMode::Background;
    std::optional<RunFailureReport> failureReport;
    if (!background)
        failureReport.emplace();
    const auto scope = background ? UpdateCore::InstallScope::CurrentUser : UpdateCore::InstallScope::Unknown;
    ForceUpdateWorker worker;
    configureWorker(worker, scope, !background);
    publishReadiness(scope, background ? QStringLiteral("background") : QStringLiteral("service"));
    // Only now is the log's place known: it follows the installation found.
    if (!UpdateCore::programStateIsUsable(true, &startError))
        return UpdateCore::refuseToStart(kProgramName, startError);
    if (background)
        startRunTimer(worker);
    scheduleFirstRun(&worker);
    if (startupHook)
        startupHook(worker);
    const int result = QCoreApplication::exec();
    if (background)
        return result;
    UpdateCore::TrackingService::waitForPendingRequests(Platform::machineTimeoutMs("trackingDrain", kTrackingDrainMs));
    // A one-shot check tells its caller whether the installation is now up to date.
    if (result != 0)
        return result;
    if (worker.lastRunSucceeded)
        return 0;
    failureReport->print();
    return kRunFailedExitCode;
}

int kestradMain(int argc, char** argv)
{
    Platform::restrictDllSearchPath();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const LaunchMode mode = launchModeFromArguments(arguments);
    if (mode == LaunchMode::Service) {
        // Before any thread exists, so every thread inherits the mask and stops reach the
        // dispatcher. Only here: a background or one-shot process stays endable by SIGTERM.
        Services::blockServiceControlSignals();
        // Outside the service manager this fails (1063) and the program simply ends.
        Services::startServiceDispatcher(kServiceName, [](const std::vector<std::wstring>&) { serviceMain(); });
        return 0;
    }
    return runUserProcess(argc, argv, mode);
}

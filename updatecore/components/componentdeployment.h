#pragma once

#include "componentreadinesswait.h"
#include "installationstate.h"

#include <QString>
#include <QStringList>

#include <functional>

// Entry points for the product's installer: make the updater's own components valid, registered
// and running. Every outside effect goes through a hook; an empty hook is the built-in default.
namespace UpdateCore {

enum class UpdaterDeploymentStatus : qint32 {
    Ready = 0,
    Acceptable = 1,
    Failed = 2,
    ManualActionRequired = 3,
};

struct UpdaterDeploymentResult {
    UpdaterDeploymentStatus status = UpdaterDeploymentStatus::Ready;
    QString message;
    QStringList warnings; // each text at most once
    bool backgroundUpdaterReady = false;
    bool notifierReady = false;
    int attempt = 0; // the last attempt begun, 1-based
};

enum class CurrentUserLaunchPolicy : qint32 {
    BestEffort = 0,
    RequireLaunch = 1,
};

struct CurrentUserUpdaterReadinessRequest {
    InstallationState state;
    QString backgroundUpdaterPath;
    QString notifierPath;
    QString backgroundUpdaterSha256; // empty: no hash comparison
    QString notifierSha256;
    CurrentUserLaunchPolicy launchPolicy = CurrentUserLaunchPolicy::BestEffort;
    int maxAttempts = 1;
    int retryDelayStepMs = 0;
    int readinessTimeoutMs = 0;
    int readinessPollMs = 0;
    qint64 sessionId = -1; // negative: the caller's own session
};

struct LocalMachineUpdaterReadinessRequest {
    InstallationState state;
    QString servicePath;
    QString notifierPath;
    QString serviceSha256;
    QString notifierSha256;
    int maxAttempts = 1;
    int retryDelayStepMs = 0;
    int readinessTimeoutMs = 0;
    int readinessPollMs = 0;
    qint64 notifierSessionId = -1; // negative: the caller's own session
};

using ComponentLaunchHook
    = std::function<bool(const QString& program, const QStringList& arguments, const QString& workingDirectory)>;
using DeploymentSleepHook = std::function<void(int ms)>;
using DeploymentStepHook = std::function<bool(QString* error)>;
using ComponentRepairHook = std::function<bool(UpdaterComponent component, QString* error)>;
using ComponentReadinessWaitHook
    = std::function<bool(const UpdaterComponentExpectation& expectation, int timeoutMs, int pollMs, QString* error)>;

// The hooks both scopes' deployments run through.
struct UpdaterReadinessHooks {
    ComponentLaunchHook launchProcess;
    DeploymentSleepHook sleep;
    DeploymentStepHook ensureRuntimeLayout;
    DeploymentStepHook verifyNotifierAutorun;
    DeploymentStepHook repairNotifierAutorun;
    DeploymentStepHook verifyNotifierShortcut;
    DeploymentStepHook repairNotifierShortcut;
    ComponentRepairHook repairComponent;
    ComponentReadinessWaitHook waitForReadiness;
};

struct CurrentUserUpdaterReadinessHooks : UpdaterReadinessHooks {
    DeploymentStepHook verifyBackgroundUpdaterAutorun;
    DeploymentStepHook repairBackgroundUpdaterAutorun;
};

struct LocalMachineUpdaterReadinessHooks : UpdaterReadinessHooks {
    DeploymentStepHook verifyServiceRegistration;
    DeploymentStepHook repairServiceRegistration;
    DeploymentStepHook startService; // empty: the service cannot be started
};

struct CurrentUserLaunchResult {
    bool ok = true;
    bool launchFailed = false;
    QString message;
    QStringList warnings;
};

// A component whose current record already matches is counted ready and is not relaunched: a
// running component would exit on its lock without writing a new record.
UpdaterDeploymentResult ensureCurrentUserUpdaterComponentsReady(
    const CurrentUserUpdaterReadinessRequest& request, const CurrentUserUpdaterReadinessHooks& hooks = {});
UpdaterDeploymentResult ensureLocalMachineUpdaterComponentsReady(
    const LocalMachineUpdaterReadinessRequest& request, const LocalMachineUpdaterReadinessHooks& hooks = {});

// Starts the machine-wide updater service ("ZentrovaKestrad") through the service manager, which
// runs it in session 0; it does not wait for it to run. An installer binds this to startService:
// the hook stays empty by default, so a deployment never starts a service it was not given.
bool startUpdaterService(QString* error = nullptr);

// One launch of the two per-user components, with no checks and no waiting.
CurrentUserLaunchResult ensureCurrentUserUpdaterComponentsRunning(const QString& backgroundUpdaterPath,
    const QString& notifierPath, CurrentUserLaunchPolicy policy, const ComponentLaunchHook& launch = {});

} // namespace UpdateCore

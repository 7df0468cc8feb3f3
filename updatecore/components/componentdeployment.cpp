/*
 * Brings the updater's background component and its notifier to a verified, registered and running
 * state, for one user or the whole machine. Both deployments prepare the runtime layout once, then
 * run a bounded number of attempts: check or repair executables and registrations, launch what is
 * not ready yet and wait for its readiness record. One result object passes through the helpers: a
 * blocking failure sets its status and message and ends the deployment, while launch trouble adds
 * a warning and leaves room for another attempt. Two smaller entry points start the service or
 * launch the per-user components once, outside that loop.
 */
#include "componentdeployment.h"

#include "childprocess.h"
#include "installedexecutable.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/services.h>
#include <product/productnames.h>

#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace UpdateCore {
namespace {

// One sentence for each way verifyOrRepairRegistration can fail: there is no repair hook, the
// repair itself failed, or the repair reported success but the second check still failed.
struct RegistrationTexts {
    const char* notPreserved;
    const char* repairBlocked;
    const char* keptRejecting;
};

const RegistrationTexts kCurrentUserTexts = {
    "Windows did not preserve the required updater registration.",
    "Windows blocked repair of the required updater registration.",
    "Windows kept rejecting the required updater registration.",
};

const RegistrationTexts kLocalMachineTexts = {
    "Windows did not preserve the required machine-wide updater registration.",
    "Windows blocked repair of the machine-wide updater registration.",
    "Windows kept rejecting the machine-wide updater registration.",
};

QString manualActionMessage(const QString& message, const QString& detail)
{
    if (detail.trimmed().isEmpty())
        return message;
    // Both values go into one arg call, so a "%1" inside the message or the system's detail is not
    // taken for a placeholder.
    return QStringLiteral("%1\n%2").arg(message, detail);
}

// Attempts share one result, so a component that fails the same way twice would otherwise list the
// same warning twice. Blank texts are dropped.
void appendUniqueWarning(UpdaterDeploymentResult* result, const QString& warning)
{
    if (!result || warning.trimmed().isEmpty() || result->warnings.contains(warning))
        return;
    result->warnings.append(warning);
}

bool defaultLaunch(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    if (!QFileInfo::exists(program))
        return false;
    return startDetachedChildProcess(program, arguments, workingDirectory);
}

void defaultSleep(int ms)
{
    // A negative value cast to unsigned long would become a very long sleep, hence the lower bound
    // of 0.
    QThread::msleep(static_cast<unsigned long>(std::max(ms, 0)));
}

bool defaultWait(const UpdaterComponentExpectation& expectation, int timeoutMs, int pollMs, QString* error)
{
    return waitForUpdaterComponentReadiness(expectation, timeoutMs, pollMs, error);
}

// Runs verify, then repair, then verify again. True lets the deployment go on; on false the status
// and message are already set and the caller returns the result as it is, without using its
// remaining attempts.
bool verifyOrRepairRegistration(UpdaterDeploymentResult* result, const RegistrationTexts& texts, const QString& label,
    const DeploymentStepHook& verify, const DeploymentStepHook& repair)
{
    // An empty verify hook counts as passed, and the repair hook is then not called either.
    if (!verify)
        return true;
    QString verifyError;
    if (verify(&verifyError))
        return true;
    UpdateLogger::log(QStringLiteral("%1 verification failed; attempting repair | error=%2").arg(label, verifyError));
    if (!repair) {
        result->status = UpdaterDeploymentStatus::ManualActionRequired;
        result->message = manualActionMessage(QString::fromLatin1(texts.notPreserved), verifyError);
        return false;
    }
    QString repairError;
    if (!repair(&repairError)) {
        result->status = UpdaterDeploymentStatus::ManualActionRequired;
        // The repair's own error says more about what blocked it; the first check's error stands
        // in when the repair gave none.
        result->message = manualActionMessage(
            QString::fromLatin1(texts.repairBlocked), repairError.isEmpty() ? verifyError : repairError);
        return false;
    }
    // A repair that reports success is not taken at its word. The old text is cleared first so
    // that the message can only carry the second check's error.
    verifyError.clear();
    if (verify(&verifyError))
        return true;
    result->status = UpdaterDeploymentStatus::ManualActionRequired;
    result->message = manualActionMessage(QString::fromLatin1(texts.keptRejecting), verifyError);
    return false;
}

// Follows the same check, repair, check again pattern for a binary, but a failure here ends as
// Failed rather than ManualActionRequired. Without a repair hook the first validation error
// becomes the message.
bool checkComponentExecutable(UpdaterDeploymentResult* result, UpdaterComponent component, const QString& path,
    const QString& sha256, const ComponentRepairHook& repair)
{
    QString error;
    if (validateUpdaterComponentBinary(path, sha256, &error))
        return true;
    UpdateLogger::log(QStringLiteral("%1 binary validation failed; attempting repair | error=%2")
                          .arg(updaterComponentLabel(component), error));
    const auto fail = [result](const QString& message) {
        result->status = UpdaterDeploymentStatus::Failed;
        result->message = message;
        return false;
    };
    if (!repair)
        return fail(error);
    QString repairError;
    if (!repair(component, &repairError))
        return fail(repairError.isEmpty() ? error : repairError);
    error.clear();
    if (!validateUpdaterComponentBinary(path, sha256, &error))
        return fail(error);
    return true;
}

// Describes the process whose readiness record will be accepted. notBeforeUtc is not set here;
// prepareLaunch fills it just before a launch.
UpdaterComponentExpectation componentExpectation(const InstallationState& state, const QString& runtimeRoot,
    UpdaterComponent component, const QString& launchMode, const QString& path, const QString& sha256, qint64 sessionId)
{
    UpdaterComponentExpectation expectation;
    expectation.component = component;
    expectation.scope = state.scope;
    expectation.launchMode = launchMode;
    expectation.installRoot = state.installPath;
    expectation.updaterRoot = runtimeRoot;
    expectation.updaterHome = state.updaterHome;
    expectation.processPath = path;
    expectation.binarySha256 = sha256;
    expectation.installedVersion = state.installedVersion;
    expectation.sessionId = sessionId;
    return expectation;
}

// A component that is already running exits on its lock file without a new record, so a record
// that matches right now (whenever it was written) counts as ready and the component is left alone.
bool alreadyReady(const UpdaterComponentExpectation& expectation, int pollMs, const ComponentReadinessWaitHook& wait)
{
    // Works on a copy so that the time limit of an earlier launch, kept in the caller's
    // expectation, is not lost.
    UpdaterComponentExpectation current = expectation;
    current.notBeforeUtc = QDateTime();
    QString ignored;
    // The timeout of 0 asks about the present moment only. A mismatch is the normal case before a
    // first launch, so its error text is discarded.
    return wait(current, 0, pollMs, &ignored);
}

// Clears the old record so that only the new process can satisfy the wait.
void prepareLaunch(UpdaterComponentExpectation* expectation)
{
    // This must run before the process starts: clearing later could delete the record the new
    // process has just written, and the wait would then time out.
    clearUpdaterComponentReadiness(expectation->updaterRoot, expectation->component);
    expectation->notBeforeUtc = QDateTime::currentDateTimeUtc();
}

struct LaunchTexts {
    QString notHealthy; // %1: the wait error
    QString notLaunched;
    QString logLine; // %1: the wait error
};

// Returns true when the component is ready, whether it was found running or was started here. A
// failed launch or wait only adds a warning, so the caller may try again in its next attempt.
bool launchAndWait(UpdaterDeploymentResult* result, UpdaterComponentExpectation* expectation, const QString& path,
    const QStringList& arguments, const LaunchTexts& texts, int timeoutMs, int pollMs,
    const ComponentLaunchHook& launch, const ComponentReadinessWaitHook& wait)
{
    if (alreadyReady(*expectation, pollMs, wait))
        return true;
    // Comes after the alreadyReady check, because clearing the record of a running component would
    // remove the only proof that it is healthy.
    prepareLaunch(expectation);
    if (!launch(path, arguments, QFileInfo(path).absolutePath())) {
        appendUniqueWarning(result, texts.notLaunched);
        return false;
    }
    QString error;
    if (wait(*expectation, timeoutMs, pollMs, &error))
        return true;
    appendUniqueWarning(result, texts.notHealthy.arg(error));
    UpdateLogger::log(texts.logLine.arg(error));
    return false;
}

// The pause grows with the attempt number and is at least 100 ms. With a step of 250 and 3
// attempts it is 250 ms, then 500 ms, and nothing after the last attempt; a step of 0 gives 100 ms
// each time.
void pauseAfter(int attempt, int maxAttempts, int stepMs, const DeploymentSleepHook& sleep)
{
    if (attempt < maxAttempts)
        sleep(std::max(attempt * stepMs, 100));
}

using Product::kServiceName;

// Returns false in every case so that callers can report and leave in one statement. The sentence
// must hold one "%1" for the system's message, which is trimmed because such messages often end in
// a line break.
bool failWithSystemMessage(QString* error, const QString& sentence, uint32_t code)
{
    if (error)
        *error = sentence.arg(QString::fromStdWString(Platform::systemMessage(code)).trimmed());
    return false;
}

// The hooks a deployment runs through, each an installed hook or its built-in default.
struct DeploymentSteps {
    ComponentLaunchHook launch;
    DeploymentSleepHook sleep;
    ComponentReadinessWaitHook wait;
    DeploymentStepHook ensureLayout;
};

DeploymentSteps deploymentSteps(const UpdaterReadinessHooks& hooks, const InstallationState& state)
{
    DeploymentSteps steps;
    steps.launch = hooks.launchProcess ? hooks.launchProcess : ComponentLaunchHook(defaultLaunch);
    steps.sleep = hooks.sleep ? hooks.sleep : DeploymentSleepHook(defaultSleep);
    steps.wait = hooks.waitForReadiness ? hooks.waitForReadiness : ComponentReadinessWaitHook(defaultWait);
    // The default captures its own copy of the state, so the hook does not depend on how long the
    // caller's object lives.
    steps.ensureLayout = hooks.ensureRuntimeLayout
        ? hooks.ensureRuntimeLayout
        : DeploymentStepHook([state](QString* error) { return ensureUpdaterRuntimeLayout(state, error); });
    return steps;
}

// False, with the result set to need manual action, when the runtime layout cannot be made.
bool runtimeLayoutReady(const DeploymentSteps& steps, const QString& blockedText, UpdaterDeploymentResult* result)
{
    QString layoutError;
    if (steps.ensureLayout(&layoutError))
        return true;
    result->status = UpdaterDeploymentStatus::ManualActionRequired;
    result->message = manualActionMessage(blockedText, layoutError);
    return false;
}

// The texts of one component's launch: componentName names it in the warnings, logName in the log line.
LaunchTexts launchTexts(const QString& componentName, const QString& logName)
{
    // The second "%1" is appended after arg has run, since arg would otherwise put the component
    // name there too. It stays in the text for launchAndWait to fill with the wait error.
    return {
        QStringLiteral("The %1 did not become healthy after launch: ").arg(componentName) + QStringLiteral("%1"),
        QStringLiteral("The %1 could not be launched immediately after deployment. "
                       "It will retry on the next sign-in if autorun remains enabled.")
            .arg(componentName),
        QStringLiteral("%1 readiness failed | error=").arg(logName) + QStringLiteral("%1"),
    };
}

// An attempt begins: logged, then both executables checked (and repaired where a hook can).
bool beginAttempt(UpdaterDeploymentResult* result, const QString& scopeName, int attempt, int attempts,
    const QString& updaterPath, const QString& updaterSha256, const QString& notifierPath,
    const QString& notifierSha256, const ComponentRepairHook& repair)
{
    // Stored before the checks, so a result returned early still tells which attempt it stopped
    // in.
    result->attempt = attempt;
    UpdateLogger::log(QStringLiteral("%1 updater readiness attempt %2/%3")
                          .arg(scopeName, QString::number(attempt), QString::number(attempts)));
    // The background component comes first; if it cannot be validated or repaired, the notifier is
    // not examined.
    return checkComponentExecutable(result, UpdaterComponent::BackgroundUpdater, updaterPath, updaterSha256, repair)
        && checkComponentExecutable(result, UpdaterComponent::Notifier, notifierPath, notifierSha256, repair);
}

// The notifier's Run value, then its Start-menu shortcut.
bool notifierRegistrationsReady(
    UpdaterDeploymentResult* result, const RegistrationTexts& texts, const UpdaterReadinessHooks& hooks)
{
    return verifyOrRepairRegistration(result, texts, QStringLiteral("notifier autorun"), hooks.verifyNotifierAutorun,
               hooks.repairNotifierAutorun)
        && verifyOrRepairRegistration(result, texts, QStringLiteral("notifier Start Menu shortcut"),
            hooks.verifyNotifierShortcut, hooks.repairNotifierShortcut);
}

// Every component is ready: earlier attempts' warnings no longer apply.
UpdaterDeploymentResult readyResult(UpdaterDeploymentResult result)
{
    result.status = UpdaterDeploymentStatus::Ready;
    result.warnings.clear();
    return result;
}

// The attempts ran out: acceptable, or failed with every warning as the message.
UpdaterDeploymentResult exhaustedResult(UpdaterDeploymentResult result, bool acceptable)
{
    if (acceptable) {
        result.status = UpdaterDeploymentStatus::Acceptable;
    } else {
        result.status = UpdaterDeploymentStatus::Failed;
        // Warnings gather over all attempts, so the message can also name a component that failed
        // early and became ready later.
        result.message = result.warnings.join(QLatin1Char('\n'));
    }
    return result;
}

} // namespace

bool startUpdaterService(QString* error)
{
    namespace Services = Platform::Services;
    if (error)
        error->clear();
    // These calls return 0 for success and otherwise the Windows error code, which goes straight
    // into the message.
    if (const uint32_t code = Services::openServiceManager())
        return failWithSystemMessage(error, QStringLiteral("The service manager could not be opened: %1"), code);
    Services::ServiceHandle service;
    if (const uint32_t code = Services::openService(kServiceName, &service))
        return failWithSystemMessage(error, QStringLiteral("The updater service could not be opened: %1"), code);
    if (const uint32_t code = Services::startService(service))
        return failWithSystemMessage(error, QStringLiteral("The updater service could not be started: %1"), code);
    return true;
}

// Both components are launched directly in the user's session. A layout, binary or registration
// failure returns at once; only launch and readiness failures use up further attempts.
UpdaterDeploymentResult ensureCurrentUserUpdaterComponentsReady(
    const CurrentUserUpdaterReadinessRequest& request, const CurrentUserUpdaterReadinessHooks& hooks)
{
    UpdaterDeploymentResult result;
    const DeploymentSteps steps = deploymentSteps(hooks, request.state);
    const ComponentLaunchHook& launch = steps.launch;
    const ComponentReadinessWaitHook& wait = steps.wait;
    // Done once before the loop, ahead of the first launch. The expectations are built only after
    // it has succeeded.
    if (!runtimeLayoutReady(steps,
            QStringLiteral("Windows blocked the updater runtime layout required for background components."), &result))
        return result;

    const InstallationState& state = request.state;
    const QString runtimeRoot = scopedUpdaterRuntimePaths(state.scope, state.updaterHome).runtimeRoot;
    // Session 0 is a valid id, so only a negative value means the caller's own session.
    const qint64 session = request.sessionId >= 0 ? request.sessionId : currentProcessSessionId();
    UpdaterComponentExpectation background
        = componentExpectation(state, runtimeRoot, UpdaterComponent::BackgroundUpdater, QStringLiteral("background"),
            request.backgroundUpdaterPath, request.backgroundUpdaterSha256, session);
    UpdaterComponentExpectation notifier = componentExpectation(state, runtimeRoot, UpdaterComponent::Notifier,
        QStringLiteral("notifier"), request.notifierPath, request.notifierSha256, session);
    const LaunchTexts backgroundTexts
        = launchTexts(QStringLiteral("current-user background updater"), QStringLiteral("current-user updater"));
    const LaunchTexts notifierTexts
        = launchTexts(QStringLiteral("current-user notifier"), QStringLiteral("current-user notifier"));

    // A request for 0 or fewer attempts still gets one.
    const int attempts = std::max(request.maxAttempts, 1);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Files and registrations are checked again in each attempt, even for a component already
        // counted ready.
        if (!beginAttempt(&result, QStringLiteral("current-user"), attempt, attempts, request.backgroundUpdaterPath,
                request.backgroundUpdaterSha256, request.notifierPath, request.notifierSha256, hooks.repairComponent))
            return result;
        if (!verifyOrRepairRegistration(&result, kCurrentUserTexts, QStringLiteral("background updater autorun"),
                hooks.verifyBackgroundUpdaterAutorun, hooks.repairBackgroundUpdaterAutorun)
            || !notifierRegistrationsReady(&result, kCurrentUserTexts, hooks))
            return result;

        // Readiness carries over between attempts. If the updater came up in attempt 1 and the
        // notifier did not, attempt 2 launches only the notifier.
        if (!result.backgroundUpdaterReady) {
            result.backgroundUpdaterReady
                = launchAndWait(&result, &background, request.backgroundUpdaterPath, { QStringLiteral("--background") },
                    backgroundTexts, request.readinessTimeoutMs, request.readinessPollMs, launch, wait);
        }
        // The notifier is tried even when the updater has just failed, so one attempt can collect
        // warnings for both.
        if (!result.notifierReady) {
            result.notifierReady = launchAndWait(&result, &notifier, request.notifierPath, {}, notifierTexts,
                request.readinessTimeoutMs, request.readinessPollMs, launch, wait);
        }
        if (result.backgroundUpdaterReady && result.notifierReady)
            return readyResult(result);
        pauseAfter(attempt, request.maxAttempts, request.retryDelayStepMs, steps.sleep);
    }

    // BestEffort accepts the outcome even if neither component became ready; the flags and
    // warnings in the result tell what is missing. RequireLaunch turns the same state into Failed.
    return exhaustedResult(result, request.launchPolicy == CurrentUserLaunchPolicy::BestEffort);
}

// Differs from the per-user deployment in that the background part is a service started through a
// hook, and the notifier has to wait until that service is ready.
UpdaterDeploymentResult ensureLocalMachineUpdaterComponentsReady(
    const LocalMachineUpdaterReadinessRequest& request, const LocalMachineUpdaterReadinessHooks& hooks)
{
    UpdaterDeploymentResult result;
    const DeploymentSteps steps = deploymentSteps(hooks, request.state);
    const ComponentLaunchHook& launch = steps.launch;
    const ComponentReadinessWaitHook& wait = steps.wait;
    if (!runtimeLayoutReady(steps,
            QStringLiteral("Windows blocked the secured updater runtime layout required for machine-wide components."),
            &result))
        return result;

    const InstallationState& state = request.state;
    const QString runtimeRoot = scopedUpdaterRuntimePaths(state.scope, state.updaterHome).runtimeRoot;
    const qint64 notifierSession
        = request.notifierSessionId >= 0 ? request.notifierSessionId : currentProcessSessionId();
    // Services run in session 0.
    UpdaterComponentExpectation service = componentExpectation(state, runtimeRoot, UpdaterComponent::BackgroundUpdater,
        QStringLiteral("service"), request.servicePath, request.serviceSha256, 0);
    UpdaterComponentExpectation notifier = componentExpectation(state, runtimeRoot, UpdaterComponent::Notifier,
        QStringLiteral("notifier"), request.notifierPath, request.notifierSha256, notifierSession);
    const LaunchTexts notifierTexts
        = launchTexts(QStringLiteral("machine-wide notifier"), QStringLiteral("local-machine notifier"));

    const int attempts = std::max(request.maxAttempts, 1);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!beginAttempt(&result, QStringLiteral("local-machine"), attempt, attempts, request.servicePath,
                request.serviceSha256, request.notifierPath, request.notifierSha256, hooks.repairComponent))
            return result;
        // The registration is checked before any start, because the service manager can only start
        // a service that is registered.
        if (!verifyOrRepairRegistration(&result, kLocalMachineTexts, QStringLiteral("Kestrad registration"),
                hooks.verifyServiceRegistration, hooks.repairServiceRegistration))
            return result;

        if (!result.backgroundUpdaterReady && alreadyReady(service, request.readinessPollMs, wait))
            result.backgroundUpdaterReady = true;
        if (!result.backgroundUpdaterReady) {
            // As in launchAndWait, the old record is cleared and the time noted before the start,
            // so a record left by an earlier run cannot satisfy the wait.
            prepareLaunch(&service);
            QString startError;
            // An empty startService hook is treated like a failed start. A service that is already
            // ready does not get here, so such a deployment can still succeed without the hook.
            if (hooks.startService && hooks.startService(&startError)) {
                QString waitError;
                result.backgroundUpdaterReady
                    = wait(service, request.readinessTimeoutMs, request.readinessPollMs, &waitError);
                if (!result.backgroundUpdaterReady) {
                    appendUniqueWarning(
                        &result, QStringLiteral("Kestrad did not become healthy after startup: %1").arg(waitError));
                    UpdateLogger::log(
                        QStringLiteral("local-machine service readiness failed | error=%1").arg(waitError));
                }
            } else {
                appendUniqueWarning(
                    &result, QStringLiteral("Kestrad could not be started after deployment: %1").arg(startError));
            }
        }
        // While the service is not ready, the notifier's registrations are neither checked nor
        // repaired and it is not launched; the attempt goes straight to the pause.
        if (result.backgroundUpdaterReady) {
            if (!notifierRegistrationsReady(&result, kLocalMachineTexts, hooks))
                return result;
            if (!result.notifierReady) {
                result.notifierReady = launchAndWait(&result, &notifier, request.notifierPath, {}, notifierTexts,
                    request.readinessTimeoutMs, request.readinessPollMs, launch, wait);
            }
            if (result.notifierReady)
                return readyResult(result);
        }
        pauseAfter(attempt, request.maxAttempts, request.retryDelayStepMs, steps.sleep);
    }

    // A ready service is enough for Acceptable even when the notifier failed, with its warnings
    // kept in the result. Without the service the deployment is Failed.
    return exhaustedResult(result, result.backgroundUpdaterReady);
}

CurrentUserLaunchResult ensureCurrentUserUpdaterComponentsRunning(const QString& backgroundUpdaterPath,
    const QString& notifierPath, CurrentUserLaunchPolicy policy, const ComponentLaunchHook& launch)
{
    CurrentUserLaunchResult result;
    const ComponentLaunchHook launchProcess = launch ? launch : ComponentLaunchHook(defaultLaunch);
    struct LaunchTarget {
        QString path;
        QStringList arguments;
        QString label;
    };
    const LaunchTarget targets[] = {
        { backgroundUpdaterPath, { QStringLiteral("--background") },
            QStringLiteral("current-user background updater") },
        { notifierPath, {}, QStringLiteral("current-user notifier") },
    };
    for (const LaunchTarget& target : targets) {
        // An empty path adds a warning but does not count as a failed launch, so launchFailed
        // stays as it was.
        if (target.path.trimmed().isEmpty()) {
            result.warnings.append(QStringLiteral("%1 path is empty after deployment.").arg(target.label));
            continue;
        }
        // A failure does not end the loop, so the notifier is still launched when the background
        // updater could not be.
        if (!launchProcess(target.path, target.arguments, QFileInfo(target.path).absolutePath())) {
            result.launchFailed = true;
            result.warnings.append(QStringLiteral("%1 could not be launched immediately after deployment. It will "
                                                  "retry on the next sign-in if autorun remains enabled.")
                                       .arg(target.label));
        }
    }
    // Under BestEffort ok stays true after a failed launch, so a caller that cares must look at
    // launchFailed or the warnings.
    if (result.launchFailed && policy == CurrentUserLaunchPolicy::RequireLaunch) {
        result.ok = false;
        result.message = result.warnings.join(QLatin1Char('\n'));
    }
    return result;
}

} // namespace UpdateCore

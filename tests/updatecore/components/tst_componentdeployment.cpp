/*
 * Checks the step that gets the background updater and the notifier running after an installation,
 * per user or machine-wide, where the background updater is a service. Deployment supplies the
 * files, requests and hooks. Its hooks record launches, waits, pauses and service starts, and a
 * launched component joins "running", which makes its later waits succeed. Tests swap single hooks
 * to make a step fail, then compare status, message and warnings. One test drives the service
 * manager itself, and the last covers the call that launches without waiting.
 */
#include "componentdeployment.h"
#include "componentreadiness.h"
#include "helperprogram.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogmessages.h"

#include <platform/errors.h>
#include <platform/platform.h>
#include <platform/services.h>
#include <platform/sessions.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <functional>

namespace {

using UpdateCore::InstallScope;
using UpdateCore::UpdaterComponent;
using UpdateCore::UpdaterComponentExpectation;
using UpdateCore::UpdaterDeploymentStatus;

// Both texts are compared whole. They appear as separate warnings and, joined by a line break, as
// the message when a launch was required.
const QString kBackgroundNotLaunched = QStringLiteral(
    "The current-user background updater could not be launched immediately after deployment. It will retry on the "
    "next sign-in if autorun remains enabled.");
const QString kNotifierNotLaunched = QStringLiteral(
    "The current-user notifier could not be launched immediately after deployment. It will retry on the next "
    "sign-in if autorun remains enabled.");

// What one launch call was given. Launches are kept in call order, so a test can tell which
// component came first.
struct Launch {
    QString program;
    QStringList arguments;
    QString workingDirectory;
};

// A sandboxed installation with both component executables in its updater home, and hooks that
// record what the deployment does. A component is ready once it has been launched (or started)
// unless told otherwise.
struct Deployment {
    // Declared first so that it exists before the paths are derived from it and is torn down after
    // every other member.
    Sandbox sandbox;
    QString home;
    QString background;
    QString notifier;
    // Both request builders copy this. A change made here after a request was built does not reach
    // that request.
    UpdateCore::InstallationState state;
    QList<Launch> launches;
    QList<int> sleeps;
    QList<UpdaterComponentExpectation> waits; // every wait, with its time-out in sessionId's place unchanged
    // Runs parallel to waits: entry i belongs to waits[i]. A 0 marks the look at the current
    // record before a launch, 5000 the wait after it.
    QList<int> waitTimeouts;
    QList<UpdaterComponent> running; // components whose current record matches
    // Wins over running: a component in both lists is launched without trouble but does not report
    // itself ready.
    QList<UpdaterComponent> neverReady;
    // When false, the launch is still recorded but reported as refused, and running stays as it
    // was.
    bool launchSucceeds = true;
    // Counted by the default startService hook. A test that replaces that hook has to count for
    // itself.
    int serviceStarts = 0;

    // Puts real executables in place because the deployment checks both files before it launches
    // anything. The scope starts as CurrentUser, and machineRequest changes it in its own copy.
    Deployment()
    {
        home = sandbox.path(QStringLiteral("Zentrova/updater"));
        background = home + QStringLiteral("/Kestrad");
        notifier = home + QStringLiteral("/Vellion");
        HelperProgram::copyTo(background);
        HelperProgram::copyTo(notifier);
        state.found = true;
        state.scope = InstallScope::CurrentUser;
        state.installPath = sandbox.path(QStringLiteral("Zentrova"));
        state.installedVersion = QStringLiteral("1.2.0");
        state.updaterHome = home;
    }

    // Follows state.scope, which stays CurrentUser even when a machine-wide request is built. A
    // machine-wide test that needs the record's folder has to work it out with LocalMachine.
    QString runtimeRoot() const { return UpdateCore::scopedUpdaterRuntimePaths(state.scope, home).runtimeRoot; }

    // Answers at once from the two lists, so no test spends the time-out it passes. The error text
    // is set only on failure, and it comes back in the warnings after "did not become healthy
    // after launch: ".
    bool wait(const UpdaterComponentExpectation& expectation, int timeoutMs, QString* error)
    {
        waits << expectation;
        waitTimeouts << timeoutMs;
        if (running.contains(expectation.component) && !neverReady.contains(expectation.component))
            return true;
        *error = QStringLiteral("The %1 readiness file is not available.")
                     .arg(UpdateCore::updaterComponentLabel(expectation.component));
        return false;
    }

    // One attempt means no pause between attempts unless a test raises it. Session 7 is just a
    // recognisable number, looked for later in the recorded waits.
    UpdateCore::CurrentUserUpdaterReadinessRequest currentUserRequest() const
    {
        UpdateCore::CurrentUserUpdaterReadinessRequest request;
        request.state = state;
        request.backgroundUpdaterPath = background;
        request.notifierPath = notifier;
        request.maxAttempts = 1;
        request.readinessTimeoutMs = 5000;
        request.readinessPollMs = 100;
        request.sessionId = 7;
        return request;
    }

    // The hooks hold a pointer to this object, so it has to outlive them and must not be moved
    // while they are in use. Each call returns a fresh set, and changing one hook leaves other
    // sets alone.
    UpdateCore::CurrentUserUpdaterReadinessHooks currentUserHooks()
    {
        UpdateCore::CurrentUserUpdaterReadinessHooks hooks;
        hooks.ensureRuntimeLayout = [](QString*) { return true; };
        hooks.launchProcess = [this](const QString& program, const QStringList& arguments, const QString& folder) {
            launches << Launch { program, arguments, folder };
            // The component is told by its path: a program other than background counts as the
            // notifier.
            if (launchSucceeds)
                running << (program == background ? UpdaterComponent::BackgroundUpdater : UpdaterComponent::Notifier);
            return launchSucceeds;
        };
        hooks.sleep = [this](int ms) { sleeps << ms; };
        // The unnamed number is the poll interval; the answer is immediate, so it is not needed.
        hooks.waitForReadiness = [this](const UpdaterComponentExpectation& e, int timeoutMs, int, QString* error) {
            return wait(e, timeoutMs, error);
        };
        return hooks;
    }

    // Turns only the request's copy of the state to LocalMachine. The file at background serves as
    // the service program here.
    UpdateCore::LocalMachineUpdaterReadinessRequest machineRequest() const
    {
        UpdateCore::LocalMachineUpdaterReadinessRequest request;
        request.state = state;
        request.state.scope = InstallScope::LocalMachine;
        request.servicePath = background;
        request.notifierPath = notifier;
        request.maxAttempts = 1;
        request.readinessTimeoutMs = 5000;
        request.readinessPollMs = 100;
        request.notifierSessionId = 2;
        return request;
    }

    // Takes over the per-user hooks, so launches, pauses and waits land in the same lists. Copying
    // them out of the local "user" is fine, because they refer to the Deployment and not to
    // "user".
    UpdateCore::LocalMachineUpdaterReadinessHooks machineHooks()
    {
        const auto user = currentUserHooks();
        UpdateCore::LocalMachineUpdaterReadinessHooks hooks;
        hooks.ensureRuntimeLayout = user.ensureRuntimeLayout;
        hooks.launchProcess = user.launchProcess;
        hooks.sleep = user.sleep;
        hooks.waitForReadiness = user.waitForReadiness;
        // Starting the service marks the background updater as running, so the wait that follows
        // succeeds. launchSucceeds has no influence on it.
        hooks.startService = [this](QString*) {
            ++serviceStarts;
            running << UpdaterComponent::BackgroundUpdater;
            return true;
        };
        return hooks;
    }
};

} // namespace

class TestComponentDeployment : public QObject {
    Q_OBJECT

private slots:
    void layoutFailureNeedsManualAction()
    {
        Deployment d;
        auto hooks = d.currentUserHooks();
        hooks.ensureRuntimeLayout = [](QString* error) {
            *error = QStringLiteral("Access is denied.");
            return false;
        };
        auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::ManualActionRequired);
        QCOMPARE(result.message,
            QStringLiteral("Windows blocked the updater runtime layout required for background components.\n"
                           "Access is denied."));
        // The layout is prepared before the first attempt, so a failure there leaves the counter
        // at 0.
        QCOMPARE(result.attempt, 0);
        QVERIFY(d.launches.isEmpty());

        auto machineHooks = d.machineHooks();
        // The error is only a blank here. The message must then be the first line alone, with no
        // line break or empty second line after it.
        machineHooks.ensureRuntimeLayout = [](QString* error) {
            *error = QStringLiteral(" ");
            return false;
        };
        result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(d.machineRequest(), machineHooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::ManualActionRequired);
        QCOMPARE(result.message,
            QStringLiteral("Windows blocked the secured updater runtime layout required for machine-wide components."));
        QCOMPARE(d.serviceStarts, 0);
    }

    void launchesClearsTheOldRecordAndWaits()
    {
        Deployment d;
        const QString root = d.runtimeRoot();
        // A leftover record from an earlier run. If it survived the launch, the wait could take it
        // for a sign of life from the new process.
        UpdateCore::UpdaterComponentReadinessState old;
        old.updaterRoot = root;
        old.processPath = d.background;
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(old));
        const QString recordPath = UpdateCore::updaterReadinessFilePath(root, UpdaterComponent::BackgroundUpdater);
        QVERIFY(QFile::exists(recordPath));

        auto hooks = d.currentUserHooks();
        // The default hook is kept and called from the replacement, so that launches are still
        // recorded and the component still counts as running.
        const auto launch = hooks.launchProcess;
        bool recordGoneAtLaunch = false;
        QDateTime launchTime;
        hooks.launchProcess = [&](const QString& program, const QStringList& arguments, const QString& folder) {
            if (program == d.background) {
                // Whether the file is gone has to be seen at this very moment; a check after the
                // call could not tell whether it was cleared before or after the launch.
                recordGoneAtLaunch = !QFile::exists(recordPath);
                launchTime = QDateTime::currentDateTimeUtc();
            }
            return launch(program, arguments, folder);
        };
        const auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Ready);
        QVERIFY(result.backgroundUpdaterReady && result.notifierReady);
        QCOMPARE(result.attempt, 1);
        QVERIFY(result.warnings.isEmpty());
        QVERIFY(recordGoneAtLaunch);

        QCOMPARE(d.launches.size(), 2);
        QCOMPARE(d.launches[0].program, d.background);
        QCOMPARE(d.launches[0].arguments, QStringList({ QStringLiteral("--background") }));
        QCOMPARE(d.launches[0].workingDirectory, d.home);
        QCOMPARE(d.launches[1].program, d.notifier);
        QVERIFY(d.launches[1].arguments.isEmpty());

        // Each component: one check of its current record, then the wait after its launch.
        QCOMPARE(d.waits.size(), 4);
        QCOMPARE(d.waitTimeouts, QList<int>({ 0, 5000, 0, 5000 }));
        // The first look sets no earliest time, so a record of any age from a running component is
        // good enough.
        QVERIFY(!d.waits[0].notBeforeUtc.isValid());
        const UpdaterComponentExpectation& e = d.waits[1];
        QCOMPARE(e.component, UpdaterComponent::BackgroundUpdater);
        QCOMPARE(e.scope, InstallScope::CurrentUser);
        QCOMPARE(e.launchMode, QStringLiteral("background"));
        QCOMPARE(e.installRoot, d.state.installPath);
        QCOMPARE(e.updaterRoot, root);
        QCOMPARE(e.updaterHome, d.home);
        QCOMPARE(e.processPath, d.background);
        QCOMPARE(e.installedVersion, QStringLiteral("1.2.0"));
        QCOMPARE(e.sessionId, qint64(7));
        // The earliest accepted time must not be later than the launch, or a record written
        // straight away by the new process would be turned down.
        QVERIFY(e.notBeforeUtc.isValid() && e.notBeforeUtc <= launchTime);
        QCOMPARE(d.waits[3].component, UpdaterComponent::Notifier);
        QCOMPARE(d.waits[3].launchMode, QStringLiteral("notifier"));
        QCOMPARE(d.waits[3].processPath, d.notifier);

        // A negative session is the caller's own.
        Deployment own;
        auto request = own.currentUserRequest();
        request.sessionId = -1;
        UpdateCore::ensureCurrentUserUpdaterComponentsReady(request, own.currentUserHooks());
        // The last wait is the notifier's, so the session found for the caller reaches the second
        // component too.
        QCOMPARE(own.waits.last().sessionId, UpdateCore::currentProcessSessionId());
    }

    // A component that is already running would exit on its lock without a new record: its
    // matching record counts, and it is neither cleared nor launched again.
    void runningComponentIsAcceptedWithoutRelaunch()
    {
        Deployment d;
        // Makes the first look, the one with time-out 0, succeed for the background updater only;
        // the notifier still has to be launched.
        d.running << UpdaterComponent::BackgroundUpdater;
        // Written only so that its survival can be checked: the launch path would have deleted it.
        UpdateCore::UpdaterComponentReadinessState record;
        record.updaterRoot = d.runtimeRoot();
        record.processPath = d.background;
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(record));

        const auto result
            = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), d.currentUserHooks());
        QCOMPARE(result.status, UpdaterDeploymentStatus::Ready);
        QCOMPARE(d.launches.size(), 1);
        QCOMPARE(d.launches[0].program, d.notifier);
        QVERIFY(
            QFile::exists(UpdateCore::updaterReadinessFilePath(d.runtimeRoot(), UpdaterComponent::BackgroundUpdater)));

        Deployment machine;
        // The same rule holds for the service: with a matching record it is not started a second
        // time.
        machine.running << UpdaterComponent::BackgroundUpdater;
        const auto machineResult
            = UpdateCore::ensureLocalMachineUpdaterComponentsReady(machine.machineRequest(), machine.machineHooks());
        QCOMPARE(machineResult.status, UpdaterDeploymentStatus::Ready);
        QCOMPARE(machine.serviceStarts, 0);
    }

    // The pause before attempt n + 1 is n times the step, and at least 100 ms. Steps of 1000 give
    // 1000 and 2000. Steps of 40 give 40 and 80, each raised to 100; had the step itself been
    // raised, the second pause would be 200. No pause follows the last attempt.
    void attemptsAndPauses_data()
    {
        QTest::addColumn<int>("maxAttempts");
        QTest::addColumn<int>("stepMs");
        QTest::addColumn<int>("policy");
        QTest::addColumn<QList<int>>("sleeps");

        QTest::newRow("0 attempts run once") << 0 << 1000 << 0 << QList<int>();
        QTest::newRow("short steps raised to 100 ms") << 3 << 40 << 0 << QList<int>({ 100, 100 });
        QTest::newRow("growing steps, require launch") << 3 << 1000 << 1 << QList<int>({ 1000, 2000 });
    }

    void attemptsAndPauses()
    {
        QFETCH(int, maxAttempts);
        QFETCH(int, stepMs);
        QFETCH(int, policy);
        QFETCH(QList<int>, sleeps);

        Deployment d;
        d.launchSucceeds = false;
        auto request = d.currentUserRequest();
        request.maxAttempts = maxAttempts;
        request.retryDelayStepMs = stepMs;
        // The column holds the enum's number: 1 requires a launch, while 0 lets a failed one pass.
        request.launchPolicy = UpdateCore::CurrentUserLaunchPolicy(policy);
        const auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(request, d.currentUserHooks());
        QCOMPARE(d.sleeps, sleeps);
        // A limit of 0 is treated as 1, so the work is tried at least once.
        QCOMPARE(result.attempt, std::max(maxAttempts, 1));
        // Both components are tried in each attempt; a refused background launch does not keep the
        // notifier from its turn.
        QCOMPARE(d.launches.size(), 2 * result.attempt);
        // Each warning appears once, even after three attempts that failed in the same way.
        QCOMPARE(result.warnings, QStringList({ kBackgroundNotLaunched, kNotifierNotLaunched }));
        if (policy == 0) {
            // When launches are optional, the call leaves its message empty and reports the
            // trouble through the warnings alone.
            QCOMPARE(result.status, UpdaterDeploymentStatus::Acceptable);
            QVERIFY(result.message.isEmpty());
        } else {
            QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
            QCOMPARE(result.message, kBackgroundNotLaunched + QLatin1Char('\n') + kNotifierNotLaunched);
        }
    }

    void readyComponentIsNotLaunchedAgain()
    {
        Deployment d;
        // The notifier launches but does not become ready, which forces a second attempt.
        d.neverReady << UpdaterComponent::Notifier;
        auto request = d.currentUserRequest();
        request.maxAttempts = 2;
        const auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(request, d.currentUserHooks());
        QCOMPARE(result.status, UpdaterDeploymentStatus::Acceptable);
        QVERIFY(result.backgroundUpdaterReady && !result.notifierReady);
        // The first attempt launches both, the second only the notifier: the background updater is
        // already ready and is left alone.
        QCOMPARE(d.launches.size(), 3);
        QCOMPARE(d.launches[2].program, d.notifier);
        QCOMPARE(result.warnings,
            QStringList({ QStringLiteral("The current-user notifier did not become healthy after launch: "
                                         "The notifier readiness file is not available.") }));
    }

    // Status 3 is ManualActionRequired and 0 is Ready. Nine failing verifies are more than the
    // call makes, so verify does not pass in those rows. A blocked repair without a text of its
    // own falls back to the text of the first verify.
    void registrationRepair_data()
    {
        QTest::addColumn<bool>("hasRepair");
        QTest::addColumn<bool>("repairSucceeds");
        QTest::addColumn<QString>("repairError");
        QTest::addColumn<int>("failingVerifies"); // calls of verify that fail before it passes
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        QTest::newRow("no repair hook") << false << false << QString() << 9 << 3
                                        << "Windows did not preserve the required updater registration.\nverify 1";
        QTest::newRow("repair blocked") << true << false << QStringLiteral("denied") << 9 << 3
                                        << "Windows blocked repair of the required updater registration.\ndenied";
        QTest::newRow("repair blocked silently")
            << true << false << QString() << 9 << 3
            << "Windows blocked repair of the required updater registration.\nverify 1";
        QTest::newRow("still rejected") << true << true << QString() << 9 << 3
                                        << "Windows kept rejecting the required updater registration.\nverify 2";
        QTest::newRow("repaired") << true << true << QString() << 1 << 0 << QString();
    }

    void registrationRepair()
    {
        QFETCH(bool, hasRepair);
        QFETCH(bool, repairSucceeds);
        QFETCH(QString, repairError);
        QFETCH(int, failingVerifies);
        QFETCH(int, status);
        QFETCH(QString, message);

        Deployment d;
        auto hooks = d.currentUserHooks();
        int verifies = 0;
        // The number in the text shows which call's error ended up in the message. "verify 2"
        // proves that the registration was checked again after the repair.
        hooks.verifyNotifierShortcut = [&](QString* error) {
            if (++verifies > failingVerifies)
                return true;
            *error = QStringLiteral("verify %1").arg(verifies);
            return false;
        };
        // Without a repair the hook stays unset, which gives a different message from a hook that
        // is there and fails.
        if (hasRepair) {
            hooks.repairNotifierShortcut = [&](QString* error) {
                *error = repairError;
                return repairSucceeds;
            };
        }
        const auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(int(result.status), status);
        QCOMPARE(result.message, message);
        // The registration is settled before anything is launched, so a failure leaves no launch
        // behind, not even the background updater's.
        QCOMPARE(d.launches.size(), status == 0 ? 2 : 0);
    }

    void invalidExecutableIsRepairedOrFails()
    {
        Deployment d;
        QVERIFY(QFile::remove(d.notifier));
        // The message shows the path with native separators, so the expected text has to convert
        // it as well.
        const QString missing
            = QStringLiteral("The updater component binary is missing: %1").arg(QDir::toNativeSeparators(d.notifier));

        auto hooks = d.currentUserHooks();
        auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
        QCOMPARE(result.message, missing);
        // The background updater is intact but is not launched either: both files must pass before
        // the first launch.
        QVERIFY(d.launches.isEmpty());

        QList<UpdaterComponent> repaired;
        hooks.repairComponent = [&](UpdaterComponent component, QString* error) {
            repaired << component;
            *error = QStringLiteral("The payload could not be written.");
            return false;
        };
        // A repair that fails explains itself, and its text takes the place of the "missing" one.
        result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(result.message, QStringLiteral("The payload could not be written."));

        // This repair claims success but leaves the file missing. The file is checked again
        // afterwards, so the "missing" text comes back.
        hooks.repairComponent = [](UpdaterComponent, QString*) { return true; };
        result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
        QCOMPARE(result.message, missing);

        hooks.repairComponent = [&](UpdaterComponent component, QString*) {
            repaired << component;
            return HelperProgram::copyTo(d.notifier);
        };
        result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(d.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Ready);
        // One entry is from the failing repair and one from the working one; the hook between them
        // records nothing. The intact background updater was not handed to a repair.
        QCOMPARE(repaired, QList<UpdaterComponent>({ UpdaterComponent::Notifier, UpdaterComponent::Notifier }));

        // A hash the executable does not have is not repaired away by a repair that changes nothing.
        auto request = d.currentUserRequest();
        request.backgroundUpdaterSha256 = QString(64, QLatin1Char('0'));
        // Removes the hook set above, so the result of the check is reported as it stands.
        hooks.repairComponent = {};
        result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(request, hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
        QVERIFY(result.message.startsWith(QStringLiteral("The updater component binary hash does not match")));
    }

    void machineWide()
    {
        Deployment d;
        auto result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(d.machineRequest(), d.machineHooks());
        QCOMPARE(result.status, UpdaterDeploymentStatus::Ready);
        QCOMPARE(d.serviceStarts, 1);
        QCOMPARE(d.launches.size(), 1); // only the notifier is launched
        QCOMPARE(d.launches[0].program, d.notifier);
        // waits[0] is the look at the current record; waits[1] is the wait after the service was
        // started.
        const UpdaterComponentExpectation& service = d.waits[1];
        QCOMPARE(service.launchMode, QStringLiteral("service"));
        // The service is expected in session 0, while the notifier is expected in the session
        // named in the request, here 2.
        QCOMPARE(service.sessionId, qint64(0));
        QCOMPARE(service.scope, InstallScope::LocalMachine);
        QVERIFY(service.notBeforeUtc.isValid());
        QCOMPARE(d.waits.last().sessionId, qint64(2));

        // No way to start the service: one warning however many attempts, the notifier untouched.
        Deployment none;
        auto hooks = none.machineHooks();
        // An empty hook counts as a start that failed without a reason, which is why the message
        // ends right after the colon.
        hooks.startService = {};
        auto request = none.machineRequest();
        request.maxAttempts = 2;
        result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(request, hooks);
        // Machine-wide, the service is indispensable: without it the call fails, whereas a missing
        // notifier further down is only a warning.
        QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
        QCOMPARE(result.message, QStringLiteral("Kestrad could not be started after deployment: "));
        QCOMPARE(result.warnings.size(), 1);
        QVERIFY(none.launches.isEmpty());

        // The service ready and the notifier not: acceptable machine-wide.
        Deployment partial;
        // The service comes up as usual; only the notifier's wait is made to fail.
        partial.neverReady << UpdaterComponent::Notifier;
        result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(partial.machineRequest(), partial.machineHooks());
        QCOMPARE(result.status, UpdaterDeploymentStatus::Acceptable);
        QCOMPARE(result.warnings,
            QStringList({ QStringLiteral("The machine-wide notifier did not become healthy after launch: "
                                         "The notifier readiness file is not available.") }));

        // A service registration that stays wrong needs manual action before anything starts.
        Deployment unregistered;
        hooks = unregistered.machineHooks();
        // No repair hook is set, so a single failed check settles the outcome and the service is
        // not started.
        hooks.verifyServiceRegistration = [](QString* error) {
            *error = QStringLiteral("The service does not exist.");
            return false;
        };
        result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(unregistered.machineRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::ManualActionRequired);
        QCOMPARE(result.message,
            QStringLiteral("Windows did not preserve the required machine-wide updater registration.\n"
                           "The service does not exist."));
        QCOMPARE(unregistered.serviceStarts, 0);
    }

    // The service cannot be started, or starts and never publishes its record: every attempt starts
    // it again (its old record cleared), the notifier and its registrations wait for the service,
    // and the call fails with the one warning.
    void machineWideServiceNotReady_data()
    {
        QTest::addColumn<bool>("startSucceeds");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("start refused with a text")
            << false << QStringLiteral("Kestrad could not be started after deployment: Access is denied.") << QString();
        QTest::newRow("never ready")
            << true
            << QStringLiteral("Kestrad did not become healthy after startup: "
                              "The background updater readiness file is not available.")
            << QStringLiteral("local-machine service readiness failed | error=The background updater readiness "
                              "file is not available.");
    }

    void machineWideServiceNotReady()
    {
        QFETCH(bool, startSucceeds);
        QFETCH(QString, warning);
        QFETCH(QString, logLine);

        Deployment d;
        d.neverReady << UpdaterComponent::BackgroundUpdater;
        // Computed with LocalMachine on purpose: d.runtimeRoot() would give the folder for the
        // current user, and the record there is not the one being cleared.
        const QString root = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, d.home).runtimeRoot;
        const QString record = UpdateCore::updaterReadinessFilePath(root, UpdaterComponent::BackgroundUpdater);
        UpdateCore::UpdaterComponentReadinessState old;
        old.updaterRoot = root;
        old.processPath = d.background + QStringLiteral("-old"); // not the service asked for
        auto hooks = d.machineHooks();
        QList<bool> recordPresentAtStart;
        // Replaces the default hook, so it counts the starts itself and does not mark the service
        // as running.
        hooks.startService = [&](QString* error) {
            ++d.serviceStarts;
            recordPresentAtStart << QFile::exists(record);
            UpdateCore::writeUpdaterComponentReadiness(old); // what the next attempt must clear again
            if (!startSucceeds)
                *error = QStringLiteral("Access is denied.");
            return startSucceeds;
        };
        int notifierRegistrationChecks = 0;
        // Both checks would pass. A count of 0 therefore means that they were not asked, not that
        // they failed.
        hooks.verifyNotifierAutorun = [&](QString*) { return ++notifierRegistrationChecks, true; };
        hooks.verifyNotifierShortcut = [&](QString*) { return ++notifierRegistrationChecks, true; };
        // Puts the first old record in place, for the first attempt to clear; the hook writes it
        // again for the second.
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(old));
        QVERIFY(QFile::exists(record));

        auto request = d.machineRequest();
        request.maxAttempts = 2;
        const auto result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(request, hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
        QCOMPARE(result.message, warning);
        // Two attempts fail in the same way, yet the warning is listed once and also serves as the
        // message.
        QCOMPARE(result.warnings, QStringList({ warning }));
        QVERIFY(!result.backgroundUpdaterReady && !result.notifierReady);
        QCOMPARE(result.attempt, 2);
        QCOMPARE(d.serviceStarts, 2);
        // One entry per start: the old record was gone both times, although the first start had
        // written it anew.
        QCOMPARE(recordPresentAtStart, QList<bool>({ false, false }));
        // Two attempts have a single pause between them.
        QCOMPARE(d.sleeps, QList<int>({ 100 }));
        QVERIFY(d.launches.isEmpty());
        QCOMPARE(notifierRegistrationChecks, 0);
        // A look at the current record in each attempt, and a wait after each start that succeeded.
        QCOMPARE(d.waitTimeouts, startSucceeds ? QList<int>({ 0, 5000, 0, 5000 }) : QList<int>({ 0, 0 }));
        const QStringList logged = updateLogMessagesContaining(QStringLiteral("local-machine service readiness"));
        // Unlike the warning, the log line is written in each attempt, so it is expected twice.
        QCOMPARE(logged, logLine.isEmpty() ? QStringList() : QStringList({ logLine, logLine }));
    }

    // With the service up, the notifier's autorun and shortcut are checked with the machine-wide texts;
    // one that cannot be made right ends the call before the notifier is launched.
    void machineWideNotifierRegistrations_data()
    {
        QTest::addColumn<bool>("shortcut"); // else the autorun value
        QTest::addColumn<bool>("hasRepair");
        QTest::addColumn<QString>("repairError");
        QTest::addColumn<int>("failingVerifies"); // calls of verify that fail before it passes
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        QTest::newRow("autorun, no repair")
            << false << false << QString() << 9 << 3
            << "Windows did not preserve the required machine-wide updater registration.\nverify 1";
        QTest::newRow("autorun, repair blocked")
            << false << true << QStringLiteral("Access is denied.") << 9 << 3
            << "Windows blocked repair of the machine-wide updater registration.\nAccess is denied.";
        QTest::newRow("shortcut, repair blocked silently")
            << true << true << QString() << 9 << 3
            << "Windows blocked repair of the machine-wide updater registration.\nverify 1";
        QTest::newRow("shortcut, kept rejecting")
            << true << true << QStringLiteral("ok") << 2 << 3
            << "Windows kept rejecting the machine-wide updater registration.\nverify 2";
        QTest::newRow("shortcut repaired") << true << true << QStringLiteral("ok") << 1 << 0 << QString();
    }

    void machineWideNotifierRegistrations()
    {
        QFETCH(bool, shortcut);
        QFETCH(bool, hasRepair);
        QFETCH(QString, repairError);
        QFETCH(int, failingVerifies);
        QFETCH(int, status);
        QFETCH(QString, message);

        Deployment d;
        auto hooks = d.machineHooks();
        int verifies = 0;
        // -1 means that verify has not been called yet; after that it keeps the number of service
        // starts seen at the first call.
        int serviceStartsAtFirstVerify = -1;
        // Goes below to either the shortcut or the autorun hook. The other one stays unset, so its
        // check cannot affect the result.
        UpdateCore::DeploymentStepHook verify = [&](QString* error) {
            if (serviceStartsAtFirstVerify < 0)
                serviceStartsAtFirstVerify = d.serviceStarts;
            if (++verifies > failingVerifies)
                return true;
            *error = QStringLiteral("verify %1").arg(verifies);
            return false;
        };
        UpdateCore::DeploymentStepHook repair;
        if (hasRepair) {
            // The text "ok" doubles as the sign of success. It is written to the error even then,
            // and the expected messages show that the text of a successful repair is not used.
            repair = [&](QString* error) {
                *error = repairError;
                return repairError == QLatin1String("ok");
            };
        }
        (shortcut ? hooks.verifyNotifierShortcut : hooks.verifyNotifierAutorun) = verify;
        (shortcut ? hooks.repairNotifierShortcut : hooks.repairNotifierAutorun) = repair;

        const auto result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(d.machineRequest(), hooks);
        QCOMPARE(int(result.status), status);
        QCOMPARE(result.message, message);
        QCOMPARE(serviceStartsAtFirstVerify, 1); // checked only once the service is up
        // The service was up before the notifier's registration failed, and the result still says
        // so.
        QVERIFY(result.backgroundUpdaterReady);
        QCOMPARE(result.notifierReady, status == 0);
        // The single launch is the notifier's; the service goes through startService and is not in
        // this list.
        QCOMPARE(d.launches.size(), status == 0 ? 1 : 0);
    }

    // The function an installer binds to startService: the service manager runs the service in
    // session 0, whichever session the installer runs in.
    void startsTheServiceThroughTheServiceManager()
    {
        namespace Services = Platform::Services;
        Sandbox sandbox;
        // Gives the caller a session other than 0, so that a service found in session 0 cannot
        // simply have inherited it.
        qputenv("ZENTROVA_PLATFORM_SESSION", "3");
        Platform::initializeProcess();
        const auto message = [](uint32_t code) { return QString::fromStdWString(Platform::systemMessage(code)); };

        QString error;
        // The service has not been created yet, so opening it is what fails.
        QVERIFY(!UpdateCore::startUpdaterService(&error));
        QCOMPARE(error,
            QStringLiteral("The updater service could not be opened: %1")
                .arg(message(Platform::Error::ServiceDoesNotExist)));

        const QString program = sandbox.path(QStringLiteral("Zentrova/updater/Kestrad"));
        QVERIFY(HelperProgram::copyTo(program));
        Services::ServiceConfig config;
        // startUpdaterService takes no name, so this has to be the very name it looks for.
        config.name = L"ZentrovaKestrad";
        config.commandLine = (program + QStringLiteral(" service ZentrovaKestrad")).toStdWString();
        Services::ServiceHandle service;
        QCOMPARE(Services::createService(config, &service), 0u);
        QVERIFY2(UpdateCore::startUpdaterService(&error), qPrintable(error));
        // The variable still held the text of the failed call above, so this shows that a
        // successful start clears it.
        QVERIFY(error.isEmpty());
        Services::ServiceStatus status;
        // Starting may return before the service is up, so the state is waited for; the process id
        // for the session check comes from this status.
        QCOMPARE(Services::waitForServiceState(service, Services::State::Running, 10000, &status), 0u);
        // Starts at 99 so that a value left unwritten could not pass for session 0.
        uint32_t session = 99;
        QCOMPARE(Platform::processSessionId(status.processId, &session), 0u);
        QCOMPARE(session, 0u);

        // Starting a running service is reported as an error, not passed over as success.
        QVERIFY(!UpdateCore::startUpdaterService(&error));
        QCOMPARE(error,
            QStringLiteral("The updater service could not be started: %1")
                .arg(message(Platform::Error::ServiceAlreadyRunning)));
        // Ends the helper process, which would otherwise still be running when the Sandbox is
        // taken down.
        QCOMPARE(Services::stopService(service, 10000), 0u);
    }

    void launchOnly()
    {
        QList<Launch> launches;
        bool succeeds = true;
        const auto launch = [&](const QString& program, const QStringList& arguments, const QString& folder) {
            launches << Launch { program, arguments, folder };
            return succeeds;
        };
        // The notifier's path is only blanks. That gives a warning but does not count as a failed
        // launch, so the result is fine even though launches are required.
        auto result = UpdateCore::ensureCurrentUserUpdaterComponentsRunning(QStringLiteral("/opt/zv/Kestrad"),
            QStringLiteral("  "), UpdateCore::CurrentUserLaunchPolicy::RequireLaunch, launch);
        QVERIFY(result.ok && !result.launchFailed);
        QCOMPARE(
            result.warnings, QStringList({ QStringLiteral("current-user notifier path is empty after deployment.") }));
        QCOMPARE(launches.size(), 1);
        QCOMPARE(launches[0].arguments, QStringList({ QStringLiteral("--background") }));
        // The working folder is taken from the program's own path.
        QCOMPARE(launches[0].workingDirectory, QStringLiteral("/opt/zv"));

        succeeds = false;
        result = UpdateCore::ensureCurrentUserUpdaterComponentsRunning(QStringLiteral("/opt/zv/Kestrad"),
            QStringLiteral("/opt/zv/Vellion"), UpdateCore::CurrentUserLaunchPolicy::RequireLaunch, launch);
        // Both launches are tried and refused, which gives two warnings; as launches are required,
        // these also form the message.
        QVERIFY(!result.ok && result.launchFailed);
        QCOMPARE(result.message, result.warnings.join(QLatin1Char('\n')));
        QCOMPARE(result.warnings.size(), 2);

        // The default launcher refuses a program that does not exist.
        result = UpdateCore::ensureCurrentUserUpdaterComponentsRunning(
            QStringLiteral("/nonexistent/Kestrad"), QString(), UpdateCore::CurrentUserLaunchPolicy::BestEffort);
        // No launch function is passed, so the built-in one runs. The failure is noted in
        // launchFailed, but BestEffort keeps the result ok.
        QVERIFY(result.ok && result.launchFailed);
    }
};

QTEST_GUILESS_MAIN(TestComponentDeployment)
#include "tst_componentdeployment.moc"

/*
 * Runs the updater deployment functions against the really built programs inside a sandbox, and
 * checks the outcome from several sides: the returned status and message, the readiness records
 * the programs write, and the live processes. Each test builds a Machine, which prepares policy,
 * files and installation record, and then hands the request and hooks made by it to a deployment
 * call. Requests carry paths, expected hashes and timeouts; hooks carry the check and repair of
 * registrations. To steer a deployment towards failure or manual action, a test damages a file or
 * replaces a hook before the call. The Machine destructor removes the service and ends the
 * launched processes.
 */
#include "componentdeployment.h"
#include "componentreadiness.h"
#include "embeddedpayloads.h"
#include "hashverifier.h"
#include "helperprogram.h"
#include "installregistry.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updaterpolicy.h"

#include <platform/errors.h>
#include <platform/platform.h>
#include <platform/processes.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

namespace {

namespace Services = Platform::Services;
using UpdateCore::InstallScope;
using UpdateCore::UpdaterComponent;
using UpdateCore::UpdaterComponentReadinessState;
using UpdateCore::UpdaterDeploymentStatus;

#ifdef ZENTROVA_KESTRAD_PROGRAM
// Only the first macro is tested above, so the build has to define both program paths together.
const QString kBuiltKestrad = QStringLiteral(ZENTROVA_KESTRAD_PROGRAM);
const QString kBuiltVellion = QStringLiteral(ZENTROVA_VELLION_PROGRAM);
#else
// Empty paths tell initTestCase that there is nothing to deploy.
const QString kBuiltKestrad;
const QString kBuiltVellion;
#endif

// Nonzero on purpose: the service is expected in session 0, so a notifier started in the caller's
// session can be told apart from it.
const uint32_t kUserSession = 3;

// Reads the file afresh on each call, so a copy that was altered gives a different result. Use
// builtSha256 for the built originals only.
QString sha256(const QString& path)
{
    return HashVerifier::computeSha256(path);
}

// The built programs are large: each is hashed once.
QString builtSha256(const QString& program)
{
    // Static, so the hashes outlive a single test. This holds only while the built programs stay
    // unchanged during the run; tests damage the copies in the sandbox instead.
    static QHash<QString, QString> hashes;
    if (!hashes.contains(program))
        hashes.insert(program, sha256(program));
    return hashes.value(program);
}

// A loopback port that nothing listens on, so launched updaters fail their manifest download at once.
quint16 closedLoopbackPort()
{
    QTcpServer server;
    // No port number is given, so the system picks a free one.
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    // The number has to be read before close, because a server that is not listening reports port
    // 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Every process whose image lies under the folder: what the test launched, and only that.
std::vector<Platform::ProcessEntry> processesUnder(const QString& folder)
{
    std::vector<Platform::ProcessEntry> all;
    std::vector<Platform::ProcessEntry> found;
    Platform::snapshotProcesses(&all);
    for (Platform::ProcessEntry& entry : all) {
        std::wstring image;
        // The added slash keeps out siblings that share a prefix: for the folder /t/a, the image
        // /t/a/x matches and /t/ab/x does not. A process whose image path cannot be read is left
        // out. Matches are moved, so their handles pass to the caller.
        if (entry.handle.imagePath(&image) == 0 && QString::fromStdWString(image).startsWith(folder + QLatin1Char('/')))
            found.push_back(std::move(entry));
    }
    return found;
}

// State of a process at the moment of the query. The defaults double as the answer for a process
// that cannot be opened: not running, with no path.
struct LiveProcess {
    bool running = false;
    QString imagePath;
    uint32_t sessionId = 0;
};

LiveProcess liveProcess(qint64 pid)
{
    LiveProcess live;
    Platform::ProcessHandle handle;
    // The sign is checked before the cast, since a pid of -1 would turn into 4294967295 and be
    // looked up as a real number.
    if (pid <= 0 || Platform::ProcessHandle::open(static_cast<uint32_t>(pid), &handle) != 0)
        return live;
    std::wstring image;
    // All three queries must succeed, so a process whose path or session cannot be read also
    // counts as not running. The chain stops at the first failure and leaves the later values at
    // their defaults.
    live.running = handle.isRunning() && handle.imagePath(&image) == 0 && handle.sessionId(&live.sessionId) == 0;
    live.imagePath = QString::fromStdWString(image);
    return live;
}

// Goes through the deployment code's own copy function and passes on success or failure, without
// the error text.
bool copyProgram(const QString& source, const QString& target)
{
    QString error;
    return UpdateCore::copySupportBinary(source, target, &error);
}

// The quotes keep a path with spaces in one piece: /a b/Kestrad.exe becomes "/a b/Kestrad.exe"
// --service. The repair hook and the check both build the string here, because the check compares
// it exactly.
std::wstring serviceCommandLine(const QString& kestrad)
{
    return (QLatin1Char('"') + kestrad + QStringLiteral("\" --service")).toStdWString();
}

// The installer's service registration: present, with the command line of the deployed program.
bool verifyServiceRegistration(const QString& kestrad, QString* error)
{
    Services::ServiceHandle service;
    Services::ServiceConfig config;
    uint32_t code = Services::openService(L"ZentrovaKestrad", &service);
    // Queried only after a successful open, so code keeps the first failure and the message below
    // describes that one.
    if (code == 0)
        code = Services::queryServiceConfig(service, &config);
    if (code != 0) {
        *error = QString::fromStdWString(Platform::systemMessage(code));
        return false;
    }
    // Another path, missing quotes or different arguments all count as a mismatch.
    if (config.commandLine != serviceCommandLine(kestrad)) {
        *error = QStringLiteral("The service runs another program.");
        return false;
    }
    return true;
}

// A sandboxed machine with one installation of the product, the real updater programs in its
// updater home and the caller in user session kUserSession. Everything launched from the
// sandbox is ended when it goes away.
struct Machine {
    // Members are destroyed after the destructor body, so ~Machine can still ask the sandbox for
    // its root while it ends the processes.
    Sandbox sandbox;
    InstallScope scope;
    QString installRoot;
    QString home;
    QString kestrad;
    QString vellion;
    // Filled by the constructor and copied into each request, so the request describes the same
    // installation as the written record.
    UpdateCore::InstallationState state;

    explicit Machine(InstallScope installScope)
        : scope(installScope)
    {
        qputenv("ZENTROVA_PLATFORM_SESSION", QByteArray::number(kUserSession));
        Platform::initializeProcess();

        // The policy points the launched updaters at a closed loopback port.
        const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(closedLoopbackPort());
        Platform::RegistryKey policy;
        Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &policy);
        // The manifest policy is written as a full address, the tracking policy as host and port
        // only; both use the same closed port. They are set before any deployment call, so they
        // are in place when the programs start.
        policy.setString(UpdateCore::kManifestUrlPolicyValue,
            QStringLiteral("https://%1/zentrova/manifest.json").arg(endpoint).toStdWString());
        policy.setString(UpdateCore::kTrackingEndpointPolicyValue, endpoint.toStdWString());

        // Both updater programs sit directly in the home folder and the main executable one level
        // above, so a count of processes under home covers the updater components alone.
        installRoot = sandbox.path(QStringLiteral("Zentrova"));
        home = installRoot + QStringLiteral("/Updater");
        kestrad = home + QStringLiteral("/Kestrad.exe");
        vellion = home + QStringLiteral("/Vellion.exe");
        HelperProgram::copyTo(installRoot + QStringLiteral("/Zentrova.exe"));
        // Only copies go into the updater home. A test can delete or alter them while the built
        // originals still supply the expected hashes.
        copyProgram(kBuiltKestrad, kestrad);
        copyProgram(kBuiltVellion, vellion);

        // These values have to agree with the files copied above: verifyRunning compares the
        // install root, home and version that the components record with them.
        state.found = true;
        state.scope = scope;
        state.installPath = installRoot;
        state.installedVersion = QStringLiteral("1.0.0");
        state.mainExePath = installRoot + QStringLiteral("/Zentrova.exe");
        state.updaterInstalled = true;
        state.updaterHome = home;
        QString error;
        if (!UpdateCore::InstallRegistry::writeInstallationState(state, &error))
            qWarning("The installation record was not written: %s", qPrintable(error));
    }

    ~Machine()
    {
        // Without a registered service, as in the current-user tests, the open fails and this
        // block is skipped. Otherwise the service is stopped through the service manager before
        // the remaining processes are terminated.
        Services::ServiceHandle service;
        if (Services::openService(L"ZentrovaKestrad", &service) == 0) {
            Services::stopService(service, 10000);
            Services::deleteService(service);
        }
        // Covers the whole sandbox root, not just the updater home. The wait gives each process
        // time to be gone before the sandbox itself is destroyed.
        for (const Platform::ProcessEntry& entry : processesUnder(sandbox.root())) {
            entry.handle.terminate();
            entry.handle.wait(5000);
        }
    }

    // Depends on the scope as well as the home, so records are looked up where a deployment of
    // that scope keeps them.
    QString runtimeRoot() const { return UpdateCore::scopedUpdaterRuntimePaths(scope, home).runtimeRoot; }

    UpdaterComponentReadinessState record(UpdaterComponent component) const
    {
        UpdaterComponentReadinessState record;
        // The outcome of the read is not passed on. Callers notice an unusable record by its field
        // values, as verifyRunning does.
        UpdateCore::readUpdaterComponentReadiness(runtimeRoot(), component, &record, nullptr);
        return record;
    }

    UpdateCore::CurrentUserUpdaterReadinessRequest currentUserRequest() const
    {
        UpdateCore::CurrentUserUpdaterReadinessRequest request;
        request.state = state;
        request.backgroundUpdaterPath = kestrad;
        request.notifierPath = vellion;
        // The expected hashes come from the built originals. Taken from the deployed copies, they
        // would agree with a tampered file and the damage would go unnoticed.
        request.backgroundUpdaterSha256 = builtSha256(kBuiltKestrad);
        request.notifierSha256 = builtSha256(kBuiltVellion);
        request.launchPolicy = UpdateCore::CurrentUserLaunchPolicy::RequireLaunch;
        // With a poll every 50 ms, 20000 ms leaves room for about 400 looks at the readiness
        // records.
        request.readinessTimeoutMs = 20000;
        request.readinessPollMs = 50;
        return request;
    }

    // The product installer's registrations: verified, and written again when they are missing.
    template<typename Hooks> void bindNotifierRegistrations(Hooks* hooks) const
    {
        using UpdateCore::InstallRegistry;
        // Copied into locals because [=] would capture this for a member, and the hooks would then
        // depend on the Machine object. As a template, the method serves both hook types, which
        // share these four notifier members.
        const InstallScope s = scope;
        const QString v = vellion;
        hooks->verifyNotifierAutorun
            = [=](QString* error) { return InstallRegistry::verifyNotifierAutoStart(s, v, error); };
        hooks->repairNotifierAutorun
            = [=](QString* error) { return InstallRegistry::registerNotifierAutoStart(s, v, error); };
        hooks->verifyNotifierShortcut
            = [=](QString* error) { return InstallRegistry::verifyNotifierToastShortcut(s, v, error); };
        hooks->repairNotifierShortcut
            = [=](QString* error) { return InstallRegistry::ensureNotifierToastShortcut(s, v, error); };
    }

    UpdateCore::CurrentUserUpdaterReadinessHooks currentUserHooks() const
    {
        using UpdateCore::InstallRegistry;
        // launchProcess is left at its default, with which the deployment starts the real
        // programs. Tests that expect no launch put in a hook of their own.
        UpdateCore::CurrentUserUpdaterReadinessHooks hooks;
        const QString k = kestrad;
        // The scope is fixed here because this autostart entry belongs to the current-user
        // deployment; the machine-wide one registers a service in its place.
        hooks.verifyBackgroundUpdaterAutorun = [=](QString* error) {
            return InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::CurrentUser, k, error);
        };
        hooks.repairBackgroundUpdaterAutorun = [=](QString* error) {
            return InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope::CurrentUser, k, error);
        };
        bindNotifierRegistrations(&hooks);
        return hooks;
    }

    // Carries the same programs and hashes as the current-user request, with the background
    // updater in the service fields and no launch policy set.
    UpdateCore::LocalMachineUpdaterReadinessRequest machineRequest() const
    {
        UpdateCore::LocalMachineUpdaterReadinessRequest request;
        request.state = state;
        request.servicePath = kestrad;
        request.notifierPath = vellion;
        request.serviceSha256 = builtSha256(kBuiltKestrad);
        request.notifierSha256 = builtSha256(kBuiltVellion);
        request.readinessTimeoutMs = 20000;
        request.readinessPollMs = 50;
        return request;
    }

    // The service registration is the installer's too; starting it goes through the service manager.
    UpdateCore::LocalMachineUpdaterReadinessHooks machineHooks() const
    {
        UpdateCore::LocalMachineUpdaterReadinessHooks hooks;
        const QString k = kestrad;
        hooks.verifyServiceRegistration = [=](QString* error) { return verifyServiceRegistration(k, error); };
        hooks.repairServiceRegistration = [=](QString* error) {
            Services::ServiceConfig config;
            // Must be the name that verifyServiceRegistration and ~Machine open, or the check
            // after a repair would fail and the service would be left registered.
            config.name = L"ZentrovaKestrad";
            config.displayName = L"Zentrova Update Service";
            config.commandLine = serviceCommandLine(k);
            config.startType = Services::StartType::Auto;
            // This registers the service without starting it. On success the error text is
            // cleared, on failure it holds the system message for the code.
            const uint32_t code = Services::createService(config);
            *error = code ? QString::fromStdWString(Platform::systemMessage(code)) : QString();
            return code == 0;
        };
        hooks.startService = UpdateCore::startUpdaterService;
        bindNotifierRegistrations(&hooks);
        return hooks;
    }

    // Each check of a deployed component: its record names this executable, installation and
    // session, and its process runs that executable in that session.
    void verifyRunning(UpdaterComponent component, const QString& path, const QString& launchMode, uint32_t session)
    {
        // Read once, so every comparison sees the same record even if the component rewrites it
        // meanwhile. A failed QCOMPARE returns from this method only; the calling test is marked
        // as failed but carries on.
        const UpdaterComponentReadinessState r = record(component);
        QCOMPARE(r.component, component);
        QCOMPARE(r.scope, scope);
        QCOMPARE(r.launchMode, launchMode);
        QCOMPARE(r.processPath, path);
        // Hashes the deployed file, not the built original, so the record is checked against the
        // executable that actually lies at the path.
        QCOMPARE(r.binarySha256, sha256(path));
        QCOMPARE(r.installRoot, installRoot);
        QCOMPARE(r.updaterHome, home);
        QCOMPARE(r.updaterRoot, runtimeRoot());
        QCOMPARE(r.installedVersion, QStringLiteral("1.0.0"));
        // QCOMPARE needs the same type on both sides, and the record keeps the session as qint64.
        QCOMPARE(r.sessionId, qint64(session));
        // A record can outlive its process, so the recorded pid is looked up among the live ones
        // as well.
        const LiveProcess live = liveProcess(r.pid);
        QVERIFY(live.running);
        QCOMPARE(live.imagePath, path);
        QCOMPARE(live.sessionId, session);
    }
};

} // namespace

// One deployment scenario per slot. Each has a Machine on the stack, so the cleanup also runs when
// a failed check returns early.
class TestComponentDeploymentPrograms : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips all tests of the class, so none of them meets an empty
        // program path.
        if (kBuiltKestrad.isEmpty())
            QSKIP("The updater programs are not part of this build.");
    }

    // Registrations written by the repair hooks, both programs launched and waited for; a second
    // deployment finds them running and launches nothing.
    void currentUserComponentsBecomeReadyAndRunning()
    {
        Machine machine(InstallScope::CurrentUser);
        auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(
            machine.currentUserRequest(), machine.currentUserHooks());
        QVERIFY2(result.status == UpdaterDeploymentStatus::Ready, qPrintable(result.message));
        QVERIFY(result.warnings.isEmpty());
        // Asks the registry code directly, not through the hooks, to confirm that the repair left
        // a registration behind.
        QVERIFY(UpdateCore::InstallRegistry::verifyNotifierAutoStart(InstallScope::CurrentUser, machine.vellion));
        machine.verifyRunning(
            UpdaterComponent::BackgroundUpdater, machine.kestrad, QStringLiteral("background"), kUserSession);
        machine.verifyRunning(UpdaterComponent::Notifier, machine.vellion, QStringLiteral("notifier"), kUserSession);
        // One background updater and one notifier; a program launched twice would make this 3.
        QCOMPARE(processesUnder(machine.home).size(), size_t(2));

        // The background updater rewrites its record at the start of each run: the process counts.
        const qint64 backgroundPid = machine.record(UpdaterComponent::BackgroundUpdater).pid;
        const qint64 notifierPid = machine.record(UpdaterComponent::Notifier).pid;
        auto hooks = machine.currentUserHooks();
        QStringList launched;
        // Notes the program and reports failure, so an unwanted launch shows up in the list
        // without creating a process.
        hooks.launchProcess = [&](const QString& program, const QStringList&, const QString&) {
            launched << program;
            return false;
        };
        result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(machine.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Ready);
        QVERIFY(launched.isEmpty());
        // The count of two below would also hold if both programs had been replaced; equal pids
        // show that the same processes are still there.
        QCOMPARE(machine.record(UpdaterComponent::BackgroundUpdater).pid, backgroundPid);
        QCOMPARE(machine.record(UpdaterComponent::Notifier).pid, notifierPid);
        QCOMPARE(processesUnder(machine.home).size(), size_t(2));
    }

    void damagedExecutable_data()
    {
        QTest::addColumn<bool>("kestradDamaged"); // else the notifier
        QTest::addColumn<bool>("missing"); // else tampered
        QTest::addColumn<bool>("withRepair");
        // Matters for the Kestrad repair only. The notifier repair is given no fallback path, so
        // its row can succeed with false here.
        QTest::addColumn<bool>("fallbackExists");

        QTest::newRow("missing notifier from the embedded payload") << false << true << true << false;
        QTest::newRow("tampered service program from its file") << true << false << true << true;
        QTest::newRow("tampered, no repair") << true << false << false << false;
        QTest::newRow("missing, payload unavailable") << true << true << true << false;
    }

    // A missing or tampered executable is repaired from the payload before anything is launched,
    // or the deployment fails with the validation or repair error and launches nothing.
    void damagedExecutable()
    {
        QFETCH(bool, kestradDamaged);
        QFETCH(bool, missing);
        QFETCH(bool, withRepair);
        QFETCH(bool, fallbackExists);

        Machine machine(InstallScope::CurrentUser);
        const QString damaged = kestradDamaged ? machine.kestrad : machine.vellion;
        if (missing) {
            QVERIFY(QFile::remove(damaged));
        } else {
            // Appending keeps the file present but changes its hash, which separates this case
            // from the missing one. The QFile closes at the end of this block, so the bytes are on
            // disk before the deployment hashes the file.
            QFile file(damaged);
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write("tampered") == 8);
        }

        auto hooks = machine.currentUserHooks();
        QList<UpdaterComponent> repaired;
        // Nothing in this test creates the folder "none", so that path gives the repair no file to
        // fall back on.
        const QString fallback = fallbackExists ? kBuiltKestrad : machine.sandbox.path(QStringLiteral("none/Kestrad"));
        if (withRepair) {
            // Captures locals by reference, so these hooks must not be used after the test
            // function returns. The repair writes to the damaged path and notes the component,
            // which lets the test count repairs.
            hooks.repairComponent = [&](UpdaterComponent component, QString* error) {
                repaired << component;
                return component == UpdaterComponent::Notifier
                    ? UpdateCore::deploySupportBinary(UpdateCore::EmbeddedPayload::Notifier, QString(), damaged, error)
                    : UpdateCore::deploySupportBinary(
                        UpdateCore::EmbeddedPayload::BackgroundUpdater, fallback, damaged, error);
            };
        }
        const auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(machine.currentUserRequest(), hooks);
        // The hash mismatch message shows the path with native separators, while the missing
        // fallback message shows it as it was passed in.
        const QString nativeDamaged = QDir::toNativeSeparators(damaged);

        // Rows one and two end up Ready: the first damages the notifier, the second has a fallback
        // file for Kestrad. Row three has no repair and row four has neither payload nor fallback,
        // so both go on to the Failed checks.
        if (withRepair && (!kestradDamaged || fallbackExists)) {
            QVERIFY2(result.status == UpdaterDeploymentStatus::Ready, qPrintable(result.message));
            // A single repair means that the intact program was left alone.
            QCOMPARE(repaired.size(), 1);
            QCOMPARE(sha256(damaged), builtSha256(kestradDamaged ? kBuiltKestrad : kBuiltVellion));
            machine.verifyRunning(
                UpdaterComponent::BackgroundUpdater, machine.kestrad, QStringLiteral("background"), kUserSession);
            machine.verifyRunning(
                UpdaterComponent::Notifier, machine.vellion, QStringLiteral("notifier"), kUserSession);
            return;
        }
        QCOMPARE(result.status, UpdaterDeploymentStatus::Failed);
        if (withRepair) {
            QCOMPARE(result.message,
                QStringLiteral("Embedded payload is unavailable and fallback file is missing: %1").arg(fallback));
        } else {
            QCOMPARE(result.message,
                QStringLiteral("The updater component binary hash does not match the trusted deployment payload: %1")
                    .arg(nativeDamaged));
        }
        // The missing record adds to the process check: the background updater writes one when it
        // starts, so even a run that had already ended would leave a trace.
        QVERIFY(processesUnder(machine.sandbox.root()).empty());
        QVERIFY(!QFile::exists(
            UpdateCore::updaterReadinessFilePath(machine.runtimeRoot(), UpdaterComponent::BackgroundUpdater)));
    }

    // What the installer cannot put right itself is left to the user, before anything runs.
    void missingLayoutOrRegistrationNeedsManualAction()
    {
        Machine machine(InstallScope::CurrentUser);
        auto hooks = machine.currentUserHooks();
        // An empty hook leaves the deployment nothing to try after the failed check, so the
        // missing autostart entry becomes a matter for the user.
        hooks.repairNotifierAutorun = {};
        auto result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(machine.currentUserRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::ManualActionRequired);
        QString verifyError;
        // Repeats the check to obtain its error text, which the deployment appends to its own
        // fixed first line.
        QVERIFY(!UpdateCore::InstallRegistry::verifyNotifierAutoStart(
            InstallScope::CurrentUser, machine.vellion, &verifyError));
        QVERIFY(!verifyError.isEmpty());
        QCOMPARE(result.message,
            QStringLiteral("Windows did not preserve the required updater registration.\n") + verifyError);
        // The registrations are checked within the first attempt; the blocked layout further down
        // is reported with attempt 0.
        QCOMPARE(result.attempt, 1);

        // A file where the Status folder belongs: the runtime layout cannot be made.
        const QString status
            = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::CurrentUser, machine.home).statusDirectory;
        // A folder left by the deployment above would stop a file from taking this path.
        // removeRecursively also returns true when the folder does not exist.
        QVERIFY(QDir(status).removeRecursively());
        QVERIFY(Sandbox::writeFile(status, "not a folder"));
        // The full set of hooks is back, so the missing repair no longer plays a part and the file
        // is the obstacle under test.
        result = UpdateCore::ensureCurrentUserUpdaterComponentsReady(
            machine.currentUserRequest(), machine.currentUserHooks());
        QCOMPARE(result.status, UpdaterDeploymentStatus::ManualActionRequired);
        QCOMPARE(result.message,
            QStringLiteral("Windows blocked the updater runtime layout required for background components.\n"
                           "The selected install path points to a file instead of a folder."));
        QCOMPARE(result.attempt, 0);
        QVERIFY(processesUnder(machine.sandbox.root()).empty());
    }

    void missingServiceRegistrationNeedsManualAction()
    {
        Machine machine(InstallScope::LocalMachine);
        auto hooks = machine.machineHooks();
        // The service was never registered on this Machine, and without this hook nothing can
        // register it.
        hooks.repairServiceRegistration = {};
        const auto result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(machine.machineRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::ManualActionRequired);
        // The second line is the text verifyServiceRegistration makes from the failed open, passed
        // through unchanged.
        QCOMPARE(result.message,
            QStringLiteral("Windows did not preserve the required machine-wide updater registration.\n")
                + QString::fromStdWString(Platform::systemMessage(Platform::Error::ServiceDoesNotExist)));
        // The notifier must not run either, although only the service registration was at fault.
        QVERIFY(processesUnder(machine.sandbox.root()).empty());
    }

    // The service registered by the repair hook and started through the service manager runs in
    // session 0; the notifier in the caller's session. A second deployment starts nothing.
    void machineWideWithTheSandboxService()
    {
        Machine machine(InstallScope::LocalMachine);
        auto result
            = UpdateCore::ensureLocalMachineUpdaterComponentsReady(machine.machineRequest(), machine.machineHooks());
        QVERIFY2(result.status == UpdaterDeploymentStatus::Ready, qPrintable(result.message));
        machine.verifyRunning(UpdaterComponent::BackgroundUpdater, machine.kestrad, QStringLiteral("service"), 0);
        machine.verifyRunning(UpdaterComponent::Notifier, machine.vellion, QStringLiteral("notifier"), kUserSession);
        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        Services::ServiceStatus status;
        // The status is read after the service has reached Running, so that its process id belongs
        // to the started program.
        QCOMPARE(Services::waitForServiceState(service, Services::State::Running, 20000, &status), 0u);
        // The service manager and the program's own record must name the same process; otherwise
        // the record would come from a copy started some other way.
        QCOMPARE(qint64(status.processId), machine.record(UpdaterComponent::BackgroundUpdater).pid);

        auto hooks = machine.machineHooks();
        int starts = 0;
        // The comma expression counts the call and then returns false. Both ways of starting a
        // program share the counter, so 0 rules out either.
        hooks.startService = [&](QString*) { return ++starts, false; };
        hooks.launchProcess = [&](const QString&, const QStringList&, const QString&) { return ++starts, false; };
        result = UpdateCore::ensureLocalMachineUpdaterComponentsReady(machine.machineRequest(), hooks);
        QCOMPARE(result.status, UpdaterDeploymentStatus::Ready);
        QCOMPARE(starts, 0);
        QCOMPARE(processesUnder(machine.home).size(), size_t(2));

        // Starting a service that runs already is refused by the service manager.
        QString error;
        QVERIFY(!UpdateCore::startUpdaterService(&error));
        QCOMPARE(error,
            QStringLiteral("The updater service could not be started: %1")
                .arg(QString::fromStdWString(Platform::systemMessage(Platform::Error::ServiceAlreadyRunning))));
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestComponentDeploymentPrograms)
#include "tst_componentdeploymentprograms.moc"

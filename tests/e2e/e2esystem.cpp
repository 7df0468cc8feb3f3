/*
 * Sets up a complete installation inside a sandbox, runs the real programs against it and reads
 * back what they did. install() has to succeed first: it starts the loopback server, lays out the
 * installation and writes the policy that points the updater at that server, whose address
 * publishUpdate then puts into the manifest. The paths worked out in the constructor are shared by
 * everything after it. Whether user is set decides if programs run as the sandbox's ordinary user
 * or directly under the test's own account. Results are read from files, registry records, tray
 * records and the server's request list, mostly by polling, since the programs work on their own
 * time.
 */
#include "e2esystem.h"

#include "componentreadiness.h"
#include "installedexecutable.h"
#include "installmarker.h"
#include "installregistry.h"
#include "programsandfeatures.h"
#include "runtimepaths.h"
#include "updaterpolicy.h"
#include "zipwriter.h"

#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/registry.h>
#include <platform/services.h>
#include <platform/sessions.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <algorithm>

using namespace UpdateCore;
using Response = HttpsTestServer::Response;

// install() records this version. The manifest offers kNewVersion, but the package route spells
// out 1.1.0 in its own text here and in packageRequests, so these have to change together.
const QString E2eSystem::kOldVersion = QStringLiteral("1.0.0");
const QString E2eSystem::kNewVersion = QStringLiteral("1.1.0");

namespace {

// Equals mode 0755: the owner may write, while group and others can still read and run the
// program, which matters when a different user starts it.
constexpr QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// Gives 64 lower-case hex digits, the form used both in the manifest and in the install marker.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString fileSha256(const QString& path)
{
    return sha256(Sandbox::readFile(path));
}

// QFile::copy refuses to overwrite, so an earlier target is removed first. The result of that
// removal is not needed: a missing file is normal, and a file that stayed makes the copy fail. The
// target's folder is created on the way, which later plain copies into the same folder depend on.
bool copyProgram(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, kExecutable);
}

// Returns false so that a caller can report and leave in one statement; error may be null.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// What the programs' own short time-outs are lengthened to, in milliseconds.
constexpr std::wstring_view kBusyMachineTimeout = L"60000";

// The condition is tested before the deadline, so it is tried at least once even with a timeout of
// 0, and once more after the last sleep. With 60 ms and a quick condition, the tests fall at about
// 0, 25, 50 and 75 ms, and only the last one gives up. The time the condition itself takes is not
// cut short.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(25);
    }
    return true;
}

} // namespace

// The order of the steps matters: local depends on whether a user was created, root and home are
// built from local or the machine folders, and the program paths are built from those two.
E2eSystem::E2eSystem(InstallScope installScope, bool ordinaryUser)
    : scope(installScope)
{
    if (ordinaryUser)
        user = std::make_unique<SandboxUser>(sandbox);
    const bool machine = scope == InstallScope::LocalMachine;
    const QString local = user ? user->localAppData() : qEnvironmentVariable("LOCALAPPDATA");
    root = machine ? qEnvironmentVariable("ProgramFiles") + QStringLiteral("/Zentrova")
                   : local + QStringLiteral("/Programs/Zentrova");
    home = machine ? qEnvironmentVariable("CommonProgramFiles") + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker")
                   : local + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker");
    mainExe = root + QStringLiteral("/Zentrova.exe");
    uninstaller = root + QStringLiteral("/uninstall.exe");
    kestrad = home + QStringLiteral("/Kestrad.exe");
    vellion = home + QStringLiteral("/Vellion.exe");
    // For a separate user the folder is built from that user's own local data folder. Without one,
    // the product's own path function is asked, so the tests look where the programs would.
    runtimeRoot = user ? local + QStringLiteral("/Zentrova/Zentrova") : scopedUpdaterRuntimePaths(scope, home).runtimeRoot;
    desktopShortcut = (user ? user->profile() + QStringLiteral("/Desktop")
                            : QString::fromStdWString(Platform::knownFolder(machine ? Platform::KnownFolder::CommonDesktop
                                                                                    : Platform::KnownFolder::Desktop)))
        + QStringLiteral("/Zentrova.lnk");
}

E2eSystem::~E2eSystem()
{
    // What the programs said is the first thing to read when a whole-system test fails.
    if (QTest::currentTestFailed()) {
        qInfo().noquote() << "updater log:\n" + updaterLog().join(u'\n');
        qInfo().noquote() << "uninstall log:\n" + uninstallLog();
    }
    // Processes are ended here because the members, the sandbox among them, are destroyed only
    // after this body. Each one still running gets up to 5 seconds to go after the kill.
    for (const std::unique_ptr<QProcess>& process : m_processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    // A service that cannot be opened, for instance because install() failed before creating it,
    // is skipped. Otherwise it is stopped before it is deleted; both are attempts whose results do
    // not matter to a test that is already over.
    if (scope == InstallScope::LocalMachine) {
        Platform::Services::ServiceHandle service;
        if (Platform::Services::openService(L"ZentrovaKestrad", &service) == 0) {
            Platform::Services::stopService(service, 10000);
            Platform::Services::deleteService(service);
        }
    }
}

// Stops at the first failure with one sentence in error and undoes nothing; the destructor ends
// what was started. The server has to listen before the policy is written, because both policy
// values contain the port it was given.
bool E2eSystem::install(QString* error)
{
    if (!sandbox.isValid() || (user && !user->isValid()))
        return fail(error, QStringLiteral("The sandbox could not be created."));
    if (!server.listen())
        return fail(error, server.errorString());

    // The user's session, as logon would record it.
    Platform::SessionInfo session;
    session.sessionId = kUserSession;
    session.userName = L"user";
    session.stationName = L"Console";
    Platform::writeSession(session);
    if (!(user ? installAsUser(error) : installAsRoot(error)))
        return false;

    Platform::RegistryKey policy;
    // Registry calls return zero for success, so any other code fails the installation. The
    // tracking value is just host and port, while the manifest value is a complete URL.
    if (Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, kUpdaterPolicyKey, &policy) != 0
        || policy.setString(kTrackingEndpointPolicyValue, server.hostAndPort().toStdWString()) != 0
        || policy.setString(
               kManifestUrlPolicyValue, server.url(QStringLiteral("/zentrova/manifest.json")).toString().toStdWString())
            != 0)
        return fail(error, QStringLiteral("The updater policy could not be written."));
    // The loopback server answers every report; only a busy machine could make one late.
    Platform::setStateSetting("timeout.trackingRequest", kBusyMachineTimeout);
    Platform::setStateSetting("timeout.trackingDrain", kBusyMachineTimeout);
    Platform::setStateSetting("timeout.uninstallTracking", kBusyMachineTimeout);
    return true;
}

// Builds the installation directly with the product's own registry and marker functions instead of
// running the installer tool. The programs have to be in place before the marker is written, since
// it takes the hashes of the main executable and the uninstaller from the copied files.
bool E2eSystem::installAsRoot(QString* error)
{

    // The main executable goes first: copyProgram creates the root folder, which the plain copy of
    // readme.txt needs.
    if (!copyProgram(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD), mainExe)
        || !QFile::copy(QFileInfo(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD)).path() + QStringLiteral("/readme.txt"),
            root + QStringLiteral("/readme.txt"))
        || !copyProgram(QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM), uninstaller)
        || !copyProgram(QStringLiteral(ZENTROVA_KESTRAD_PROGRAM), kestrad)
        || !copyProgram(QStringLiteral(ZENTROVA_VELLION_PROGRAM), vellion))
        return fail(error, QStringLiteral("The programs could not be copied into the installation."));
    if (!Sandbox::writeFile(userDataFile(), userData())
        || !Sandbox::writeFile(root + QStringLiteral("/Logs/session.log"), "generated\r\n")
        || !Sandbox::writeFile(desktopShortcut, "lnk"))
        return fail(error, QStringLiteral("The installation's data files could not be written."));

    // One state feeds the record, the marker and the Programs and Features entry, so that they
    // agree on scope, path and version. In the chain below, the first function to fail leaves its
    // sentence in text and the later ones are not called.
    InstallationState state;
    state.found = true;
    state.scope = scope;
    state.installPath = root;
    state.installedVersion = kOldVersion;
    state.mainExePath = mainExe;
    state.updaterInstalled = true;
    state.updaterHome = home;
    QString text;
    if (!InstallRegistry::writeInstallationState(state, &text)
        || !writeInstallMarker(state, fileSha256(mainExe), uninstaller, fileSha256(uninstaller), &text)
        || !refreshProgramsAndFeatures(state, kOldVersion, uninstaller, mainExe, 0, &text)
        || !InstallRegistry::registerNotifierAutoStart(scope, vellion, &text)
        || !InstallRegistry::ensureNotifierToastShortcut(scope, vellion, &text))
        return fail(error, text);
    // The scope decides how Kestrad is started: a background auto-start entry for the current
    // user, or a service for the machine. The service is only registered here, not started.
    if (scope == InstallScope::CurrentUser
        && !InstallRegistry::registerUpdaterBackgroundAutoStart(scope, kestrad, &text))
        return fail(error, text);
    if (scope == InstallScope::LocalMachine) {
        Platform::Services::ServiceConfig config;
        config.name = L"ZentrovaKestrad";
        config.displayName = L"Zentrova Update Service";
        // The quotes keep a path with spaces in one piece, apart from the --service argument.
        config.commandLine = L"\"" + QDir::toNativeSeparators(kestrad).toStdWString() + L"\" --service";
        config.startType = Platform::Services::StartType::Auto;
        if (const uint32_t code = Platform::Services::createService(config); code != 0)
            return fail(error, QStringLiteral("The service could not be created (%1).").arg(code));
    }
    return true;
}

// The machine is an administrator's: its shared folders and the session's folder for its user,
// as logon gives it. The installation is the installer tool's, run as the user from copies in
// the sandbox; the installation's data files are then given to the user.
bool E2eSystem::installAsUser(QString* error)
{
    const QString installer = user->copyIntoSandbox(QStringLiteral(ZENTROVA_INSTALLER_PROGRAM));
    QByteArray output;
    QProcess machine;
    machine.start(installer, { QStringLiteral("machine"), QStringLiteral("--session"), QString::number(kUserSession) });
    if (!machine.waitForFinished(120000) || machine.exitCode() != 0)
        return fail(error, QStringLiteral("The machine could not be prepared: %1").arg(QString::fromUtf8(machine.readAllStandardError())));
    if (!user->own(QString::fromStdWString(Platform::sessionDirectory(kUserSession))))
        return fail(error, QStringLiteral("The session folder could not be given to the user."));

    // The installer tool is given a whole folder, so the product is first laid out as a tree
    // inside the sandbox. copyProgram creates that folder before readme.txt is copied into it.
    const QString tree = sandbox.root() + QStringLiteral("/bin/Zentrova-1.0.0");
    if (!copyProgram(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD), tree + QStringLiteral("/Zentrova.exe"))
        || !QFile::copy(QFileInfo(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD)).path() + QStringLiteral("/readme.txt"),
            tree + QStringLiteral("/readme.txt")))
        return fail(error, QStringLiteral("The product tree could not be copied into the sandbox."));
    const QStringList arguments { QStringLiteral("install"), QStringLiteral("--scope"), QStringLiteral("user"),
        QStringLiteral("--tree"), tree, QStringLiteral("--version"), kOldVersion, QStringLiteral("--kestrad"),
        user->copyIntoSandbox(QStringLiteral(ZENTROVA_KESTRAD_PROGRAM)), QStringLiteral("--vellion"),
        user->copyIntoSandbox(QStringLiteral(ZENTROVA_VELLION_PROGRAM)) };
    if (user->run(installer, arguments, &output) != 0)
        return fail(error, QStringLiteral("The installer tool failed as the user: %1").arg(QString::fromUtf8(output)));

    // Only the first file gets the user data; the log and the shortcut share the same filler text.
    // The parent folder is handed over along with each file, because on a POSIX file system
    // removing or renaming a file takes write permission on its folder.
    for (const QString& file : { userDataFile(), root + QStringLiteral("/Logs/session.log"), desktopShortcut }) {
        const QByteArray content = file == userDataFile() ? userData() : QByteArrayLiteral("generated\r\n");
        if (!Sandbox::writeFile(file, content) || !user->own(QFileInfo(file).path()) || !user->own(file))
            return fail(error, QStringLiteral("The installation's data file %1 could not be written.").arg(file));
    }
    return true;
}

// Extra files for the package have to be in extraPackageFiles before the call. newMainExe and
// packageBytes are left for tests to compare with, and packageBytes stays the intact package even
// when a corrupt one is served. If a sample file is empty, the result is false and no route is
// changed.
bool E2eSystem::publishUpdate(const Policy& policy, bool corruptPackage, int trickleMs)
{
    // The package is the 1.1.0 tree of the sample product, as its publisher ships it.
    const QString tree = QFileInfo(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_NEW)).path();
    newMainExe = Sandbox::readFile(tree + QStringLiteral("/Zentrova.exe"));
    const QByteArray readme = Sandbox::readFile(tree + QStringLiteral("/readme.txt"));
    if (newMainExe.isEmpty() || readme.isEmpty())
        return false;
    ZipWriter zip;
    zip.addFile("Zentrova.exe", newMainExe, 0755);
    zip.addFile("readme.txt", readme);
    for (const auto& [path, bytes] : extraPackageFiles)
        zip.addFile(path.toUtf8(), bytes);
    packageBytes = zip.bytes();

    QJsonObject updatePolicy {
        { QStringLiteral("notify_user"), policy.notifyUser },
        { QStringLiteral("close_running_app"), policy.closeRunningApp },
        { QStringLiteral("allow_force_terminate"), policy.allowForceTerminate },
        { QStringLiteral("restart_required"), policy.restartRequired },
        { QStringLiteral("user_save_grace_period_ms"), policy.gracePeriodMs },
        { QStringLiteral("graceful_close_timeout_ms"), policy.closeTimeoutMs },
    };
    // Size and hash describe the intact package, so a corrupted download has the promised length
    // but the wrong hash. installer_sha256 is the hash of the word "installer", not of a file.
    const QJsonObject manifest {
        { QStringLiteral("app_name"), QStringLiteral("Zentrova") },
        { QStringLiteral("version"), kNewVersion },
        { QStringLiteral("force_update_version"), kNewVersion },
        { QStringLiteral("zip_url"), server.url(QStringLiteral("/zentrova/Zentrova-1.1.0.zip")).toString() },
        { QStringLiteral("zip_sha256"), sha256(packageBytes) },
        { QStringLiteral("zip_size"), packageBytes.size() },
        { QStringLiteral("main_exe"), QStringLiteral("Zentrova.exe") },
        { QStringLiteral("installer_sha256"), sha256("installer") },
        { QStringLiteral("main_exe_sha256"), sha256(newMainExe) },
        { QStringLiteral("update_policy"), updatePolicy },
    };
    server.setRoute("/zentrova/manifest.json", Response::ok(QJsonDocument(manifest).toJson(QJsonDocument::Compact)));

    QByteArray served = packageBytes;
    // XOR with a non-zero value is certain to change the byte, and the length stays the same. In a
    // package of 1001 bytes, byte 500 is altered; 0x00 there would become 0x5a.
    if (corruptPackage)
        served[served.size() / 2] = char(served[served.size() / 2] ^ 0x5a);
    Response package = Response::ok(served);
    // Splits the package into about 20 pieces spread over trickleMs: 1,000,000 bytes over 4000 ms
    // gives 50,000 bytes every 200 ms. The lower limits of 1 keep a tiny package or a short time
    // from rounding down to zero.
    if (trickleMs > 0) {
        constexpr int pieces = 20;
        package.trickleBytes = qMax<qint64>(1, served.size() / pieces);
        package.trickleIntervalMs = qMax(1, trickleMs / pieces);
    }
    server.setRoute("/zentrova/Zentrova-1.1.0.zip", package);
    return true;
}

// Moves only the manifest address, and only after install() has written it, since install() would
// overwrite it. The tracking policy and the loopback server stay as they are.
void E2eSystem::takeEndpointDown()
{
    // A port that was free a moment ago and on which nobody listens any more.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    Platform::RegistryKey policy;
    Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, kUpdaterPolicyKey, &policy);
    policy.setString(kManifestUrlPolicyValue,
        QStringLiteral("https://127.0.0.1:%1/zentrova/manifest.json").arg(port).toStdWString());
}

// The process belongs to m_processes until the destructor, so callers must not delete it. The
// pointer stays valid when the vector grows, because only the owning pointers move.
QProcess* E2eSystem::newProcess()
{
    m_processes.push_back(std::make_unique<QProcess>());
    return m_processes.back().get();
}

// Returns once the program has started, not when it has ended. A negative session adds no session
// variable. With a user, the variables are handed to SandboxUser; otherwise they are laid over the
// test's own environment.
bool E2eSystem::launch(QProcess* process, const QString& program, const QStringList& arguments, int session,
    const QStringList& environment) const
{
    QStringList variables = environment;
    if (session >= 0)
        variables << QStringLiteral("ZENTROVA_PLATFORM_SESSION=%1").arg(session);
    if (user)
        return user->start(process, program, arguments, variables);
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    // Splits at the first equals sign only, so a value may contain more of them: "A=b=c" sets A to
    // "b=c".
    for (const QString& entry : variables)
        processEnvironment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process->setProcessEnvironment(processEnvironment);
    process->start(program, arguments);
    return process->waitForStarted(60000);
}

QString E2eSystem::tempFolder() const
{
    return user ? user->tempFolder() : sandbox.tempFolder();
}

// True only when the product's first output line is "ready", so a test can act on it without
// racing its start. Starting it again makes m_product point to the new process, while the earlier
// one keeps running until the destructor.
bool E2eSystem::startProduct(bool refuseClose)
{
    QStringList arguments;
    if (refuseClose)
        arguments << QStringLiteral("--refuse-close");
    m_product = newProcess();
    if (!launch(m_product, mainExe, arguments, kUserSession))
        return false;
    // Output can arrive in parts, so reading waits for a full line. The 60 seconds apply to each
    // wait for more output, not to the whole loop; a product that ends without a line also fails
    // here.
    while (!m_product->canReadLine()) {
        if (!m_product->waitForReadyRead(60000))
            return false;
    }
    return m_product->readLine().trimmed() == "ready";
}

bool E2eSystem::productRunning() const
{
    // QProcess notices an exit only while it handles events or waits. The wait of 0 ms lets it
    // catch up, as state() alone could still say Running for a product that has already gone.
    return m_product && m_product->state() == QProcess::Running && !m_product->waitForFinished(0);
}

void E2eSystem::endProduct()
{
    if (m_product) {
        m_product->kill();
        m_product->waitForFinished(5000);
    }
}

bool E2eSystem::startNotifier()
{
    const QString record = updaterReadinessFilePath(runtimeRoot, UpdaterComponent::Notifier);
    // A record left by an earlier notifier would satisfy the wait below at once, before the new
    // one is listening.
    QFile::remove(record);
    // A running notifier is waited for as long as a busy machine may take to serve a notice.
    Platform::setStateSetting("timeout.notifierSend", kBusyMachineTimeout);
    if (!launch(newProcess(), vellion, {}, kUserSession))
        return false;
    // The notifier publishes its record once its first pipe instance exists.
    return waitFor([&] { return QFile::exists(record); }, 60000);
}

// Only starts Kestrad, so that a test can act while it works; waiting for its end is up to the
// caller. Its output goes straight to the test's own and cannot be read from the process
// afterwards.
bool E2eSystem::startKestradOnce(QProcess* process)
{
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    return launch(process, kestrad, {}, kUserSession);
}

// Returns -1 when Kestrad did not start, did not finish in time or crashed; an exit code has no
// meaning after a crash. After a timeout the process keeps running until the destructor kills it.
int E2eSystem::runKestradOnce(int timeoutMs)
{
    QProcess* process = newProcess();
    if (!startKestradOnce(process) || !process->waitForFinished(timeoutMs))
        return -1;
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

int E2eSystem::runUninstaller(const QStringList& arguments, int timeoutMs)
{
    QProcess* process = newProcess();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    if (!launch(process, uninstaller, arguments) || !process->waitForFinished(timeoutMs))
        return -1;
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

int E2eSystem::runNotifierSelfTest()
{
    QProcess* process = newProcess();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // The self-test logs to the runtime folder the environment names (the machine's by default).
    const QStringList environment { QStringLiteral("Zentrova_UPDATER_ROOT=%1").arg(runtimeRoot) };
    if (!launch(process, vellion, { QStringLiteral("--self-test") }, kUserSession, environment)
        || !process->waitForFinished(120000))
        return -1;
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

// Returns the tool's exit code, or -1 when it could not be run to its end directly. The report is
// filled in whatever the code is, so a failed expectation can still be explained. An empty
// expectation asks only for the report.
int E2eSystem::installerStatus(const QString& expectation, QString* report) const
{
    const QString installer = QStringLiteral(ZENTROVA_INSTALLER_PROGRAM);
    QStringList arguments { QStringLiteral("status"), QStringLiteral("--scope"),
        scope == InstallScope::LocalMachine ? QStringLiteral("machine") : QStringLiteral("user") };
    if (!expectation.isEmpty())
        arguments << QStringLiteral("--expect") << expectation;
    QByteArray output;
    int code = -1;
    if (user) {
        code = user->run(user->copyIntoSandbox(installer), arguments, &output);
    } else {
        QProcess process;
        process.start(installer, arguments);
        if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
            code = process.exitCode();
        output = process.readAllStandardOutput();
    }
    if (report)
        *report = QString::fromUtf8(output);
    return code;
}

// True as soon as no such file exists, which includes the case that none was ever written. It
// therefore belongs after the uninstaller has ended; earlier, it could return before the script is
// there.
bool E2eSystem::waitForCleanupScript(int timeoutMs) const
{
    const QDir temp(tempFolder());
    return waitFor(
        [&] { return temp.entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files | QDir::Hidden).isEmpty(); },
        timeoutMs);
}

QString E2eSystem::recordedVersion() const
{
    if (user) {
        // Only the user reads their own hive.
        QString report;
        installerStatus(QString(), &report);
        // The multiline option lets the pattern match one line inside the whole report.
        // "installation record: present (version 1.0.0)" gives "1.0.0"; without such a line the
        // capture is empty, the same answer as for a missing record below.
        const QRegularExpression recorded(QStringLiteral("^installation record: present \\(version (.*)\\)$"),
            QRegularExpression::MultilineOption);
        return recorded.match(report).captured(1);
    }
    const InstallationState state = InstallRegistry::readInstallationStateExact(scope);
    return state.found ? state.installedVersion : QString();
}

// Read from the executable itself, independently of recordedVersion, so a test can tell whether
// the program and its record agree.
QString E2eSystem::mainExecutableVersion() const
{
    return componentFileVersion(mainExe);
}

// Looks beside the root, not in it, for names such as "Zentrova.backup." with any ending. The
// result holds bare names, and files count as well as folders.
QStringList E2eSystem::backupFolders() const
{
    return QDir(QFileInfo(root).path())
        .entryList({ QFileInfo(root).fileName() + QStringLiteral(".backup.*") }, QDir::AllEntries | QDir::Hidden);
}

// "/track/" is 7 characters long, so a request for "/track/done?x=1" becomes "done?x=1". The
// question mark is added even when the query is empty, which trackedEvents can cut at in either
// case.
QStringList E2eSystem::trackingRequests() const
{
    QStringList requests;
    for (const HttpsTestServer::Request& request : server.requests()) {
        if (request.path().startsWith("/track/"))
            requests << QString::fromUtf8(request.path().mid(7) + '?' + request.query());
    }
    return requests;
}

QStringList E2eSystem::trackedEvents() const
{
    QStringList events;
    for (const QString& request : trackingRequests())
        events << request.section(QLatin1Char('?'), 0, 0);
    return events;
}

// The count covers all tracking requests the server lists, including those from before the call.
// To wait for one more after two, pass 3.
bool E2eSystem::waitForTrackedEvents(int count, int timeoutMs) const
{
    return waitFor([&] { return trackingRequests().size() >= count; }, timeoutMs);
}

// Counts requests for the package, not completed downloads.
int E2eSystem::packageRequests() const
{
    return int(server.requests("/zentrova/Zentrova-1.1.0.zip").size());
}

// Meant for catching a download under way, for example one slowed by trickleMs. Any non-empty file
// in the cache folder satisfies it, so a file from an earlier run ends the wait at once.
bool E2eSystem::waitForPackageBytes(int timeoutMs) const
{
    const QDir cache(runtimeRoot + QStringLiteral("/Cache"));
    return waitFor(
        [&] {
            const QFileInfoList files = cache.entryInfoList(QDir::Files | QDir::Hidden);
            return std::any_of(
                files.cbegin(), files.cend(), [](const QFileInfo& file) { return file.size() > 0; });
        },
        timeoutMs);
}

// A balloon is a change to an existing icon that carries the Info field; adding an icon or
// changing it without that field is left out.
std::vector<Platform::Tray::TrayRecord> E2eSystem::balloons() const
{
    std::vector<Platform::Tray::TrayRecord> shown;
    for (const Platform::Tray::TrayRecord& record : Platform::Tray::readTrayRecords(kUserSession)) {
        if (record.operation == L"modify" && (record.fields & Platform::Tray::Field::Info))
            shown.push_back(record);
    }
    return shown;
}

// Drops the text before the first " | " and keeps later separators: "x | a | b" gives "a | b". A
// line without a separator becomes an empty message.
QStringList E2eSystem::updaterLog() const
{
    QStringList messages;
    const QString text = QString::fromUtf8(Sandbox::readFile(runtimeRoot + QStringLiteral("/Logs/updater.log")));
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        messages << line.section(QStringLiteral(" | "), 1);
    return messages;
}

// Reads the whole log again on each try, so a matching line written before the call counts too.
bool E2eSystem::waitForLogLine(const QString& start, int timeoutMs) const
{
    return waitFor(
        [&] {
            const QStringList messages = updaterLog();
            return std::any_of(
                messages.cbegin(), messages.cend(), [&](const QString& message) { return message.startsWith(start); });
        },
        timeoutMs);
}

// The log is looked for in the temporary folder of the account that launch runs the uninstaller
// under.
QString E2eSystem::uninstallLog() const
{
    return QString::fromUtf8(Sandbox::readFile(tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
}

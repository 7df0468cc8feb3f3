/*
 * Sets up an installation inside a sandbox, runs the uninstaller on it and tells what is left. The
 * constructor writes the parts in order of dependency and sets ready last; the checks then look at
 * the same paths and scope. Two further helpers work through a second process: one holds the
 * installation's lock, the other tries a mutex by name, such as the one lockName() gives.
 */
#include "sandboxinstallation.h"

#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "programsandfeatures.h"
#include "uninstallerprovisioning.h"

#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

using namespace UpdateCore;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

QString sha(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(Sandbox::readFile(path), QCryptographicHash::Sha256).toHex());
}

QString folderPath(Platform::KnownFolder which)
{
    return QString::fromStdWString(Platform::knownFolder(which));
}

QString markerPath(const QString& root)
{
    return root + QStringLiteral("/.Zentrova/install.marker.json");
}

} // namespace

// A failing QVERIFY returns from the constructor at once and leaves ready false, so a caller has
// to look at ready before using the object.
SandboxInstallation::SandboxInstallation(InstallScope installScope, const QString& perUserRoot)
    : scope(installScope)
{
    const bool machine = scope == InstallScope::LocalMachine;
    // Read in the body, when the sandbox member, declared first, is already built.
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    root = machine ? sandbox.path(QStringLiteral("Program Files/Zentrova")) : local + QLatin1Char('/') + perUserRoot;
    home = machine ? qEnvironmentVariable("CommonProgramFiles") + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker")
                   : local + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker");
    mainExe = root + QStringLiteral("/Zentrova.exe");
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), mainExe));
    QVERIFY(Sandbox::writeFile(root + QStringLiteral("/data/a.txt"), "x"));
    QVERIFY(Sandbox::writeFile(home + QStringLiteral("/Kestrad.exe"), "x"));
    QVERIFY(Sandbox::writeFile(home + QStringLiteral("/Vellion.exe"), "x"));
    // The product's installer puts this one; the library has no writer for it.
    desktopLink = folderPath(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop)
        + QStringLiteral("/Zentrova.lnk");
    QVERIFY(Sandbox::writeFile(desktopLink, "lnk"));

    QString error;
    UninstallerProvisioningResult provisioned;
    // Comes before the marker and the Programs and Features entry, which both need the path it
    // returns; the marker also takes the hash.
    QVERIFY2(provisionTrustedUninstaller(root, &provisioned, &error), qPrintable(error));
    uninstaller = provisioned.uninstallerPath;

    InstallationState state;
    state.scope = scope;
    state.installPath = root;
    state.installedVersion = QStringLiteral("3.1.4");
    state.mainExePath = mainExe;
    state.updaterInstalled = true;
    state.updaterHome = home;
    QVERIFY2(InstallRegistry::writeInstallationState(state, &error), qPrintable(error));
    QVERIFY2(
        writeInstallMarker(state, sha(mainExe), uninstaller, provisioned.uninstallerSha256, &error), qPrintable(error));
    QVERIFY2(refreshProgramsAndFeatures(state, QStringLiteral("3.1.4"), uninstaller, QString(), 0, &error),
        qPrintable(error));
    QVERIFY2(InstallRegistry::registerNotifierAutoStart(scope, home + QStringLiteral("/Vellion.exe"), &error),
        qPrintable(error));
    // Only the per-user scope gets this Run value; a machine installation can be given a service
    // through registerService().
    if (!machine) {
        QVERIFY2(
            InstallRegistry::registerUpdaterBackgroundAutoStart(scope, home + QStringLiteral("/Kestrad.exe"), &error),
            qPrintable(error));
    }
    QVERIFY2(InstallRegistry::ensureNotifierToastShortcut(scope, home + QStringLiteral("/Vellion.exe"), &error),
        qPrintable(error));
    startMenuLink = folderPath(machine ? Platform::KnownFolder::CommonStartMenuPrograms
                                       : Platform::KnownFolder::StartMenuPrograms)
        + QStringLiteral("/Zentrova.lnk");
    // Proves that the shortcut writer used the path worked out here, which the later checks rely
    // on.
    QVERIFY(QFileInfo::exists(startMenuLink));

    // The server must listen before its address is written, because the port is part of it.
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    RegistryKey key;
    // The policy lies in the machine hive for both scopes.
    QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key), 0u);
    QCOMPARE(key.setString(L"TrackingEndpoint", server.hostAndPort().toStdWString()), 0u);
    // The server answers every report; only a busy machine could make one late.
    Platform::setStateSetting("timeout.uninstallTracking", L"60000");
    ready = true;
}

int SandboxInstallation::run(const QStringList& arguments, const QString& program)
{
    QProcess process;
    process.start(program.isEmpty() ? uninstaller : program, arguments);
    // Taken while the process runs, since QProcess gives 0 once it has ended. A program that fails
    // to start also ends in -1 below.
    lastProcessId = process.waitForStarted(60000) ? process.processId() : 0;
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

bool SandboxInstallation::filesIntact() const
{
    return QFileInfo::exists(root + QStringLiteral("/data/a.txt")) && QFileInfo::exists(uninstaller)
        && QFileInfo::exists(home + QStringLiteral("/Kestrad.exe")) && QFileInfo::exists(desktopLink)
        && QFileInfo::exists(startMenuLink);
}

bool SandboxInstallation::intact() const
{
    return filesIntact() && QFileInfo::exists(markerPath(root))
        && InstallRegistry::readInstallationStateExact(scope).found
        && InstallRegistry::verifyNotifierAutoStart(scope, home + QStringLiteral("/Vellion.exe"));
}

// Polls every 50 ms until all four conditions hold in one pass, because the removal goes on in a
// script after the uninstaller has ended. With ms at 0 the loop never looks and the result is
// false.
bool SandboxInstallation::waitUntilRemoved(int ms) const
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        // The moved-aside folder lies next to the root, hence the search in the parent.
        const QStringList moved = QDir(QFileInfo(root).path())
                                      .entryList({ QStringLiteral(".zv-delete-*") }, QDir::AllEntries | QDir::Hidden);
        // The script deletes itself last.
        const QStringList scripts
            = QDir(sandbox.tempFolder())
                  .entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files | QDir::Hidden);
        if (!QFileInfo::exists(root) && moved.isEmpty() && scripts.isEmpty() && !QFileInfo::exists(home))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QStringList SandboxInstallation::trackedEvents() const
{
    QStringList events;
    // The question mark is added even before an empty query, so "/a" is listed as "/a?".
    for (const HttpsTestServer::Request& request : server.requests())
        events << QString::fromLatin1(request.path() + '?' + request.query());
    return events;
}

QString SandboxInstallation::log() const
{
    return QString::fromUtf8(Sandbox::readFile(sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
}

QString SandboxInstallation::lockName() const
{
    return InstallOperationLock::mutexNameFor(root, scope);
}

bool SandboxInstallation::editMarker(const std::function<void(QJsonObject&)>& edit) const
{
    // A marker that is missing, does not parse or holds an empty object gives false before the
    // edit runs, so a test cannot mistake it for a changed one.
    QJsonObject marker = QJsonDocument::fromJson(Sandbox::readFile(markerPath(root))).object();
    if (marker.isEmpty())
        return false;
    edit(marker);
    return Sandbox::writeFile(markerPath(root), QJsonDocument(marker).toJson());
}

bool SandboxInstallation::clearRegistryEvidence() const
{
    // When the record cannot be cleared, the entry is not tried.
    return InstallRegistry::clearInstallationState(scope)
        && unregisterProgramsAndFeatures(QStringLiteral("Zentrova"), scope);
}

bool SandboxInstallation::registerService(const QString& program) const
{
    Platform::Services::ServiceConfig config;
    config.name = L"ZentrovaKestrad";
    // The quotes keep a path with spaces, such as one below Program Files, in one piece.
    config.commandLine = L"\"" + program.toStdWString() + L"\" --service";
    return Platform::Services::createService(config) == 0;
}

bool SandboxInstallation::serviceExists() const
{
    Platform::Services::ServiceHandle service;
    // Any failure to open counts as absent.
    return Platform::Services::openService(L"ZentrovaKestrad", &service) == 0;
}

InstallLockHolder::~InstallLockHolder()
{
    if (m_process.state() != QProcess::NotRunning)
        kill();
}

bool InstallLockHolder::start(const QString& root)
{
    m_process.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("install-lock-hold"), root });
    if (!m_process.waitForStarted(60000))
        return false;
    // Waits for a whole line, as the output may arrive in parts; each wait has its own 60 seconds.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(60000))
            return false;
    }
    return m_process.readLine().trimmed() == "ready";
}

bool InstallLockHolder::release()
{
    // The end of its input tells the helper to let go; exit code 0 is expected then.
    m_process.closeWriteChannel();
    return m_process.waitForFinished(60000) && m_process.exitCode() == 0;
}

bool InstallLockHolder::kill()
{
    m_process.kill();
    return m_process.waitForFinished(60000);
}

// A separate process is needed because a thread that owns a mutex can take it again, which would
// look free. The result is -1 when the helper fails or prints no number.
int tryMutexFromAnotherProcess(const QString& name)
{
    QProcess process;
    process.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("mutex-try"), name });
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return -1;
    bool ok = false;
    const int result = process.readAllStandardOutput().trimmed().toInt(&ok);
    return ok ? result : -1;
}

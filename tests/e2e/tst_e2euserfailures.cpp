// What a user learns when a program cannot do its job: each failure as a user meets it (a state root
// that is a file, read-only or unreadable, a log in the way, a missing product tree, a command only
// root may run, no installation, a manifest the endpoint does not have), run through the real
// program, which must end with its exit status and say in one line on standard error what failed,
// why and where to look.

#include "e2esystem.h"
#include "finishedprogram.h"
#include "installregistry.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "sandboxuser.h"
#include "updatelogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTest>

#include <memory>
#include <sys/mount.h>

using UpdateCore::InstallScope;

namespace {

enum class Scene {
    Fresh, // a fresh machine
    StateRootIsFile, // ZENTROVA_PLATFORM_ROOT names a file
    ReadOnlyStateRoot, // ... a folder on a read-only mount
    UnreadableStateRoot, // ... root's private folder, for an ordinary user
    UpdaterLogIsFolder, // the machine-wide updater log's path is a folder
    PerUserLogIsFolder, // a per-user installation whose updater log's path is a folder
    UninstallLogIsFolder, // the uninstall log's path is a folder
    EndpointCaIsFolder, // the endpoint's CA file in the trust folder is a folder
    Installed, // a per-user installation whose endpoint has no manifest
    CorruptPackage, // ... whose endpoint forces an update with a package that fails its hash
};

const QHash<QString, QString> kPrograms {
    { QStringLiteral("Kestrad"), QStringLiteral(ZENTROVA_KESTRAD_PROGRAM) },
    { QStringLiteral("Vellion"), QStringLiteral(ZENTROVA_VELLION_PROGRAM) },
    { QStringLiteral("uninstall"), QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM) },
    { QStringLiteral("zv_installer"), QStringLiteral(ZENTROVA_INSTALLER_PROGRAM) },
    { QStringLiteral("zv_endpoint"), QStringLiteral(ZENTROVA_ENDPOINT_PROGRAM) },
    { QStringLiteral("Zentrova"), QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD) },
};

// One machine in the state a row asks for. The names it fills ({root}, {log}, ...) stand for its
// paths in the expected line.
struct Machine {
    std::unique_ptr<E2eSystem> system; // Installed only: it brings its own sandbox
    std::unique_ptr<Sandbox> ownSandbox;
    std::unique_ptr<SandboxUser> user;
    QStringList environment;
    QHash<QString, QString> names;
    QString mounted;

    ~Machine()
    {
        if (!mounted.isEmpty())
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
    }

    Sandbox& sandbox() { return system ? system->sandbox : *ownSandbox; }

    // Empty when the machine is ready, else why the row cannot run here.
    QString prepare(Scene scene, bool asUser)
    {
        if (scene == Scene::Installed || scene == Scene::CorruptPackage) {
            system = std::make_unique<E2eSystem>(InstallScope::CurrentUser);
            QString error;
            if (!system->install(&error))
                return error;
            if (scene == Scene::CorruptPackage && !system->publishUpdate(E2eUpdatePolicy(), true))
                return QStringLiteral("the update could not be published");
            names.insert(QStringLiteral("log"), system->runtimeRoot + QStringLiteral("/Logs/updater.log"));
            return QString();
        }
        ownSandbox = std::make_unique<Sandbox>();
        if (asUser) {
            user = std::make_unique<SandboxUser>(sandbox());
            if (!user->isValid())
                return QStringLiteral("the sandbox user could not be made");
        }
        names.insert(QStringLiteral("log"), UpdateCore::UpdateLogger::logFilePath());
        names.insert(QStringLiteral("temp"), qEnvironmentVariable("TEMP"));
        names.insert(QStringLiteral("sessions"), sandbox().root() + QStringLiteral("/sessions"));
        switch (scene) {
        case Scene::StateRootIsFile:
            return useStateRoot(sandbox().path(QStringLiteral("root-file")),
                Sandbox::writeFile(sandbox().path(QStringLiteral("root-file")), "x"));
        case Scene::ReadOnlyStateRoot: {
            const QString folder = sandbox().path(QStringLiteral("read-only"));
            const QByteArray native = QFile::encodeName(folder);
            if (!QDir().mkpath(folder)
                || ::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) != 0)
                return QStringLiteral("this host cannot bind-mount a folder (mounting needs root)");
            mounted = folder;
            if (::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return QStringLiteral("this host cannot make a mount read-only");
            return useStateRoot(folder, true);
        }
        case Scene::UnreadableStateRoot: {
            const QString folder = sandbox().path(QStringLiteral("private"));
            return useStateRoot(folder,
                QDir().mkpath(folder)
                    && QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        case Scene::UpdaterLogIsFolder:
            return QDir().mkpath(names.value(QStringLiteral("log"))) ? QString()
                                                                     : QStringLiteral("no folder at the log");
        case Scene::PerUserLogIsFolder: {
            UpdateCore::InstallationState installation;
            installation.found = true;
            installation.scope = InstallScope::CurrentUser;
            installation.installPath = sandbox().path(QStringLiteral("Zentrova"));
            installation.installedVersion = QStringLiteral("1.0.0");
            QString error;
            if (!QDir().mkpath(installation.installPath)
                || !UpdateCore::InstallRegistry::writeInstallationState(installation, &error))
                return error;
            const QString log
                = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::CurrentUser, QString()).logsDirectory
                + QStringLiteral("/updater.log");
            names.insert(QStringLiteral("log"), log);
            return QDir().mkpath(log) ? QString() : QStringLiteral("no folder at the log");
        }
        case Scene::UninstallLogIsFolder: {
            const QString log = names.value(QStringLiteral("temp")) + QStringLiteral("/ZentrovaUninstall.log");
            names.insert(QStringLiteral("log"), log);
            return QDir().mkpath(log) ? QString() : QStringLiteral("no folder at the log");
        }
        case Scene::EndpointCaIsFolder: {
            const QString ca = sandbox().root() + QStringLiteral("/trust/zentrova-endpoint-ca.pem");
            names.insert(QStringLiteral("ca"), ca);
            names.insert(QStringLiteral("data"), sandbox().path(QStringLiteral("endpoint")));
            return QDir().mkpath(ca) ? QString() : QStringLiteral("no folder at the CA file");
        }
        case Scene::Fresh:
        case Scene::Installed:
        case Scene::CorruptPackage:
            break;
        }
        return QString();
    }

    QString useStateRoot(const QString& root, bool made)
    {
        names.insert(QStringLiteral("root"), root);
        environment.append(QStringLiteral("ZENTROVA_PLATFORM_ROOT=") + root);
        return made ? QString() : QStringLiteral("the state root could not be prepared");
    }

    QString expand(QString text) const
    {
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
        return text;
    }

    FinishedProgram run(const QString& name, const QStringList& arguments)
    {
        const QString program = system && name == QLatin1String("Kestrad") ? system->kestrad : kPrograms.value(name);
        if (!user)
            return runProgramToEnd(program, arguments, environment, 120000);
        QProcess process;
        if (!user->start(&process, user->copyIntoSandbox(program), arguments, environment))
            return FinishedProgram();
        return waitForProgramToEnd(&process, 120000);
    }
};

} // namespace

Q_DECLARE_METATYPE(Scene)

class UserFailuresTest : public QObject {
    Q_OBJECT

private slots:
    void failureIsSaidInOneLine_data();
    void failureIsSaidInOneLine();
};

void UserFailuresTest::failureIsSaidInOneLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<bool>("asUser");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("start"); // the stderr line starts with this
    QTest::addColumn<QString>("end"); // and ends with this (its line end left out)
    QTest::addColumn<QString>("logged"); // a line the updater log then holds, if any

    const QStringList none;
    const QStringList selfTest { QStringLiteral("--self-test") };
    const QString stateFile = QStringLiteral("The state root {root} (ZENTROVA_PLATFORM_ROOT) is not a folder.");
    const QString readOnly
        = QStringLiteral("The state folder {root}/users/0 cannot be created or written: The media is write protected.");
    const QString unreadable
        = QStringLiteral("The state folder {root}/users/65534 cannot be created or written: Access is denied.");
    const QString logFolder
        = QStringLiteral("The updater log {log} cannot be written: An operation is not supported on a directory.");

    QTest::newRow("Kestrad, no installation") << "Kestrad" << none << Scene::Fresh << false << 1
                                              << "Kestrad: installation state not found (the updater log is {log})"
                                              << QString() << "installation state not found";
    QTest::newRow("Kestrad, the endpoint has no manifest")
        << "Kestrad" << none << Scene::Installed << false << 1 << "Kestrad: update failed: manifest download failed - "
        << " (the updater log is {log})"
        << "manifest url in use | url=https://127.0.0.1:";
    // The library's warnings ("Hash mismatch ...") stay off the terminal.
    QTest::newRow("Kestrad, the package fails its hash")
        << "Kestrad" << none << Scene::CorruptPackage << false << 1 << "Kestrad: update failed: "
        << " (the updater log is {log})" << "manifest url in use | url=https://127.0.0.1:";
    QTest::newRow("Kestrad, state root is a file") << "Kestrad" << none << Scene::StateRootIsFile << false << 2
                                                   << "Kestrad: " + stateFile << QString() << QString();
    QTest::newRow("Kestrad, read-only state root") << "Kestrad" << none << Scene::ReadOnlyStateRoot << false << 2
                                                   << "Kestrad: " + readOnly << QString() << QString();
    QTest::newRow("Kestrad, unreadable state root") << "Kestrad" << none << Scene::UnreadableStateRoot << true << 2
                                                    << "Kestrad: " + unreadable << QString() << QString();
    QTest::newRow("Kestrad, updater log is a folder") << "Kestrad" << none << Scene::UpdaterLogIsFolder << false << 2
                                                      << "Kestrad: " + logFolder << QString() << QString();

    QTest::newRow("Vellion self-test, state root is a file") << "Vellion" << selfTest << Scene::StateRootIsFile << false
                                                             << 2 << "Vellion: " + stateFile << QString() << QString();
    QTest::newRow("Vellion self-test, read-only state root")
        << "Vellion" << selfTest << Scene::ReadOnlyStateRoot << false << 2 << "Vellion: " + readOnly << QString()
        << QString();
    QTest::newRow("Vellion self-test, unreadable state root")
        << "Vellion" << selfTest << Scene::UnreadableStateRoot << true << 2 << "Vellion: " + unreadable << QString()
        << QString();
    QTest::newRow("Vellion self-test, per-user log is a folder")
        << "Vellion" << selfTest << Scene::PerUserLogIsFolder << false << 2 << "Vellion: " + logFolder << QString()
        << QString();

    QTest::newRow("uninstall, its log is a folder")
        << "uninstall" << QStringList { QStringLiteral("/silent") } << Scene::UninstallLogIsFolder << false << 1
        << "uninstall: The uninstall log {log} cannot be written: An operation is not supported on a directory. "
           "(0x00000150)"
        << QString() << QString();

    const QString installerState
        = QStringLiteral("zv_installer: The state root {root} (ZENTROVA_PLATFORM_ROOT) cannot be read: %1.");
    QTest::newRow("zv_installer status, state root is a file")
        << "zv_installer" << QStringList { QStringLiteral("status") } << Scene::StateRootIsFile << false << 1
        << installerState.arg(QStringLiteral("it is not a folder")) << QString() << QString();
    QTest::newRow("zv_installer status, unreadable state root")
        << "zv_installer" << QStringList { QStringLiteral("status") } << Scene::UnreadableStateRoot << true << 1
        << installerState.arg(QStringLiteral("Access is denied")) << QString() << QString();
    QTest::newRow("zv_installer path without a name")
        << "zv_installer" << QStringList { QStringLiteral("path") } << Scene::Fresh << false << 1
        << "zv_installer: path needs a name: root, main-exe, user-data, uninstaller, updater-home, runtime-root, "
           "updater-log, temp, uninstall-log."
        << QString() << QString();
    QTest::newRow("zv_installer install from a missing tree")
        << "zv_installer"
        << QStringList { QStringLiteral("install"), QStringLiteral("--tree"), QStringLiteral("/nonexistent/tree") }
        << Scene::Fresh << false << 1
        << "zv_installer: The product tree /nonexistent/tree does not exist; give --tree the folder that holds "
           "Zentrova.exe."
        << QString() << QString();
    QTest::newRow("zv_installer machine as an ordinary user")
        << "zv_installer" << QStringList { QStringLiteral("machine") } << Scene::Fresh << true << 1
        << "zv_installer: The machine's shared folders, session records and MachineGuid are root's to make: run "
           "\"zv_installer machine\" as root."
        << QString() << QString();
    QTest::newRow("zv_endpoint, its CA file is a folder")
        << "zv_endpoint" << QStringList { QStringLiteral("--data"), QStringLiteral("{data}") }
        << Scene::EndpointCaIsFolder << false << 1 << "zv_endpoint: Cannot write {ca}: "
        << "." << QString();

    QTest::newRow("sample product, no window table for an ordinary user")
        << "Zentrova" << none << Scene::Fresh << true << 1
        << "Zentrova: cannot declare its window in the window table of session 0 ({sessions}/0): Access is denied."
        << QString() << QString();
}

void UserFailuresTest::failureIsSaidInOneLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(Scene, scene);
    QFETCH(bool, asUser);
    QFETCH(int, exitCode);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, logged);
    if (asUser)
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
    Machine machine;
    if (const QString reason = machine.prepare(scene, asUser); !reason.isEmpty()) {
        if (scene == Scene::ReadOnlyStateRoot)
            QSKIP(qPrintable(reason));
        QFAIL(qPrintable(reason));
    }
    for (QString& argument : arguments)
        argument = machine.expand(argument);

    const FinishedProgram run = machine.run(program, arguments);
    const QString said = QString::fromUtf8(run.standardError);
    QVERIFY2(said.count(QLatin1Char('\n')) == 1 && said.endsWith(QLatin1Char('\n')), qPrintable(said));
    const QString line = said.chopped(1);
    if (end.isEmpty())
        QCOMPARE(line, machine.expand(start));
    else
        QVERIFY2(line.startsWith(machine.expand(start)) && line.endsWith(machine.expand(end)), qPrintable(line));
    QCOMPARE(run.exitCode, exitCode);
    if (!logged.isEmpty())
        QVERIFY2(Sandbox::readFile(machine.names.value(QStringLiteral("log"))).contains(logged.toUtf8()),
            Sandbox::readFile(machine.names.value(QStringLiteral("log"))).constData());
}

QTEST_GUILESS_MAIN(UserFailuresTest)
#include "tst_e2euserfailures.moc"

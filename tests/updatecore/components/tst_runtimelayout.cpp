#include "runtimelayout.h"
#include "runtimepaths.h"
#include "sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

namespace {

using UpdateCore::InstallationState;
using UpdateCore::InstallScope;

InstallationState machineRecord(const QString& updaterHome)
{
    InstallationState state;
    state.found = true;
    state.scope = InstallScope::LocalMachine;
    state.installPath = QStringLiteral("/opt/Zentrova");
    state.updaterHome = updaterHome;
    return state;
}

QString childVariable(const char* name)
{
    QProcess child;
    child.start(QStringLiteral("/usr/bin/printenv"), { QString::fromLatin1(name) });
    if (!child.waitForFinished(60000))
        return QStringLiteral("<no answer>");
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

} // namespace

class TestRuntimeLayout : public QObject {
    Q_OBJECT

private slots:
    void layoutIsCreated()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("data/Zentrova"));
        qputenv("Zentrova_UPDATER_ROOT", root.toUtf8());
        const QString home = sandbox.path(QStringLiteral("bin/UpdaterBroker"));
        QString error = QStringLiteral("stale");
        QVERIFY2(UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(home), &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        for (const QString& folder :
            { root, root + "/Logs", root + "/Cache", root + "/Staging", root + "/Status", home })
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // Existing folders are fine.
        QVERIFY(UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(home), &error));
    }

    // A file in the way of "Cache" stops the walk at its check: what comes before it exists, nothing after.
    void foldersAreCreatedInOrder()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("data/Zentrova"));
        qputenv("Zentrova_UPDATER_ROOT", root.toUtf8());
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Cache"), "file"));
        const QString home = sandbox.path(QStringLiteral("bin/UpdaterBroker"));
        QString error;
        QVERIFY(!UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(home), &error));
        QCOMPARE(error, QStringLiteral("The selected install path points to a file instead of a folder."));
        QVERIFY(QFileInfo(root + QStringLiteral("/Logs")).isDir());
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/Staging")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/Status")));
        QVERIFY(!QFileInfo::exists(home));
    }

    void refusals()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("data/Zentrova"));
        qputenv("Zentrova_UPDATER_ROOT", root.toUtf8());
        QString error;

        // The default home would do, but an installation without a recorded home gets no layout.
        QVERIFY(!UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(QStringLiteral("  ")), &error));
        QCOMPARE(error, QStringLiteral("The updater home path is empty."));
        QVERIFY(!QFileInfo::exists(root));

        // A drive root as runtime root is refused before anything is created.
        qputenv("Zentrova_UPDATER_ROOT", "/");
        QVERIFY(!UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(sandbox.path(QStringLiteral("bin/h"))), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFileInfo::exists(QStringLiteral("/Logs")));
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("bin"))));

        // A runtime root reached through a link is refused too.
        const QString real = sandbox.path(QStringLiteral("real"));
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, sandbox.path(QStringLiteral("linked"))));
        qputenv("Zentrova_UPDATER_ROOT", sandbox.path(QStringLiteral("linked/Zentrova")).toUtf8());
        QVERIFY(!UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(sandbox.path(QStringLiteral("bin/h"))), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFileInfo::exists(real + QStringLiteral("/Zentrova")));
    }

    void variablesReachChildProcesses()
    {
        Sandbox sandbox;
        qputenv("Zentrova_UPDATER_ROOT", "/keep/root");
        qputenv("Zentrova_UPDATER_BROKER_HOME", "/keep/home");

        InstallationState notFound = machineRecord(QStringLiteral("/elsewhere"));
        notFound.found = false;
        UpdateCore::configureUpdaterRuntimePaths(notFound);
        QCOMPARE(childVariable("Zentrova_UPDATER_ROOT"), QStringLiteral("/keep/root"));

        // A per-user installation: its root under LOCALAPPDATA and its recorded home.
        InstallationState user = machineRecord(sandbox.path(QStringLiteral("user")) + QStringLiteral("/home\\x/.."));
        user.scope = InstallScope::CurrentUser;
        UpdateCore::configureUpdaterRuntimePaths(user);
        QCOMPARE(
            childVariable("Zentrova_UPDATER_ROOT"), QDir::toNativeSeparators(UpdateCore::currentUserUpdaterRootPath()));
        QVERIFY(UpdateCore::currentUserUpdaterRootPath().startsWith(qEnvironmentVariable("LOCALAPPDATA") + "/"));
        QCOMPARE(childVariable("Zentrova_UPDATER_BROKER_HOME"),
            QDir::toNativeSeparators(sandbox.path(QStringLiteral("user/home"))));
    }
};

QTEST_GUILESS_MAIN(TestRuntimeLayout)
#include "tst_runtimelayout.moc"

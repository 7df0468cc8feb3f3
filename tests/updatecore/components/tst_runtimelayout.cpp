/*
 * Checks where the updater keeps its logs, cache, staging and status folders for each installation
 * scope, and how those folders are created. The creation tests point Zentrova_UPDATER_ROOT into a
 * sandbox, call ensureUpdaterRuntimeLayout and look at what exists on disk, also after a refusal.
 * The path tests call configureUpdaterRuntimePaths, which switches the process-wide log file, and
 * compare the returned layout with the logger and the path functions. A child process shows
 * whether the environment was changed on the way.
 */
#include "packagedownloader.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatejournal.h"
#include "updatelogger.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

namespace {

using UpdateCore::InstallationState;
using UpdateCore::InstallScope;

// A found, machine-wide record as the starting point; tests change scope or found afterwards. The
// installation path is only a value here, and no test creates it.
InstallationState machineRecord(const QString& updaterHome)
{
    InstallationState state;
    state.found = true;
    state.scope = InstallScope::LocalMachine;
    state.installPath = QStringLiteral("/opt/Zentrova");
    state.updaterHome = updaterHome;
    return state;
}

// Asks a real child process, because what matters is what a started program would inherit.
// printenv prints nothing for an unset variable, so an empty result means nothing is passed on.
QString childVariable(const char* name)
{
    QProcess child;
    child.start(QStringLiteral("/usr/bin/printenv"), { QString::fromLatin1(name) });
    // A child that failed to start or to finish must not look like an unset variable, which tests
    // expect as an empty string.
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
        // Starts non-empty to show that success clears it.
        QString error = QStringLiteral("stale");
        QVERIFY2(UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(home), &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        // The updater home lies outside the runtime root and is created along with it.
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
        // Writing this file also creates the root, so the walk starts with an existing root and
        // meets the obstacle at its third folder, after the root and "Logs".
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Cache"), "file"));
        const QString home = sandbox.path(QStringLiteral("bin/UpdaterBroker"));
        QString error;
        QVERIFY(!UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(home), &error));
        // The text comes from a general path check and does not say which folder was blocked.
        QCOMPARE(error, QStringLiteral("The selected install path points to a file instead of a folder."));
        QVERIFY(QFileInfo(root + QStringLiteral("/Logs")).isDir());
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/Staging")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/Status")));
        // The updater home is the last folder in the order, so a failure anywhere under the
        // runtime root leaves it uncreated.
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
        // Neither the folders below the refused root nor the parent of the valid home may appear:
        // one bad path stops the whole layout.
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("bin"))));

        // A runtime root reached through a link is refused too.
        const QString real = sandbox.path(QStringLiteral("real"));
        QVERIFY(QDir().mkpath(real));
        // The link is a parent of the runtime root and not the root itself, so the check has to
        // look at the whole path. Followed blindly, it would create "Zentrova" inside the real
        // folder, which the last check rules out.
        QVERIFY(QFile::link(real, sandbox.path(QStringLiteral("linked"))));
        qputenv("Zentrova_UPDATER_ROOT", sandbox.path(QStringLiteral("linked/Zentrova")).toUtf8());
        QVERIFY(!UpdateCore::ensureUpdaterRuntimeLayout(machineRecord(sandbox.path(QStringLiteral("bin/h"))), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFileInfo::exists(real + QStringLiteral("/Zentrova")));
    }

    // Each run uses its own scope's folders whatever run came before it in the process, and sets
    // nothing in the environment that a later computation (or a child) would follow.
    void runLayoutKeepsToItsScope_data()
    {
        QTest::addColumn<int>("earlierScope");
        QTest::addColumn<int>("scope");
        // An earlier scope of 0 means that no other run came first.
        QTest::newRow("machine-wide first") << 0 << 2;
        QTest::newRow("per-user first") << 0 << 1;
        QTest::newRow("machine-wide after per-user") << 1 << 2;
        QTest::newRow("per-user after machine-wide") << 2 << 1;
    }
    void runLayoutKeepsToItsScope()
    {
        QFETCH(int, earlierScope);
        QFETCH(int, scope);
        Sandbox sandbox;
        const QString machineRoot = qEnvironmentVariable("ProgramData") + QStringLiteral("/Zentrova/Zentrova");
        const QString userRoot = qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Zentrova/Zentrova");
        // The expected roots hold only while Zentrova_UPDATER_ROOT is unset, since it would move
        // the machine-wide one; the child check further down confirms that.
        const QString root = InstallScope(scope) == InstallScope::CurrentUser ? userRoot : machineRoot;

        if (earlierScope != 0) {
            InstallationState earlier = machineRecord(sandbox.path(QStringLiteral("earlier/home")));
            earlier.scope = InstallScope(earlierScope);
            // The result is dropped on purpose: only what this call leaves behind in the process
            // matters, namely the log file it selected.
            UpdateCore::configureUpdaterRuntimePaths(earlier);
        }
        InstallationState state = machineRecord(sandbox.path(QStringLiteral("bin/home")));
        state.scope = InstallScope(scope);
        const UpdateCore::ScopedUpdaterRuntimePaths layout = UpdateCore::configureUpdaterRuntimePaths(state);

        QCOMPARE(layout.runtimeRoot, root);
        QCOMPARE(layout.logsDirectory, root + QStringLiteral("/Logs"));
        QCOMPARE(layout.cacheDirectory, root + QStringLiteral("/Cache"));
        QCOMPARE(layout.stagingDirectory, root + QStringLiteral("/Staging"));
        QCOMPARE(layout.statusDirectory, root + QStringLiteral("/Status"));
        QCOMPARE(layout.updaterHome, sandbox.path(QStringLiteral("bin/home")));
        // The logger follows the scope configured last. UpdateCore::logFilePath(), checked below,
        // is a different function and keeps naming the machine-wide file even during a per-user
        // run.
        QCOMPARE(UpdateCore::UpdateLogger::logFilePath(), root + QStringLiteral("/Logs/updater.log"));
        QCOMPARE(
            UpdateCore::updateJournalPath(InstallScope(scope)), root + QStringLiteral("/Status/update-journal.json"));

        // What names the machine-wide folders still names them, and the per-user ones the user's.
        QCOMPARE(UpdateCore::logFilePath(), machineRoot + QStringLiteral("/Logs/updater.log"));
        QCOMPARE(UpdateCore::cacheDirectoryPath(), machineRoot + QStringLiteral("/Cache"));
        QCOMPARE(UpdateCore::updateJournalPath(InstallScope::LocalMachine),
            machineRoot + QStringLiteral("/Status/update-journal.json"));
        QCOMPARE(UpdateCore::updateJournalPath(InstallScope::CurrentUser),
            userRoot + QStringLiteral("/Status/update-journal.json"));
        // An empty home falls back to the default one. The check after it makes sure that this
        // default has not been replaced by the home of the run just configured.
        QCOMPARE(UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, QString()).updaterHome,
            UpdateCore::brokerBinariesRootPath());
        QVERIFY(!UpdateCore::brokerBinariesRootPath().startsWith(sandbox.path(QStringLiteral("bin"))));
        QCOMPARE(childVariable("Zentrova_UPDATER_ROOT"), QString());
        QCOMPARE(childVariable("Zentrova_UPDATER_BROKER_HOME"), QString());

        // Writes a real line, so that the file in use is tested and not only the path the logger
        // reports.
        UpdateCore::UpdateLogger::log(QStringLiteral("layout line"));
        QVERIFY(Sandbox::readFile(root + QStringLiteral("/Logs/updater.log")).contains("layout line"));
    }

    // A root set from outside moves the machine-wide folders, never the per-user ones; a record not
    // found leaves the log where it was.
    void outsideRootAndRecordNotFound()
    {
        Sandbox sandbox;
        const QString outside = sandbox.path(QStringLiteral("outside/root"));
        qputenv("Zentrova_UPDATER_ROOT", outside.toUtf8());
        InstallationState machine = machineRecord(QString());
        // An empty home is acceptable here, because this call computes paths and does not refuse
        // them as ensureUpdaterRuntimeLayout does.
        QCOMPARE(UpdateCore::configureUpdaterRuntimePaths(machine).cacheDirectory, outside + QStringLiteral("/Cache"));
        QCOMPARE(UpdateCore::UpdateLogger::logFilePath(), outside + QStringLiteral("/Logs/updater.log"));

        InstallationState user = machineRecord(QString());
        user.scope = InstallScope::CurrentUser;
        // With found unset the scope says nothing reliable, so the log must stay in the outside
        // root although the record names the per-user scope.
        user.found = false;
        UpdateCore::configureUpdaterRuntimePaths(user);
        QCOMPARE(UpdateCore::UpdateLogger::logFilePath(), outside + QStringLiteral("/Logs/updater.log"));
        // The same record, now found, moves the log to the user's folders. The outside root stays
        // in force for child processes but has no influence on this layout.
        user.found = true;
        const UpdateCore::ScopedUpdaterRuntimePaths layout = UpdateCore::configureUpdaterRuntimePaths(user);
        QVERIFY(layout.runtimeRoot.startsWith(qEnvironmentVariable("LOCALAPPDATA") + QLatin1Char('/')));
        QCOMPARE(UpdateCore::UpdateLogger::logFilePath(), layout.logsDirectory + QStringLiteral("/updater.log"));
        QCOMPARE(childVariable("Zentrova_UPDATER_ROOT"), outside);
    }
};

QTEST_GUILESS_MAIN(TestRuntimeLayout)
#include "tst_runtimelayout.moc"

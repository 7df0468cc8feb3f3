/*
 * Sets environment variables and checks the folders and log file path derived from them for
 * machine-wide, per-user and unknown scopes. The main table states, for each mix of variables,
 * scope and home override, which source wins and how its text is cleaned up; one shared test body
 * then checks the root, its subfolders and the updater home. Further tests cover the log path, the
 * fallback when LOCALAPPDATA is unset, and that a changed variable takes effect at the next call.
 * The variables must be in place before a path is requested, since it is worked out at that
 * moment.
 */
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogger.h"

#include <QStandardPaths>
#include <QTest>

using UpdateCore::InstallScope;

namespace {

// "NAME=value" sets a variable, a bare "NAME" unsets it.
void applyEnvironment(const QStringList& assignments)
{
    // The split is at the first "=", so a value may contain more of them. An index of -1 means
    // there is no "=" at all, which is the request to unset.
    for (const QString& assignment : assignments) {
        const qsizetype equals = assignment.indexOf(QLatin1Char('='));
        if (equals < 0)
            qunsetenv(assignment.toUtf8().constData());
        else
            qputenv(assignment.left(equals).toUtf8().constData(), assignment.mid(equals + 1).toUtf8());
    }
}

} // namespace

class TestRuntimePaths : public QObject {
    Q_OBJECT

private slots:
    void scopedPaths_data()
    {
        QTest::addColumn<QStringList>("environment");
        // The scope travels as a number and is cast in the test body: 0 is unknown, 1 the current
        // user, 2 the local machine.
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("homeOverride");
        // An empty string in either of the two expectation columns means "not checked in this
        // row". Rows use it where they do not set the variable that the other path depends on.
        QTest::addColumn<QString>("runtimeRoot");
        QTest::addColumn<QString>("updaterHome");

        const QStringList windowsBases { QStringLiteral("ProgramData=C:\\ProgramData"),
            QStringLiteral("CommonProgramFiles=C:\\Program Files\\Common Files"),
            QStringLiteral("LOCALAPPDATA=C:\\Users\\u\\AppData\\Local") };
        const QString machineRoot = QStringLiteral("C:/ProgramData/Zentrova/Zentrova");
        const QString machineHome = QStringLiteral("C:/Program Files/Common Files/Zentrova/Zentrova/UpdaterBroker");
        const QString userRoot = QStringLiteral("C:/Users/u/AppData/Local/Zentrova/Zentrova");

        QTest::newRow("machine defaults") << windowsBases << 2 << QString() << machineRoot << machineHome;
        QTest::newRow("unknown scope is machine-wide") << windowsBases << 0 << QString() << machineRoot << machineHome;
        QTest::newRow("per user") << windowsBases << 1 << QString() << userRoot
                                  << userRoot + QStringLiteral("/UpdaterBroker");
        // Trimming, turning the separators and dropping the last one make D:/Updater/Root of the
        // padded text. The override moves the runtime root alone; the updater home still comes
        // from the common files folder.
        QTest::newRow("root override trimmed")
            << (windowsBases + QStringList { QStringLiteral("Zentrova_UPDATER_ROOT=  D:\\Updater\\Root\\  ") }) << 2
            << QString() << QStringLiteral("D:/Updater/Root") << machineHome;
        // The root override belongs to machine-wide installations. A per-user root keeps coming
        // from LOCALAPPDATA, and its home lies inside that root.
        QTest::newRow("per user ignores root override")
            << (windowsBases + QStringList { QStringLiteral("Zentrova_UPDATER_ROOT=D:\\Updater\\Root") }) << 1
            << QString() << userRoot << userRoot + QStringLiteral("/UpdaterBroker");
        // An override of blanks is empty once trimmed and counts as not set; otherwise the root
        // would become an empty path.
        QTest::newRow("blank root override")
            << (windowsBases + QStringList { QStringLiteral("Zentrova_UPDATER_ROOT=   ") }) << 2 << QString()
            << machineRoot << machineHome;
        QTest::newRow("ProgramData unset")
            << QStringList { QStringLiteral("ProgramData") } << 2 << QString() << machineRoot << QString();
        // The machine-wide home tries CommonProgramFiles, then ProgramFiles, then the fixed text
        // C:/Program Files. Here the first is unset, so E:\\Apps becomes
        // E:/Apps/Zentrova/Zentrova/UpdaterBroker, with no common files folder in between.
        QTest::newRow("common files unset, ProgramFiles set")
            << QStringList { QStringLiteral("CommonProgramFiles"), QStringLiteral("ProgramFiles=E:\\Apps") } << 2
            << QString() << QString() << QStringLiteral("E:/Apps/Zentrova/Zentrova/UpdaterBroker");
        QTest::newRow("both program folders unset")
            << QStringList { QStringLiteral("CommonProgramFiles"), QStringLiteral("ProgramFiles") } << 2 << QString()
            << QString() << QStringLiteral("C:/Program Files/Zentrova/Zentrova/UpdaterBroker");
        // Scope 0 is used on purpose: the unknown scope honours the broker home variable just as
        // it takes the other machine-wide defaults. The "." segment and the final separator
        // disappear in the cleaned path.
        QTest::newRow("broker home override")
            << (windowsBases + QStringList { QStringLiteral("Zentrova_UPDATER_BROKER_HOME= G:\\Broker\\.\\Home\\ ") })
            << 0 << QString() << machineRoot << QStringLiteral("G:/Broker/Home");
        QTest::newRow("broker home override not for per user")
            << (windowsBases + QStringList { QStringLiteral("Zentrova_UPDATER_BROKER_HOME=G:\\Broker") }) << 1
            << QString() << userRoot << userRoot + QStringLiteral("/UpdaterBroker");
        // The override passed by the caller replaces the home in either scope but never the
        // runtime root, so logs, cache, staging and status stay where the scope puts them.
        QTest::newRow("home override wins")
            << windowsBases << 2 << QStringLiteral("  F:\\Home\\  ") << machineRoot << QStringLiteral("F:/Home");
        QTest::newRow("home override wins per user")
            << windowsBases << 1 << QStringLiteral("F:/x/../Home") << userRoot << QStringLiteral("F:/Home");
        QTest::newRow("blank home override")
            << windowsBases << 2 << QStringLiteral("   ") << machineRoot << machineHome;
        // Cleaning also folds doubled slashes and drops a trailing one: /srv//data/ becomes
        // /srv/data before the product folders are added.
        QTest::newRow("posix bases pass through")
            << QStringList { QStringLiteral("ProgramData=/srv//data/"), QStringLiteral("CommonProgramFiles=/opt/cf") }
            << 2 << QString() << QStringLiteral("/srv/data/Zentrova/Zentrova")
            << QStringLiteral("/opt/cf/Zentrova/Zentrova/UpdaterBroker");
    }
    void scopedPaths()
    {
        QFETCH(QStringList, environment);
        QFETCH(int, scope);
        QFETCH(QString, homeOverride);
        QFETCH(QString, runtimeRoot);
        QFETCH(QString, updaterHome);
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        applyEnvironment(environment);

        const auto paths = UpdateCore::scopedUpdaterRuntimePaths(static_cast<InstallScope>(scope), homeOverride);
        // The scope is handed back as given. Unknown stays unknown even though its paths are the
        // machine-wide ones.
        QCOMPARE(paths.scope, static_cast<InstallScope>(scope));
        if (!runtimeRoot.isEmpty()) {
            QCOMPARE(paths.runtimeRoot, runtimeRoot);
            QCOMPARE(paths.logsDirectory, runtimeRoot + QStringLiteral("/Logs"));
            QCOMPARE(paths.cacheDirectory, runtimeRoot + QStringLiteral("/Cache"));
            QCOMPARE(paths.stagingDirectory, runtimeRoot + QStringLiteral("/Staging"));
            QCOMPARE(paths.statusDirectory, runtimeRoot + QStringLiteral("/Status"));
        }
        if (!updaterHome.isEmpty())
            QCOMPARE(paths.updaterHome, updaterHome);
        // brokerBinariesRootPath takes neither a scope nor an override, so it can equal the home
        // only for scopes 0 and 2 and only when the override is blank.
        if (scope != 1 && homeOverride.trimmed().isEmpty())
            QCOMPARE(UpdateCore::brokerBinariesRootPath(), paths.updaterHome);
    }

    void logPathFollowsRootOverrideOnly_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("logFile");
        QTest::newRow("override") << QStringList { QStringLiteral("Zentrova_UPDATER_ROOT= D:\\Updater\\Root\\ ") }
                                  << QStringLiteral("D:/Updater/Root/Logs/updater.log");
        QTest::newRow("ProgramData") << QStringList { QStringLiteral("ProgramData=C:\\ProgramData") }
                                     << QStringLiteral("C:/ProgramData/Zentrova/Zentrova/Logs/updater.log");
        QTest::newRow("text default") << QStringList { QStringLiteral("ProgramData") }
                                      << QStringLiteral("C:/ProgramData/Zentrova/Zentrova/Logs/updater.log");
    }
    void logPathFollowsRootOverrideOnly()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, logFile);
        Sandbox sandbox;
        applyEnvironment(environment);
        // LOCALAPPDATA never moves the log.
        qputenv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
        // The free function and the logger's own function must name the same file, so both are
        // checked against one expectation.
        QCOMPARE(UpdateCore::logFilePath(), logFile);
        QCOMPARE(UpdateCore::UpdateLogger::logFilePath(), logFile);
    }

    void perUserFallsBackToQtLocation()
    {
        Sandbox sandbox;
        qunsetenv("LOCALAPPDATA");
        // The base is asked from Qt because it depends on the platform and the application name.
        // It is read after the sandbox is set up, under the same conditions as the calls being
        // checked.
        const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        QVERIFY(!base.isEmpty());
        QCOMPARE(UpdateCore::currentUserUpdaterRootPath(), base + QStringLiteral("/Zentrova/Zentrova"));
        QCOMPARE(UpdateCore::scopedUpdaterRuntimePaths(InstallScope::CurrentUser, {}).updaterHome,
            base + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker"));
    }

    void environmentReadOnEveryCall()
    {
        Sandbox sandbox;
        // Two values are set within one process: a path remembered from the first call would still
        // start with /a at the second.
        qputenv("Zentrova_UPDATER_ROOT", "/a");
        QCOMPARE(UpdateCore::logFilePath(), QStringLiteral("/a/Logs/updater.log"));
        qputenv("Zentrova_UPDATER_ROOT", "/b");
        QCOMPARE(UpdateCore::logFilePath(), QStringLiteral("/b/Logs/updater.log"));
    }
};

QTEST_GUILESS_MAIN(TestRuntimePaths)
#include "tst_runtimepaths.moc"

/*
 * Publishes the readiness of a notifier for a made-up machine-wide installation, then checks the
 * log line and reads the record back. Each data row gives a folder name that becomes part of the
 * runtime root through an environment variable. The variable must be set before the paths are
 * resolved, since the record is read from that root at the end.
 */
#include "componentreadiness.h"
#include "installregistry.h"
#include "notifierreadiness.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogmessages.h"
#include "vellionserver.h"

#include <platform/platform.h>

#include <QCoreApplication>
#include <QDir>
#include <QTest>

using UpdateCore::InstallScope;

class NotifierReadinessTest : public QObject {
    Q_OBJECT

private slots:
    // Folder names are outside text: a "%1" in the runtime root stays in the path and takes none of
    // the pid or session values, which keep their own fields.
    void publishedLineKeepsTheRuntimeRoot_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("place marker") << QStringLiteral("run%1time");
        QTest::newRow("every marker") << QStringLiteral("%1 %2 %3 %4");
        // QString::arg has no escape for a percent sign: it would still replace the %1 here and
        // keep the first percent sign.
        QTest::newRow("escaped marker") << QStringLiteral("a%%1");
    }
    void publishedLineKeepsTheRuntimeRoot()
    {
        QFETCH(QString, folder);
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        Platform::initializeProcess();
        const QString runtimeRoot = sandbox.path(folder + QStringLiteral("/Updater"));
        qputenv("Zentrova_UPDATER_ROOT", QDir::toNativeSeparators(runtimeRoot).toUtf8());

        UpdateCore::InstallationState installation;
        installation.found = true;
        installation.scope = InstallScope::LocalMachine;
        installation.installPath = sandbox.path(QStringLiteral("Zentrova"));
        installation.installedVersion = QStringLiteral("1.2.0");
        installation.updaterHome = sandbox.path(QStringLiteral("updater"));
        QVERIFY(QDir().mkpath(installation.installPath));
        // Confirms that the variable decides the root, so a later mismatch points to the
        // publishing.
        QCOMPARE(UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, QString()).runtimeRoot, runtimeRoot);

        QVERIFY(publishNotifierReadiness(installation, configureNotifierRuntimePaths(installation)));

        // Joined with + because chained arg calls would take the folder's own markers for places:
        // with run%1time, the pid could land inside the path.
        const QString expected
            = QStringLiteral("notifier readiness published | scope=local-machine | runtime_root=") + runtimeRoot
            + QStringLiteral(" | pid=") + QString::number(QCoreApplication::applicationPid())
            + QStringLiteral(" | session=") + QString::number(UpdateCore::currentProcessSessionId());
        // Comparing the whole list also fails when the line is logged twice.
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("notifier readiness published")), QStringList { expected });
        QString error;
        QVERIFY2(UpdateCore::readUpdaterComponentReadiness(
                     runtimeRoot, UpdateCore::UpdaterComponent::Notifier, nullptr, &error),
            qPrintable(error));
        qunsetenv("Zentrova_UPDATER_ROOT");
    }
};

QTEST_GUILESS_MAIN(NotifierReadinessTest)
#include "tst_notifierreadiness.moc"

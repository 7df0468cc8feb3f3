#include "e2esystem.h"

#include "installregistry.h"

#include <platform/pipes.h>
#include <platform/services.h>
#include <platform/sharedfolders.h>
#include <platform/sessions.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

namespace Services = Platform::Services;
using namespace UpdateCore;

class TestE2eMachineWide : public QObject {
    Q_OBJECT

private slots:
    // A machine-wide installation kept current by the service: its first run replaces 1.0.0
    // while the user works in another session (the service cannot reach the product's window,
    // so the policy lets it end the product), tells the user there, and a silent uninstall then
    // removes the installation together with the service.
    void serviceUpdatesThenUninstallRemovesService()
    {
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        E2eSystem::Policy policy;
        policy.allowForceTerminate = true;
        QVERIFY(system.publishUpdate(policy));
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct());
        const QByteArray notes = Sandbox::readFile(system.userDataFile());

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        QVERIFY(system.waitForLogLine(QStringLiteral("update successful"), 120000));
        QVERIFY(system.waitForTrackedEvents(2));

        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), system.newMainExe);
        QCOMPARE(Sandbox::readFile(system.userDataFile()), notes);
        QVERIFY(system.backupFolders().isEmpty());
        QVERIFY(!system.productRunning());
        QVERIFY(system.updaterLog().contains(QStringLiteral("graceful close timed out; forcing process termination")));
        QCOMPARE(system.trackedEvents(),
            QStringList({ QStringLiteral("force-update-start"), QStringLiteral("force-update-success") }));
        QStringList titles;
        for (const auto& balloon : system.balloons())
            titles << QString::fromStdWString(balloon.title);
        QCOMPARE(titles,
            QStringList({ QStringLiteral("Zentrova update"), QStringLiteral("Zentrova updated"),
                QStringLiteral("Restart required") }));

        // The service keeps running between checks; the uninstaller stops and deletes it.
        Services::ServiceStatus status;
        QCOMPARE(Services::queryServiceStatus(service, &status), 0u);
        QCOMPARE(status.currentState, Services::State::Running);
        QCOMPARE(system.runUninstaller({ QStringLiteral("/silent") }), 0);
        QVERIFY(system.waitForCleanupScript());
        Services::ServiceHandle gone;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &gone), 1060u);
        QVERIFY2(!QFileInfo::exists(system.root), qPrintable(system.uninstallLog()));
        QVERIFY(!QFileInfo::exists(system.home));
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
        QVERIFY(!QFileInfo::exists(system.desktopShortcut));
        QVERIFY(system.waitForTrackedEvents(4));
        QCOMPARE(system.trackedEvents().mid(2),
            QStringList({ QStringLiteral("uninstall-start"), QStringLiteral("uninstall-success") }));
    }

    // An ordinary user's notifier cannot read root's process image: it takes the machine-wide
    // service by the service manager's record of the process that runs it, and shows its notices
    // in the user's own session. The service in turn sends a session's notices only to a notifier
    // run by that session's user: run by another user in an administrator's session, the genuine
    // notifier gets nothing, and the refusal is logged.
    void ordinaryUsersNotifier_data()
    {
        QTest::addColumn<bool>("usersOwnSession");
        QTest::newRow("the user's own session") << true;
        QTest::newRow("an administrator's session") << false;
    }
    void ordinaryUsersNotifier()
    {
        QFETCH(bool, usersOwnSession);
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        E2eSystem system(InstallScope::LocalMachine);
        SandboxUser user(system.sandbox);
        QVERIFY(user.isValid());
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        // The product is not running: the service's notices go to the only interactive session.
        QVERIFY(system.publishUpdate());
        if (usersOwnSession)
            QVERIFY(user.own(QString::fromStdWString(Platform::sessionDirectory(E2eSystem::kUserSession))));
        // The machine's folders every user writes, as the product's installer makes them.
        QCOMPARE(Platform::createSharedFolders(), 0u);
        const QString userLogPath = user.localAppData() + QStringLiteral("/Zentrova/Zentrova/Logs/updater.log");

        QProcess notifier;
        QVERIFY(user.start(&notifier, system.vellion, {},
            { QStringLiteral("ZENTROVA_PLATFORM_SESSION=%1").arg(E2eSystem::kUserSession) }));
        const QString socket = QString::fromStdWString(Platform::Pipes::pipeSocketPath(
            QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.%1").arg(E2eSystem::kUserSession).toStdWString()));
        QDeadlineTimer serving(60000);
        while (!QFileInfo::exists(socket) && !serving.hasExpired())
            QThread::msleep(25);
        QVERIFY2(QFileInfo::exists(socket), Sandbox::readFile(userLogPath).constData());

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        QVERIFY(system.waitForLogLine(QStringLiteral("update successful"), 30000));
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);

        QStringList titles;
        for (const auto& balloon : system.balloons())
            titles << QString::fromStdWString(balloon.title);
        if (usersOwnSession) {
            // The last notice's balloon may follow the service's log line by a moment.
            QDeadlineTimer shown(60000);
            while (titles.size() < 3 && !shown.hasExpired()) {
                QThread::msleep(50);
                titles.clear();
                for (const auto& balloon : system.balloons())
                    titles << QString::fromStdWString(balloon.title);
            }
            QCOMPARE(titles,
                QStringList({ QStringLiteral("Zentrova update"), QStringLiteral("Zentrova updated"),
                    QStringLiteral("Restart required") }));
            QVERIFY(!system.updaterLog().join(u'\n').contains(QStringLiteral("notifier pipe owner refused")));
            // The user's notifier logs where its user can write and read: in the user's own runtime folder.
            const QString userLog = QString::fromUtf8(Sandbox::readFile(userLogPath));
            QVERIFY2(userLog.contains(QStringLiteral("notifier started on pipe")), qPrintable(userLog));
        } else {
            QVERIFY(titles.isEmpty());
            const QString refused = QStringLiteral("notifier pipe owner refused | session=%1 | pid=%2 | uid=%3")
                                        .arg(E2eSystem::kUserSession)
                                        .arg(notifier.processId())
                                        .arg(user.uid());
            QVERIFY2(system.updaterLog().contains(refused), qPrintable(system.updaterLog().join(u'\n')));
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eMachineWide)
#include "tst_e2emachinewide.moc"

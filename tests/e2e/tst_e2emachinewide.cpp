#include "e2esystem.h"

#include "installregistry.h"

#include <platform/services.h>

#include <QDir>
#include <QFileInfo>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestE2eMachineWide)
#include "tst_e2emachinewide.moc"

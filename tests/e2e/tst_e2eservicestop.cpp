#include "e2esystem.h"

#include <platform/services.h>

#include <QDir>
#include <QFileInfo>
#include <QTest>

namespace Services = Platform::Services;
using UpdateCore::InstallScope;

class TestE2eServiceStop : public QObject {
    Q_OBJECT

private slots:
    // Kestrad runs as the machine-wide service; the service manager stops it while the package
    // is still trickling in. The service ends cleanly and the installation stays as it was.
    void stopDuringTricklingDownload()
    {
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate(E2eSystem::Policy(), false, 60000));
        QVERIFY(system.startNotifier());
        const QByteArray oldMainExe = Sandbox::readFile(system.mainExe);

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        QCOMPARE(Services::waitForServiceState(service, Services::State::Running, 20000), 0u);
        QTRY_VERIFY_WITH_TIMEOUT(system.packageRequests() > 0, 60000);
        QVERIFY(system.waitForTrackedEvents(1));
        QVERIFY(system.waitForPackageBytes());

        Services::ServiceStatus last;
        QCOMPARE(Services::stopService(service, 15000, &last), 0u);
        QCOMPARE(last.currentState, Services::State::Stopped);
        const std::vector<Services::ServiceStatus> history = Services::readServiceStatusHistory(L"ZentrovaKestrad");
        QVERIFY(history.size() >= 4);
        QCOMPARE(history.back().currentState, Services::State::Stopped);
        QCOMPARE(history.back().win32ExitCode, 0u);
        QCOMPARE(history[history.size() - 2].currentState, Services::State::StopPending);
        Services::ServiceProcessExit exit;
        QTRY_VERIFY_WITH_TIMEOUT(Services::queryServiceProcessExit(service, &exit) == 0 && exit.exited, 60000);
        QCOMPARE(exit.exitCode, 0);

        // Nothing changed: the old version in place, no backup, no package left in the cache.
        QCOMPARE(system.recordedVersion(), E2eSystem::kOldVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), oldMainExe);
        QCOMPARE(Sandbox::readFile(system.userDataFile()), E2eSystem::userData());
        QVERIFY(system.backupFolders().isEmpty());
        QVERIFY(QDir(system.runtimeRoot + QStringLiteral("/Cache"))
                    .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
        // Only the start was reported; a stopped download is no failure to report.
        QCOMPARE(system.trackedEvents(), QStringList({ QStringLiteral("force-update-start") }));
        const QStringList log = system.updaterLog();
        QVERIFY2(log.contains(QStringLiteral("The update service is stopping.")), qPrintable(log.join(u'\n')));
        QVERIFY2(log.filter(QStringLiteral("update failed")).isEmpty(), qPrintable(log.join(u'\n')));
        QVERIFY(!log.contains(QStringLiteral("update successful")));
    }
};

QTEST_GUILESS_MAIN(TestE2eServiceStop)
#include "tst_e2eservicestop.moc"

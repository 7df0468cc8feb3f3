#include "e2esystem.h"

#include <platform/registry.h>
#include <platform/services.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

namespace Services = Platform::Services;
using UpdateCore::InstallScope;

namespace {

// The service's command line with the resolver stand-in preloaded (tests/lookupshim): a lookup of
// a name under ".hanging.zv.test" never returns, and each one that begins is noted in lookupLog.
bool preloadLookupShim(const QString& kestrad, const QString& lookupLog)
{
    Services::ServiceHandle service;
    Services::ServiceConfig config;
    if (Services::openService(L"ZentrovaKestrad", &service) != 0 || Services::queryServiceConfig(service, &config) != 0
        || Services::deleteService(service) != 0)
        return false;
    const auto quoted = [](const QString& text) { return L"\"" + text.toStdWString() + L"\""; };
    config.commandLine = quoted(QStringLiteral("/usr/bin/env")) + L" "
        + quoted(QStringLiteral("LD_PRELOAD=") + QStringLiteral(ZENTROVA_LOOKUP_SHIM)) + L" "
        + quoted(QStringLiteral("ZV_LOOKUP_LOG=") + lookupLog) + L" " + quoted(QDir::toNativeSeparators(kestrad))
        + L" --service";
    return Services::createService(config) == 0;
}

void setPolicy(const wchar_t* name, const QString& value)
{
    Platform::RegistryKey policy;
    QCOMPARE(Platform::RegistryKey::create(
                 Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &policy),
        0u);
    QCOMPARE(policy.setString(name, value.toStdWString()), 0u);
}

} // namespace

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

    // A name lookup that never returns, of the manifest's host or of the tracking endpoint's (its
    // request then in flight while the package trickles in): the stop still reaches STOPPED
    // within 2 s and the process ends cleanly.
    void stopWhileALookupHangs_data()
    {
        QTest::addColumn<bool>("tracking"); // else the manifest download
        QTest::newRow("manifest download") << false;
        QTest::newRow("tracking request") << true;
    }
    void stopWhileALookupHangs()
    {
        QFETCH(bool, tracking);
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate(E2eSystem::Policy(), false, 60000));
        const QString host
            = tracking ? QStringLiteral("tracking.hanging.zv.test") : QStringLiteral("manifest.hanging.zv.test");
        if (tracking)
            setPolicy(L"TrackingEndpoint", host);
        else
            setPolicy(L"ManifestUrl", system.server.url(QStringLiteral("/zentrova/manifest.json"), host).toString());
        const QString lookupLog = system.sandbox.path(QStringLiteral("lookups.txt"));
        QVERIFY(preloadLookupShim(system.kestrad, lookupLog));

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        QCOMPARE(Services::waitForServiceState(service, Services::State::Running, 20000), 0u);
        QTRY_VERIFY_WITH_TIMEOUT(Sandbox::readFile(lookupLog).contains(host.toUtf8()), 60000);
        if (tracking)
            QVERIFY(system.waitForPackageBytes());

        QElapsedTimer clock;
        clock.start();
        Services::ServiceStatus last;
        QCOMPARE(Services::stopService(service, 15000, &last), 0u);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(last.currentState, Services::State::Stopped);
        Services::ServiceProcessExit exit;
        QTRY_VERIFY_WITH_TIMEOUT(Services::queryServiceProcessExit(service, &exit) == 0 && exit.exited, 60000);
        QCOMPARE(exit.exitCode, 0);
        QCOMPARE(system.recordedVersion(), E2eSystem::kOldVersion);
        QVERIFY(!system.updaterLog().filter(QStringLiteral("The update service is stopping.")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestE2eServiceStop)
#include "tst_e2eservicestop.moc"

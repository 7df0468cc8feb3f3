#include "e2esystem.h"

#include <platform/services.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

using namespace UpdateCore;
namespace Services = Platform::Services;

namespace {

const std::wstring kServiceName = L"ZentrovaKestrad";

// An update that neither notifies nor closes anything: no notifier or product is needed.
E2eUpdatePolicy quietPolicy()
{
    E2eUpdatePolicy policy;
    policy.notifyUser = false;
    policy.closeRunningApp = false;
    policy.restartRequired = false;
    return policy;
}

QList<uint32_t> historyStates()
{
    QList<uint32_t> states;
    for (const Services::ServiceStatus& status : Services::readServiceStatusHistory(kServiceName))
        states.append(status.currentState);
    return states;
}

} // namespace

// Kestrad's three modes as the program runs them: one check and exit, a check at once in the
// background, a service that a stop ends promptly.
class TestE2eServiceHost : public QObject {
    Q_OBJECT

private slots:
    // One check; the last report, answered slowly, has still arrived when the process has ended.
    void oneShotRunsOneCheckAndReportsEverything()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate(quietPolicy()));
        HttpsTestServer::Response slow = HttpsTestServer::Response::ok("ok");
        slow.answerDelayMs = 1000;
        system.server.setRoute("/track/force-update-success", slow);

        QCOMPARE(system.runKestradOnce(), 0);
        // No waiting here: the process did.
        QCOMPARE(system.trackedEvents(),
            QStringList({ QStringLiteral("force-update-start"), QStringLiteral("force-update-success") }));
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(system.updaterLog().filter(QStringLiteral("force update check started |")).size(), 1);
        QCOMPARE(system.server.requests("/zentrova/manifest.json").size(), 1);
    }

    // A background process checks as soon as it starts, not six hours later.
    void backgroundChecksAtOnce()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate(quietPolicy()));
        QProcess kestrad;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZENTROVA_PLATFORM_SESSION"), QString::number(E2eSystem::kUserSession));
        kestrad.setProcessEnvironment(environment);
        kestrad.start(system.kestrad, { QStringLiteral("--background") });
        QVERIFY(kestrad.waitForStarted(10000));
        QVERIFY(system.waitForTrackedEvents(2, 120000));
        QCOMPARE(system.trackedEvents().last(), QStringLiteral("force-update-success"));
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(kestrad.state(), QProcess::Running); // it stays for the next check
        kestrad.kill();
        QVERIFY(kestrad.waitForFinished(10000));
    }

    // A stop while the package trickles in ends the run at its next check: the whole status
    // sequence, STOPPED within about a second, exit status 0 and no failure reported.
    void serviceStopDuringTricklingDownload()
    {
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate(quietPolicy(), false, 60000));
        Services::ServiceHandle handle;
        QCOMPARE(Services::openService(kServiceName, &handle), 0u);
        QCOMPARE(Services::startService(handle), 0u);
        QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 20000), 0u);
        QTRY_VERIFY_WITH_TIMEOUT(system.packageRequests() == 1, 60000);
        QVERIFY(system.waitForPackageBytes()); // inside the transfer

        QElapsedTimer timer;
        timer.start();
        Services::ServiceStatus status;
        QCOMPARE(Services::stopService(handle, 20000, &status), 0u);
        const qint64 stopMs = timer.elapsed();
        QVERIFY2(stopMs < 10000, qPrintable(QStringLiteral("%1 ms").arg(stopMs))); // not the trickle's 60 s

        Services::ServiceProcessExit exit;
        QTRY_VERIFY_WITH_TIMEOUT(Services::queryServiceProcessExit(handle, &exit) == 0 && exit.exited, 60000);
        QCOMPARE(exit.signal, 0);
        QCOMPARE(exit.exitCode, 0);
        const QList<uint32_t> expected { Services::State::StartPending, Services::State::Running,
            Services::State::StopPending, Services::State::Stopped };
        QCOMPARE(historyStates(), expected);
        QCOMPARE(system.recordedVersion(), E2eSystem::kOldVersion);
        QCOMPARE(system.trackedEvents(), QStringList({ QStringLiteral("force-update-start") }));
    }
};

QTEST_GUILESS_MAIN(TestE2eServiceHost)
#include "tst_e2eservicehost.moc"

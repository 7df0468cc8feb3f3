#include "forceupdateworker.h"
#include "httpstestserver.h"
#include "installedexecutable.h"
#include "platformselection.h"
#include "sandbox.h"
#include "updatelogger.h"
#include "updatelogmessages.h"
#include "updaterpolicy.h"

#include <platform/registry.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <thread>

namespace {

using Response = HttpsTestServer::Response;

void setManifestPolicy(const QString& url)
{
    Platform::RegistryKey key;
    QCOMPARE(
        Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key), 0u);
    QCOMPARE(key.setString(UpdateCore::kManifestUrlPolicyValue, url.toStdWString()), 0u);
}

// A worker whose pauses are recorded instead of slept.
struct RecordingWorker {
    ForceUpdateWorker worker;
    QList<int> pauses;
    RecordingWorker()
    {
        worker.pauseHook = [this](int ms, const std::function<bool()>&) {
            pauses << ms;
            return true;
        };
    }
};

const QByteArray kManifest = R"({"app_name":"Zentrova","version":"1.1.0"})";

} // namespace

class TestForceUpdateWorker : public QObject {
    Q_OBJECT

private slots:
    void init() { g_serviceStopRequested = false; }
    void cleanup() { g_serviceStopRequested = false; }

    void sendsTheManifestRequest()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.setRoute("/zentrova/manifest.json", Response::ok(kManifest));
        setManifestPolicy(server.url(QStringLiteral("/zentrova/manifest.json")).toString());

        RecordingWorker recording;
        QString finalUrl = QStringLiteral("stale");
        QString error = QStringLiteral("stale");
        QCOMPARE(recording.worker.downloadManifest(&finalUrl, &error), kManifest);
        QVERIFY(error.isEmpty());
        QCOMPARE(finalUrl, server.url(QStringLiteral("/zentrova/manifest.json")).toString());
        QVERIFY(recording.pauses.isEmpty());

        const QList<HttpsTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].header("User-Agent"), QByteArray("ZentrovaKestrad/1.0"));
        QCOMPARE(requests[0].header("Accept-Encoding"), QByteArray("identity"));
        QCOMPARE(requests[0].header("X-Client-Platform"), QByteArray("windows"));
        QCOMPARE(requests[0].header("X-Client-Arch"), UpdateCore::clientArchHeader());
        QVERIFY(!requests[0].header("X-Client-Arch").isEmpty());
    }

    void untrustedUrlIsBlocked_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain http") << "http://127.0.0.1:9/m.json"
                                    << "Insecure update transport was blocked. HTTPS is required.";
        QTest::newRow("credentials") << "https://user:secret@127.0.0.1:9/m.json"
                                     << "Update URL must not contain embedded credentials or fragments";
        QTest::newRow("ftp") << "ftp://127.0.0.1/m.json"
                             << "Only HTTPS update URLs are allowed";
    }
    void untrustedUrlIsBlocked()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        Sandbox sandbox;
        setManifestPolicy(url);

        ForceUpdateWorker worker;
        QString finalUrl = QStringLiteral("stale");
        QString error;
        QVERIFY(worker.downloadManifest(&finalUrl, &error).isEmpty());
        // The error names the value to fix and where it came from.
        QCOMPARE(error, QStringLiteral("%1 (the policy manifest URL \"%2\")").arg(expected, url));
        QVERIFY(finalUrl.isEmpty());
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("manifest request blocked")),
            QStringList({ QStringLiteral("manifest request blocked: ") + expected }));
    }

    void stopBeforeTheFirstAttempt()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.setRoute("/m.json", Response::ok(kManifest));
        setManifestPolicy(server.url(QStringLiteral("/m.json")).toString());

        ForceUpdateWorker worker;
        worker.stop();
        QString error;
        QVERIFY(worker.downloadManifest(nullptr, &error).isEmpty());
        QCOMPARE(error, kServiceStoppingError);
        QCOMPARE(server.requestCount(), 0);
    }

    void stopDuringARequestAbortsIt()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        Response silent = Response::ok(kManifest);
        silent.answerDelayMs = -1;
        server.setRoute("/m.json", silent);
        setManifestPolicy(server.url(QStringLiteral("/m.json")).toString());

        RecordingWorker recording;
        // Stopped once the request is at the server, however long it took to get there.
        QTimer watcher;
        watcher.setInterval(10);
        QObject::connect(&watcher, &QTimer::timeout, &recording.worker, [&] {
            if (server.requestCount() > 0) {
                watcher.stop();
                g_serviceStopRequested = true;
            }
        });
        watcher.start();
        QElapsedTimer clock;
        clock.start();
        QString error;
        QVERIFY(recording.worker.downloadManifest(nullptr, &error).isEmpty());
        QCOMPARE(error, kServiceStoppingError);
        // Well before the 15 s transfer time-out that a missed stop would wait for.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(recording.pauses.isEmpty());
    }

    // The real pause, stopped from another thread as the service control handler does.
    void stopDuringThePauseEndsItWithinASlice()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.setRoute("/m.json", Response::withStatus(503));
        setManifestPolicy(server.url(QStringLiteral("/m.json")).toString());

        ForceUpdateWorker worker;
        QElapsedTimer stoppedAt;
        std::thread stopper;
        int pausesSeen = 0;
        worker.pauseHook = [&](int ms, const std::function<bool()>& stopTest) {
            if (++pausesSeen < 3)
                return true;
            stopper = std::thread([&] {
                QThread::msleep(300);
                stoppedAt.start();
                g_serviceStopRequested = true;
            });
            return ForceUpdateWorker::interruptibleSleep(ms, stopTest);
        };
        QString error;
        QVERIFY(worker.downloadManifest(nullptr, &error).isEmpty());
        const qint64 afterStop = stoppedAt.elapsed();
        stopper.join();
        QCOMPARE(error, kServiceStoppingError);
        QCOMPARE(pausesSeen, 3);
        QCOMPARE(server.requestCount(), 3);
        // The slices themselves are counted by interruptibleSleepHonoursTheStopTest; here the stop only has to
        // come well before the 2.7 s left of the 3 s pause, however busy the machine.
        QVERIFY2(afterStop < 2000, qPrintable(QString::number(afterStop)));
    }

    void trackingContext_data()
    {
        QTest::addColumn<QString>("versionOverride");
        QTest::addColumn<QString>("manifestVersion");
        QTest::addColumn<QString>("forceVersion");
        QTest::addColumn<QString>("installedVersion");
        QTest::addColumn<QString>("expected");
        QTest::newRow("override wins, trimmed") << " 3.0.1 "
                                                << "2.0.0"
                                                << "2.0.0"
                                                << "1.0.0"
                                                << "3.0.1";
        QTest::newRow("manifest version") << ""
                                          << "2.0.0"
                                          << "1.5.0"
                                          << "1.0.0"
                                          << "2.0.0";
        QTest::newRow("blank version, force version") << ""
                                                      << "   "
                                                      << "2.1"
                                                      << "1.0.0"
                                                      << "2.1";
        QTest::newRow("installed version last") << "  "
                                                << ""
                                                << ""
                                                << " 1.0.0 "
                                                << "1.0.0";
        QTest::newRow("nothing known") << ""
                                       << ""
                                       << " "
                                       << ""
                                       << "";
    }
    void trackingContext()
    {
        QFETCH(QString, versionOverride);
        QFETCH(QString, manifestVersion);
        QFETCH(QString, forceVersion);
        QFETCH(QString, installedVersion);
        QFETCH(QString, expected);
        UpdateCore::InstallationState record;
        record.installedVersion = installedVersion;
        AppManifest manifest;
        manifest.version = manifestVersion;
        manifest.forceUpdateVersion = forceVersion;
        const UpdateCore::TrackingContext context
            = ForceUpdateWorker::forceUpdateTrackingContext(record, manifest, versionOverride);
        QCOMPARE(context.version, expected);
        QVERIFY(context.project.isEmpty());
        QCOMPARE(context.installerVersion, UpdateCore::componentFileVersion(QCoreApplication::applicationFilePath()));
    }

    void packageDownloadFailureCode_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code");
        QTest::newRow("hash") << "Package SHA256 verification failed."
                              << "verification_failed";
        QTest::newRow("size") << "Package size mismatch. Expected 10 bytes and received 9 bytes."
                              << "verification_failed";
        QTest::newRow("any case") << "HASH differs"
                                  << "verification_failed";
        QTest::newRow("verification alone") << "Verification step refused"
                                            << "verification_failed";
        QTest::newRow("network") << "Failed to download package: Connection refused"
                                 << "download_failed";
        QTest::newRow("size without mismatch") << "Failed to download package: size unknown"
                                               << "download_failed";
        QTest::newRow("empty") << ""
                               << "download_failed";
    }
    void packageDownloadFailureCode()
    {
        QFETCH(QString, error);
        QFETCH(QString, code);
        QCOMPARE(ForceUpdateWorker::packageDownloadFailureCode(error), code);
    }

    void stopEndsTheSchedule()
    {
        ForceUpdateWorker worker;
        QCOMPARE(worker.runTimer.interval(), 21600000);
        QVERIFY(!worker.runTimer.isActive());
        worker.runTimer.start();
        worker.stop();
        QVERIFY(worker.stopRequested);
        QVERIFY(!worker.runTimer.isActive());
        QVERIFY(!worker.running && !worker.quitAfterRun);
        QCOMPARE(worker.preferredScope, UpdateCore::InstallScope::Unknown);
    }

    void finishRunQuitsOnlyWhenItShould_data()
    {
        QTest::addColumn<bool>("oneShot");
        QTest::addColumn<bool>("workerStopped");
        QTest::addColumn<bool>("serviceStopped");
        QTest::addColumn<bool>("quits");
        QTest::newRow("background run") << false << false << false << false;
        QTest::newRow("one-shot run") << true << false << false << true;
        QTest::newRow("worker stopped") << false << true << false << true;
        QTest::newRow("service stopping") << false << false << true << true;
    }
    void finishRunQuitsOnlyWhenItShould()
    {
        QFETCH(bool, oneShot);
        QFETCH(bool, workerStopped);
        QFETCH(bool, serviceStopped);
        QFETCH(bool, quits);
        ForceUpdateWorker worker;
        int quitCalls = 0;
        worker.quitHook = [&] { ++quitCalls; };
        worker.running = true;
        worker.quitAfterRun = oneShot;
        if (workerStopped)
            worker.stop();
        g_serviceStopRequested = serviceStopped;
        worker.finishRun();
        QVERIFY(!worker.running);
        QCOMPARE(quitCalls, quits ? 1 : 0);
    }

    // A run in progress, or a stop, makes a new run return without a trace.
    void guardIgnoresARunningOrStoppedWorker()
    {
        Sandbox sandbox;
        ForceUpdateWorker worker;
        int quitCalls = 0;
        worker.quitHook = [&] { ++quitCalls; };
        worker.running = true;
        worker.runForceUpdateCheck();
        QVERIFY(worker.running);
        worker.running = false;
        worker.stop();
        worker.runForceUpdateCheck();
        QVERIFY(!worker.running);
        QCOMPARE(quitCalls, 0);
        QVERIFY(updateLogMessagesContaining(QStringLiteral("force update check started")).isEmpty());
    }

    void runWithoutInstallationEnds()
    {
        Sandbox sandbox;
        ForceUpdateWorker worker;
        worker.preferredScope = UpdateCore::InstallScope::CurrentUser;
        int quitCalls = 0;
        worker.quitHook = [&] { ++quitCalls; };
        worker.runForceUpdateCheck();
        QVERIFY(!worker.running);
        QCOMPARE(quitCalls, 0);
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("force update check started")),
            QStringList({ QStringLiteral(
                "force update check started | preferred_scope=current-user | resolved_scope=current-user") }));
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("installation state")),
            QStringList({ QStringLiteral("installation state not found") }));
    }

    void interruptibleSleepHonoursTheStopTest()
    {
        int calls = 0;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(ForceUpdateWorker::interruptibleSleep(250, [&] { return ++calls < 0; }));
        QVERIFY(clock.elapsed() >= 250);
        QCOMPARE(calls, 4); // before the 100, 100 and 50 ms slices, and once at the end

        QVERIFY(ForceUpdateWorker::interruptibleSleep(-5, {}));
        QVERIFY(!ForceUpdateWorker::interruptibleSleep(0, [] { return true; }));
        QVERIFY(!ForceUpdateWorker::interruptibleSleep(-5, [] { return true; }));

        calls = 0;
        clock.restart();
        QVERIFY(!ForceUpdateWorker::interruptibleSleep(10000, [&] { return ++calls == 3; }));
        QVERIFY(clock.elapsed() < 5000);

        ForceUpdateWorker worker;
        QVERIFY(ForceUpdateWorker::interruptibleSleep(0, worker.stopTest()));
        g_serviceStopRequested = true;
        QVERIFY(!ForceUpdateWorker::interruptibleSleep(0, worker.stopTest()));
        g_serviceStopRequested = false;
        worker.stop();
        QVERIFY(!ForceUpdateWorker::interruptibleSleep(0, worker.stopTest()));
    }
};

QTEST_GUILESS_MAIN(TestForceUpdateWorker)
#include "tst_forceupdateworker.moc"

/*
 * Sends tracking events through TrackingService to a local test server and checks the exact
 * request that arrives and how long a request counts as pending. Every test builds a Sandbox
 * first, then writes the endpoint policy and, where it matters, the machine GUID to the registry,
 * because track() has to find both settings there. After track() a test either waits for the
 * server to see the request or calls waitForPendingRequests(), and both let the request make
 * progress. requestTimeoutHook is shared by the whole program, so the tests that set it clear it
 * again through a scope guard.
 */
#include "httpstestserver.h"
#include "sandbox.h"
#include "trackingservice.h"

#include <platform/registry.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QThread>

using Platform::RegistryHive;
using Platform::RegistryKey;
using Platform::RegistryType;
using UpdateCore::TrackingContext;
using UpdateCore::TrackingResult;
using UpdateCore::TrackingService;

namespace {

// With type Dword the text is ignored and the number 7 is stored, which gives a value that exists
// but has the wrong type. A failing QCOMPARE leaves only this helper: the test is marked failed,
// but its remaining lines still run.
void setMachineGuid(const std::wstring& value, RegistryType type = RegistryType::String)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Cryptography", &key), 0u);
    if (type == RegistryType::Dword)
        QCOMPARE(key.setDword(L"MachineGuid", 7), 0u);
    else
        QCOMPARE(key.setString(L"MachineGuid", value, type), 0u);
}

// Writes the text exactly as given, so a test can pass padding or an unusable endpoint and see
// what the service makes of it. It has to run before track().
void setEndpointPolicy(const QString& endpoint)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key), 0u);
    QCOMPARE(key.setString(L"TrackingEndpoint", endpoint.toStdWString()), 0u);
}

// The form expected for the mid item: 64 lower-case hex digits of the SHA-256.
QByteArray hashed(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
}

// Requests still in flight: they are children of the application object.
int pendingRequests()
{
    // Counts all children of the application object, whatever they are, so the number means
    // something only against a count taken earlier in the same test.
    return int(QCoreApplication::instance()->children().size());
}

} // namespace

class TestTrackingService : public QObject {
    Q_OBJECT

private slots:
    void requestAsSent()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        // The blanks around the endpoint are deliberate: the request has to arrive all the same,
        // and the Host header checked below must not contain them.
        setEndpointPolicy(QStringLiteral(" %1 ").arg(server.hostAndPort(QStringLiteral("localhost"))));
        // Padded and in upper case, while the expected id is the hash of "6f1a-beef". The value is
        // thus trimmed and lower-cased before hashing, and a change to either step would give the
        // same machine a new id.
        setMachineGuid(L" 6F1A-BEEF ");
        // Taken before track(), so that other children of the application object cancel out in the
        // last check.
        const int before = pendingRequests();

        // The empty project, with no environment project set here, ends up as "qovex" in the
        // target.
        TrackingService::track(QStringLiteral("force-update-start"), TrackingResult::Started,
            { QString(), QStringLiteral("2.0.0"), QStringLiteral("1.2.3.4") }, QString());
        QVERIFY(server.waitForRequests(1));
        const HttpsTestServer::Request request = server.requests().first();
        // Compares the whole target as one string, so the order of the query items is checked as
        // well, and so is the absence of an error item.
        QCOMPARE(request.target,
            "/track/force-update-start?project=qovex&mid=" + hashed("6f1a-beef")
                + "&version=2.0.0&installer_version=1.2.3.4&result=started");
        QCOMPARE(request.header("User-Agent"), QByteArray("ZentrovaLifecycleTracking/1.0"));
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
        QCOMPARE(request.header("Host"), "localhost:" + QByteArray::number(server.port()));
        // The server has the request before the client is done with it, so the count is polled
        // while events run.
        QTRY_COMPARE(pendingRequests(), before); // the request cleans up after itself
    }

    // The result column is a plain int so that a row can also pass a number outside the named
    // results: 0 gives "started", 1 "success", 2 "failed".
    void queryItems_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("project");
        QTest::addColumn<QString>("environmentProject");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("installerVersion");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("target"); // "<mid>" stands for the machine id
        // A project of one blank counts as not set, so the trimmed environment project is used. "
        // Unknown " and an empty version both end up as "unknown", and the error text is dropped
        // because the result is "started".
        QTest::newRow("environment project, unknown versions")
            << "e" << 0 << " "
            << " envproj "
            << " Unknown "
            << ""
            << "ignored"
            << QByteArray(
                   "/track/e?project=envproj&mid=<mid>&version=unknown&installer_version=unknown&result=started");
        // Both projects are set here and the trimmed one from the context is taken. The error text
        // is given but must not show up in the target.
        QTest::newRow("context project wins, success has no error")
            << "force-update-success" << 1 << " own "
            << "envproj"
            << "2.1"
            << "1.0"
            << "ignored"
            << QByteArray("/track/force-update-success?project=own&mid=<mid>&version=2.1&installer_version=1.0"
                          "&result=success");
        // With neither project set the default "qovex" appears. The error is trimmed and comes as
        // the last item.
        QTest::newRow("failed with error")
            << "force-update-failed" << 2 << ""
            << ""
            << "2.1"
            << "1.0"
            << " download_failed "
            << QByteArray("/track/force-update-failed?project=qovex&mid=<mid>&version=2.1&installer_version=1.0"
                          "&result=failed&error=download_failed");
        // An error that is blank after trimming leaves the item out altogether; there is no empty
        // "error=" at the end.
        QTest::newRow("failed with blank error")
            << "x" << 2 << ""
            << ""
            << "2.1"
            << "1.0"
            << "  " << QByteArray("/track/x?project=qovex&mid=<mid>&version=2.1&installer_version=1.0&result=failed");
        // The value 7 is cast to TrackingResult unchecked, so the service must map a number it
        // does not know to "failed".
        QTest::newRow("any other result is failed")
            << "x" << 7 << ""
            << ""
            << "2.1"
            << "1.0"
            << "" << QByteArray("/track/x?project=qovex&mid=<mid>&version=2.1&installer_version=1.0&result=failed");
        // The event is trimmed and then has to stay one path segment: the inner blank becomes %20,
        // the slash %2F, and the accented letter its two UTF-8 bytes, %C3%A9. An unescaped slash
        // would change the path.
        QTest::newRow("event escaped") << QString::fromUtf8(" a b/\xc3\xa9 ") << 0 << ""
                                       << ""
                                       << "1"
                                       << "1"
                                       << ""
                                       << QByteArray("/track/a%20b%2F%C3%A9?project=qovex&mid=<mid>&version=1"
                                                     "&installer_version=1&result=started");
        // A blank event is replaced by a fixed name, so the path still has a segment after
        // /track/.
        QTest::newRow("empty event") << "  " << 0 << ""
                                     << ""
                                     << "1"
                                     << "1"
                                     << ""
                                     << QByteArray("/track/unknown-event?project=qovex&mid=<mid>&version=1"
                                                   "&installer_version=1&result=started");
    }
    void queryItems()
    {
        QFETCH(QString, event);
        QFETCH(int, result);
        QFETCH(QString, project);
        QFETCH(QString, environmentProject);
        QFETCH(QString, version);
        QFETCH(QString, installerVersion);
        QFETCH(QString, error);
        QFETCH(QByteArray, target);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        setEndpointPolicy(server.hostAndPort());
        setMachineGuid(L"guid");
        // The variable belongs to the whole process. Rows further down expect "qovex", so they
        // rely on it not outliving the row that set it.
        if (!environmentProject.isEmpty())
            qputenv("Zentrova_TRACKING_PROJECT", environmentProject.toUtf8());

        TrackingService::track(event, TrackingResult(result), { project, version, installerVersion }, error);
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.requests().first().target, target.replace("<mid>", hashed("guid")));
    }

    // The type -1 means that no value is written at all; the other rows write a value that yields
    // no usable text.
    void machineIdUnknown_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("value");
        QTest::newRow("missing") << -1 << "";
        QTest::newRow("dword") << int(RegistryType::Dword) << "";
        QTest::newRow("empty") << int(RegistryType::String) << "";
        QTest::newRow("blank") << int(RegistryType::ExpandString) << "   ";
    }
    // In each row the id must be the plain word "unknown". Hashing an empty text instead would
    // give such machines one common id that looks real.
    void machineIdUnknown()
    {
        QFETCH(int, type);
        QFETCH(QString, value);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        setEndpointPolicy(server.hostAndPort());
        if (type >= 0)
            setMachineGuid(value.toStdWString(), RegistryType(type));

        TrackingService::track(QStringLiteral("e"), TrackingResult::Started, {}, QString());
        QVERIFY(server.waitForRequests(1));
        // The ampersands on both sides make sure that "unknown" is the whole value and not just
        // the start of it.
        QVERIFY2(server.requests().first().target.contains("&mid=unknown&"), server.requests().first().target);
    }

    void sentFromAnotherThread()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        setEndpointPolicy(server.hostAndPort());
        QThread* thread = QThread::create(
            [] { TrackingService::track(QStringLiteral("worker"), TrackingResult::Success, {}, QString()); });
        thread->start();
        // This blocks the main thread, so track() must return on the worker without help from
        // main-thread events, or the wait fails after 5 s. The worker runs no event loop and is
        // gone before the server is asked, so the request cannot depend on that thread either.
        QVERIFY(thread->wait(5000));
        delete thread;
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.requests().first().path(), QByteArray("/track/worker"));
    }

    // The caller may block its thread right after tracking for longer than the request's time-out;
    // the request still reaches the server once events run again.
    void survivesACallerThatBlocksAfterTracking()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        setEndpointPolicy(server.hostAndPort());
        TrackingService::track(QStringLiteral("force-update-start"), TrackingResult::Started, {}, QString());
        // 3500 ms is longer than the request's time-out of 3 s. A time-out that started counting
        // inside track() would have run out before the first event is handled.
        QThread::msleep(3500);
        QVERIFY(TrackingService::waitForPendingRequests(5000));
        // Exactly one: the blocked time must neither lose the request nor cause a second one.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path(), QByteArray("/track/force-update-start"));
    }

    // A process about to exit lets its reports finish, also one queued from another thread, and
    // never waits longer than it was told.
    void waitForPendingRequests()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        setEndpointPolicy(server.hostAndPort());
        HttpsTestServer::Response slow = HttpsTestServer::Response::ok("ok");
        // The delay keeps both requests open for a while, so the wait below has something to wait
        // for.
        slow.answerDelayMs = 400;
        server.setRoute("/track/force-update-start", slow);
        server.setRoute("/track/force-update-success", slow);
        // A busy machine must not end the answered requests at their own short time-out.
        int requestTimeoutMs = 60000;
        // The hook reads the local variable by reference, so the test can change the time-out
        // between requests. The guard is declared after the variable and is therefore destroyed
        // first, which clears the hook before the variable goes away.
        TrackingService::requestTimeoutHook = [&requestTimeoutMs] { return requestTimeoutMs; };
        const QScopeGuard resetHook([] { TrackingService::requestTimeoutHook = nullptr; });
        QVERIFY(TrackingService::waitForPendingRequests(0)); // nothing pending: at once

        TrackingService::track(QStringLiteral("force-update-start"), TrackingResult::Started, {}, QString());
        QThread* thread = QThread::create([] {
            TrackingService::track(QStringLiteral("force-update-success"), TrackingResult::Success, {}, QString());
        });
        thread->start();
        // Joining the worker first makes sure that its request has been handed over before the
        // count is checked.
        QVERIFY(thread->wait(5000));
        delete thread;
        QCOMPARE(TrackingService::pendingRequestCount(), 2); // the queued one counts before it starts

        // The wait ends when the requests do, well before the bound it was given.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(TrackingService::waitForPendingRequests(60000));
        // The answers come after about 400 ms, so 30 s leaves room for a slow machine and still
        // tells this apart from a wait that uses up its full 60 s.
        QVERIFY(timer.elapsed() < 30000);
        QCOMPARE(TrackingService::pendingRequestCount(), 0);
        QCOMPARE(server.requests().size(), 2);

        // A request that outlives the bound: the wait ends at the bound, long before the request.
        HttpsTestServer::Response stalled = HttpsTestServer::Response::ok("late");
        // With -1 no answer comes while the request is open, so the request's own time-out has to
        // end it.
        stalled.answerDelayMs = -1;
        server.setRoute("/track/force-update-failed", stalled);
        // Set before track() so that it applies to the next request. 8000 ms lies well above the
        // 200 ms wait, which must give up first, and well below the final 60 s wait, which must
        // see the request end.
        requestTimeoutMs = 8000;
        TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed, {}, QString());
        timer.restart();
        QVERIFY(!TrackingService::waitForPendingRequests(200));
        // The lower limit allows a little timer inaccuracy below 200 ms. The upper one stays under
        // the 8000 ms time-out, so the wait cannot have ended because the request did.
        QVERIFY(timer.elapsed() >= 190 && timer.elapsed() < 7000);
        // Giving up the wait does not abort the request: it is still counted and can be waited for
        // again.
        QCOMPARE(TrackingService::pendingRequestCount(), 1);
        QVERIFY(TrackingService::waitForPendingRequests(60000)); // the request's own time-out ends it
        QCOMPARE(TrackingService::pendingRequestCount(), 0);
    }

    // The caller never waits on the endpoint: track() only hands the request over. A request to an
    // endpoint that refuses or never answers ends by itself, at the latest at its time-out; an
    // unusable setting sends nothing and leaves nothing pending.
    void unreachableOrUnusableEndpointChangesNothing_data()
    {
        QTest::addColumn<QString>("endpoint"); // "%1": a local port
        QTest::addColumn<bool>("listening"); // something accepts connections there and stays silent
        QTest::addColumn<bool>("sent");
        QTest::newRow("nobody listening") << QStringLiteral("127.0.0.1:%1") << false << true;
        QTest::newRow("never answers") << QStringLiteral("127.0.0.1:%1") << true << true;
        QTest::newRow("not host[:port]") << QStringLiteral("https://x/y") << false << false;
    }
    void unreachableOrUnusableEndpointChangesNothing()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, listening);
        QFETCH(bool, sent);
        Sandbox sandbox;
        QTcpServer silent; // accepts through its backlog and never says a word
        quint16 port = 0;
        if (listening) {
            // The TCP connection is set up but no TLS answer follows, so the client learns nothing
            // until its time-out.
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            port = silent.serverPort();
        } else {
            // The probe closes at the end of this block, which leaves a port number where a
            // connection is refused.
            QTcpServer probe; // a port that was free a moment ago and now has no listener
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        // The "not host[:port]" row has no %1, so arg() leaves its text unchanged and Qt prints a
        // warning.
        setEndpointPolicy(endpoint.arg(port));
        QCOMPARE(TrackingService::pendingRequestCount(), 0);

        QElapsedTimer timer;
        timer.start();
        TrackingService::track(QStringLiteral("e"), TrackingResult::Failed, {}, QStringLiteral("boom"));
        // One second is well below the 3 s time-out, so a track() that waited for the silent
        // endpoint would fail here.
        QVERIFY(timer.elapsed() < 1000);
        // No events have run since track(), so the request counts from the moment it is handed
        // over, while an unusable endpoint never adds to the count.
        QCOMPARE(TrackingService::pendingRequestCount(), sent ? 1 : 0);

        // Ended within its own time-out of 3 s (the deadline here is only "does not hang").
        timer.restart();
        QVERIFY(TrackingService::waitForPendingRequests(20000));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        // The silent endpoint must use up nearly the whole 3 s, or something other than the
        // time-out ended the request. A refused connection may end sooner, so it has no lower
        // limit.
        if (listening)
            QVERIFY2(timer.elapsed() >= 2500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(TrackingService::pendingRequestCount(), 0);
    }

    // An endpoint that answers with header bytes without end: the request ends at the bound before
    // the body, long before its own time-out, instead of reading (and keeping) the headers until then.
    void endlessHeadersEndTheRequest_data()
    {
        // The two rows differ in whether the flood has line ends. A bound that looked only at
        // finished lines would never trigger on a single endless one.
        QTest::addColumn<int>("flood");
        QTest::newRow("header lines") << int(HttpsTestServer::HeaderFlood::Lines);
        QTest::newRow("one header line") << int(HttpsTestServer::HeaderFlood::OneLine);
    }
    void endlessHeadersEndTheRequest()
    {
        QFETCH(int, flood);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        HttpsTestServer::Response endless = HttpsTestServer::Response::ok("never sent");
        endless.headerFlood = HttpsTestServer::HeaderFlood(flood);
        // The prefix "/" matches whatever path the event produces.
        server.setPrefixRoute("/", endless);
        setEndpointPolicy(server.hostAndPort(QStringLiteral("localhost")));
        // Far longer than the wait below, which is a quarter of it (150 s). If that wait succeeds,
        // the time-out cannot have ended the request.
        constexpr int kTimeoutMs = 600000;
        TrackingService::requestTimeoutHook = [] { return kTimeoutMs; };
        const auto restore = qScopeGuard([] { TrackingService::requestTimeoutHook = nullptr; });

        TrackingService::track(QStringLiteral("e"), TrackingResult::Started, {}, QString());
        QVERIFY(server.waitForRequests(1));
        QVERIFY(TrackingService::waitForPendingRequests(kTimeoutMs / 4));
        QCOMPARE(TrackingService::pendingRequestCount(), 0);
        // Confirms from the server's side that the client dropped the connection. The server
        // notices this only as events run, hence the polling.
        QTRY_COMPARE(server.abandonedConnections(), 1);
    }
};

// Creates a QCoreApplication without a GUI, the object whose children pendingRequests() counts.
QTEST_GUILESS_MAIN(TestTrackingService)
#include "tst_trackingservice.moc"

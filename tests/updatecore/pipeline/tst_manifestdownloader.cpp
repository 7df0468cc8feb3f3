/*
 * Runs the manifest downloader against a local HTTPS server that plays scripted answers, and
 * checks what one call leaves behind: body, final URL, error text, number of requests, pauses
 * between attempts and log lines. A networked test sets up the sandbox and the server, sets its
 * routes and any time hooks, and then calls download, as hooks and routes have to be in place
 * before the first attempt. Request count and recorded pauses together tell a retry from a
 * followed redirect, since both cause requests but only a retry pauses. The rule for accepting a
 * body after a remote close is checked as a plain function, without a server.
 */
#include "boundedtransfer.h"
#include "httpstestserver.h"
#include "manifestdownloader.h"
#include "sandbox.h"
#include "updatelogmessages.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

namespace {

using Response = HttpsTestServer::Response;
using UpdateCore::ManifestDownloader;

// Passed along with the stop check as the text for a stopped download. No test expects it, so
// finding it in a failed comparison points to the stop check having fired.
const QString kStopped = QStringLiteral("The download was stopped.");

// A downloader whose pauses are recorded instead of slept.
struct RecordingDownloader {
    ManifestDownloader downloader;
    QList<int> pauses;
    // The hook captures this, so an instance has to stay where it was built: a copy would carry a
    // hook that still writes to the pauses of the first object.
    RecordingDownloader()
    {
        // Returning true lets the next attempt start at once, so the full run of 750, 1500 and
        // 3000 ms costs no waiting time.
        downloader.pauseHook = [this](int ms, const std::function<bool()>&) {
            pauses << ms;
            return true;
        };
    }
    // Passes no stop check, so a run ends by its answer or by the downloader's own bounds.
    // finalUrl may be null, as several tests ask for the body and the error alone.
    QByteArray download(const QUrl& url, QString* finalUrl, QString* error)
    {
        return downloader.download(url, {}, kStopped, finalUrl, error);
    }
};

// These 41 bytes are far below the size limit of 32768. The cut-off, stall and trickle tests rely
// on the length: it has to exceed the 10 and 5 bytes they let through.
const QByteArray kManifest = R"({"app_name":"Zentrova","version":"1.1.0"})";

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. A failed QCOMPARE or QVERIFY returns from its function, so clean-up that
// must happen belongs in destructors or scope guards.
class TestManifestDownloader : public QObject {
    Q_OBJECT

private slots:
    // The reported URL is that of the answer that carried the body, not the one asked for.
    void finalUrlFollowsRedirects()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.setRoute("/old.json", Response::redirect(server.url(QStringLiteral("/new.json"))));
        server.setRoute("/new.json", Response::ok(kManifest));
        const QUrl url = server.url(QStringLiteral("/old.json"));

        RecordingDownloader recording;
        QString finalUrl;
        QString error;
        QCOMPARE(recording.download(url, &finalUrl, &error), kManifest);
        QCOMPARE(finalUrl, server.url(QStringLiteral("/new.json")).toString());
    }

    // Redirects are followed up to 50 in a row, each answer with its own bound before the body;
    // a loop ends at the limit after one attempt, as no retry can mend it. The stop ends a
    // download that would otherwise follow the loop to its deadline.
    void redirectChains_data()
    {
        QTest::addColumn<int>("hops"); // -1: a redirect to itself
        QTest::addColumn<int>("headerBytes"); // sent with each redirect
        QTest::addColumn<QString>("error"); // empty: the manifest arrives
        QTest::addColumn<int>("requests");
        QTest::newRow("four hops with 20 KB of headers each") << 4 << 20000 << QString() << 5;
        QTest::newRow("fifty hops") << 50 << 0 << QString() << 51;
        QTest::newRow("a loop") << -1 << 0 << QStringLiteral("Too many redirects") << 51;
    }
    void redirectChains()
    {
        QFETCH(int, hops);
        QFETCH(int, headerBytes);
        QFETCH(QString, error);
        QFETCH(int, requests);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // Builds one redirect padded to about headerBytes. Each padding header takes just under
        // 1000 bytes with its name, separator and line end, so 20000 gives 20 headers. Four such
        // hops send about 80 KB in all, more than the 32768 bytes allowed for a manifest, which
        // shows that redirect headers are not added up against that limit.
        const auto hop = [&server, headerBytes](const QString& to) {
            Response redirect = Response::redirect(server.url(to));
            // The running number keeps the header names distinct.
            for (int sent = 0; sent < headerBytes; sent += 1000)
                redirect.headers.append({ "X-Padding-" + QByteArray::number(sent), QByteArray(1000 - 20, 'h') });
            return redirect;
        };
        if (hops < 0) {
            server.setRoute("/m.json", hop(QStringLiteral("/m.json")));
        } else {
            // With hops at 4 the chain is m.json, hop1, hop2, hop3, hop4. The loop sets the
            // redirects of hop1 to hop3 and the last route holds the manifest, so 4 redirects make
            // 5 requests.
            server.setRoute("/m.json", hop(QStringLiteral("/hop1")));
            for (int i = 1; i < hops; ++i)
                server.setRoute("/hop" + QByteArray::number(i), hop(QStringLiteral("/hop%1").arg(i + 1)));
            server.setRoute("/hop" + QByteArray::number(hops), Response::ok(kManifest));
        }

        RecordingDownloader recording;
        QElapsedTimer clock;
        clock.start();
        QString finalUrl;
        QString text;
        // Calls the downloader directly because the helper passes no stop check. The 30 s end a
        // run that has lost its redirect limit, and the comparison of the error text then fails.
        const QByteArray body = recording.downloader.download(
            server.url(QStringLiteral("/m.json")), [&clock] { return clock.elapsed() > 30000; }, kStopped, &finalUrl,
            &text);
        QCOMPARE(text, error);
        QCOMPARE(body, error.isEmpty() ? kManifest : QByteArray());
        // A self-redirect reaches 51 as well: the first request plus 50 followed redirects, after
        // which the next redirect is refused.
        QCOMPARE(server.requestCount(), requests);
        // No pause means no second attempt, so the requests counted above all belong to one
        // attempt.
        QVERIFY(recording.pauses.isEmpty());
    }

    // The attempt's own bounds reach the transfer as they are: 15 s without data and the time the
    // largest manifest takes at the minimum rate plus the set-up allowance, 62 s.
    void attemptBoundsReachTheTransfer()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.setRoute("/m.json", Response::ok(kManifest));
        QList<UpdateCore::BoundedTransfer::Request> started;
        // The observer is shared by all transfers in the process, so it sees the request that the
        // downloader builds internally.
        UpdateCore::BoundedTransfer::requestObserver
            = [&started](const UpdateCore::BoundedTransfer::Request& request) { started.append(request); };
        // Resets the observer even when a comparison returns early. Left in place, it would append
        // to a list that no longer exists as soon as a later test starts a transfer. The guard is
        // declared after the list and therefore runs before the list is destroyed.
        const auto restore = qScopeGuard([] { UpdateCore::BoundedTransfer::requestObserver = nullptr; });

        RecordingDownloader recording;
        QString error;
        QCOMPARE(recording.download(server.url(QStringLiteral("/m.json")), nullptr, &error), kManifest);
        // Comes before first(), which needs a non-empty list, and shows that the values below
        // belong to the sole attempt.
        QCOMPARE(started.size(), 1);
        // 32768 bytes at 1024 bytes per second take 32 s, which leaves 30 s of the 62 s for the
        // set-up.
        QCOMPARE(started.first().deadlineMs, qint64(62000));
        QCOMPARE(started.first().stallTimeoutMs, 15000);
        QCOMPARE(started.first().minimumRateWindowMs, 60000);
    }

    // Answers that a repeat would not change: the run ends after one request, without a pause or a
    // retry line in the log. A 503 or 502, in the tests below, is tried again.
    void errorsThatEndAtOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("toPlainHttp");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("not found") << 404 << false << "Not Found";
        QTest::newRow("forbidden") << 403 << false << "Forbidden";
        QTest::newRow("redirect to http") << 302 << true << "Insecure redirect";
    }
    void errorsThatEndAtOnce()
    {
        QFETCH(int, status);
        QFETCH(bool, toPlainHttp);
        QFETCH(QString, errorPart);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // The target is not this server, so a followed redirect would not show in the request
        // count. The expected error text is what tells a refused redirect from a failed
        // connection.
        if (toPlainHttp)
            server.setRoute("/m.json", Response::redirect(QUrl(QStringLiteral("http://127.0.0.1:9/m.json")), status));
        else
            server.setRoute("/m.json", Response::withStatus(status, "no"));
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        QString finalUrl;
        QString error;
        QVERIFY(recording.download(url, &finalUrl, &error).isEmpty());
        QVERIFY2(error.contains(errorPart, Qt::CaseInsensitive), qPrintable(error));
        // After a failure the final URL stays empty, even though an address was contacted.
        QVERIFY(finalUrl.isEmpty());
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(recording.pauses.isEmpty());
        QVERIFY(updateLogMessagesContaining(QStringLiteral("manifest download retry")).isEmpty());
    }

    // A lasting 503 uses up all attempts: four requests with three pauses between them, each twice
    // as long as the one before. No pause follows the last failure.
    void serverErrorTriedFourTimes()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // A route with a single answer repeats it for all four requests.
        server.setRoute("/m.json", Response::withStatus(503, "busy"));
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        QString finalUrl;
        QString error;
        QVERIFY(recording.download(url, &finalUrl, &error).isEmpty());
        QVERIFY2(error.contains(QStringLiteral("Service Unavailable")), qPrintable(error));
        QCOMPARE(server.requestCount(), 4);
        QCOMPARE(recording.pauses, QList<int>({ 750, 1500, 3000 }));
        // The number in the log is that of the attempt that just failed, so it ends at 3/4: the
        // fourth failure is returned as the error and not logged as a retry. Comparing with the
        // final error works because all attempts fail with the same text.
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("manifest download retry")),
            QStringList({ QStringLiteral("manifest download retry 1/4: ") + error,
                QStringLiteral("manifest download retry 2/4: ") + error,
                QStringLiteral("manifest download retry 3/4: ") + error }));
    }

    // The error of the failed first attempt must not survive a later success, since callers may
    // look at the error text as well as the body.
    void retryThatSucceedsReturnsTheBody()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // A list of answers is played in order, one for each request.
        server.setRoute("/m.json", { Response::withStatus(502), Response::ok(kManifest) });
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        QString error;
        QCOMPARE(recording.download(url, nullptr, &error), kManifest);
        QVERIFY(error.isEmpty());
        QCOMPARE(recording.pauses, QList<int>({ 750 }));
    }

    // Without a Content-Length, HTTP/1.1 ends the body at the close, so only a declared length
    // tells a cut-off body apart.
    void cutOffBodyIsRetried()
    {
        // 51 bytes are announced and 10 are sent before the close, so the first attempt must count
        // as incomplete.
        const qint64 declared = kManifest.size() + 10;
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        Response cut = Response::ok(kManifest);
        cut.contentLength = declared;
        cut.cutAfter = 10;
        server.setRoute("/m.json", { cut, Response::ok(kManifest) });
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        QString error;
        const QByteArray body = recording.download(url, nullptr, &error);
        QCOMPARE(body, kManifest);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(recording.pauses, QList<int>({ 750 }));
        // The 10 bytes must not have been taken for a whole body when the server closed the
        // connection.
        QVERIFY(updateLogMessagesContaining(QStringLiteral("completed after remote close")).isEmpty());
    }

    // A body counts as complete after an early close when the error is exactly the remote close,
    // the status is a success or unknown (0), and Content-Length is a positive number equal to the
    // bytes received. The refused rows spoil one of these conditions, so a failing row names the
    // condition that was lost.
    void completeAfterRemoteClose_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<qint64>("bodySize");
        QTest::addColumn<bool>("accepted");
        const int closed = QNetworkReply::RemoteHostClosedError;
        QTest::newRow("whole body") << closed << 200 << QByteArray("42") << qint64(42) << true;
        QTest::newRow("no status") << closed << 0 << QByteArray("42") << qint64(42) << true;
        QTest::newRow("206") << closed << 206 << QByteArray("42") << qint64(42) << true;
        QTest::newRow("other error") << int(QNetworkReply::TimeoutError) << 200 << QByteArray("42") << qint64(42)
                                     << false;
        QTest::newRow("no error") << int(QNetworkReply::NoError) << 200 << QByteArray("42") << qint64(42) << false;
        QTest::newRow("status 500") << closed << 500 << QByteArray("42") << qint64(42) << false;
        QTest::newRow("status 304") << closed << 304 << QByteArray("42") << qint64(42) << false;
        QTest::newRow("no Content-Length") << closed << 200 << QByteArray() << qint64(42) << false;
        // The lengths agree, 0 and 0, yet an empty body is refused: equality alone is not enough.
        QTest::newRow("empty body") << closed << 200 << QByteArray("0") << qint64(0) << false;
        QTest::newRow("shorter body") << closed << 200 << QByteArray("42") << qint64(41) << false;
        // The header has to be a number as a whole. Dropping the letter here, or the sign in the
        // next row, would give 42 and match the body.
        QTest::newRow("not a number") << closed << 200 << QByteArray("4x2") << qint64(42) << false;
        QTest::newRow("negative") << closed << 200 << QByteArray("-42") << qint64(42) << false;
    }
    void completeAfterRemoteClose()
    {
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QByteArray, contentLength);
        QFETCH(qint64, bodySize);
        QFETCH(bool, accepted);
        QCOMPARE(ManifestDownloader::isCompleteAfterRemoteClose(
                     QNetworkReply::NetworkError(error), status, contentLength, bodySize),
            accepted);
    }

    // The server sends 5 of the 41 bytes and then falls silent while the connection stays open, so
    // nothing but the time-out can end the attempt.
    void stalledTransferTimesOutAndIsRetried()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        Response stalled = Response::ok(kManifest);
        stalled.stallAfter = 5;
        server.setRoute("/m.json", { stalled, Response::ok(kManifest) });
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        // Shortens the 15 s without data to 300 ms.
        recording.downloader.transferTimeoutHook = [] { return 300; };
        QString error;
        QCOMPARE(recording.download(url, nullptr, &error), kManifest);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("manifest download retry")),
            QStringList({ QStringLiteral("manifest download retry 1/4: The manifest request timed out.") }));
    }

    // A server that keeps sending, one byte at a time, never trips the no-progress time-out: each
    // attempt still ends, at the minimum rate's window or at its deadline (whichever the row makes
    // short), and the run goes on without the trickling answer.
    void trickledManifestEndsWithinItsBound_data()
    {
        QTest::addColumn<bool>("rateWindow"); // else the deadline
        QTest::addColumn<bool>("recovers");
        QTest::addColumn<QString>("reason");
        // Both texts contain the time set by the hooks in the test, 600 and 1000 ms, so a changed
        // hook value needs a changed text here.
        const QString deadline = QStringLiteral("The server is too slow: the transfer did not end within 600 ms.");
        const QString rate
            = QStringLiteral("The server is too slow: it sent less than 1024 bytes per second for 1000 ms.");
        QTest::newRow("deadline, every attempt trickles") << false << false << deadline;
        QTest::newRow("deadline, second attempt answers") << false << true << deadline;
        QTest::newRow("rate window, every attempt trickles") << true << false << rate;
    }
    void trickledManifestEndsWithinItsBound()
    {
        QFETCH(bool, rateWindow);
        QFETCH(bool, recovers);
        QFETCH(QString, reason);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // One byte every 100 ms is 10 bytes per second against the required 1024. The 41 bytes
        // would need about 4.1 s, longer than either bound, so the answer cannot finish first.
        Response trickled = Response::ok(kManifest);
        trickled.trickleBytes = 1;
        trickled.trickleIntervalMs = 100;
        // Alone, the trickled answer is repeated for all attempts; with a second entry, the next
        // attempt gets the whole manifest.
        QList<Response> script { trickled };
        if (recovers)
            script.append(Response::ok(kManifest));
        server.setRoute("/m.json", script);
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        // Well above the 100 ms between two bytes and above both bounds, so the no-progress
        // time-out cannot be the one that ends an attempt.
        recording.downloader.transferTimeoutHook = [] { return 2000; };
        // One bound is shortened and the other keeps its usual value of about a minute, so the
        // reason in the error shows which of them acted.
        if (rateWindow)
            recording.downloader.minimumRateWindowHook = [] { return 1000; };
        else
            recording.downloader.attemptDeadlineHook = [] { return 600; };
        QString error;
        QElapsedTimer clock;
        clock.start();
        const QByteArray body = recording.download(url, nullptr, &error);
        // Four attempts take about 2.4 s at the deadline and about 4 s at the rate window, as
        // pauses are not slept. The 15 s leave slack for connecting.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        const QString retry = QStringLiteral("manifest download retry %1/4: ") + reason;
        if (recovers) {
            QCOMPARE(body, kManifest);
            QCOMPARE(server.requestCount(), 2);
            QCOMPARE(
                updateLogMessagesContaining(QStringLiteral("manifest download retry")), QStringList({ retry.arg(1) }));
        } else {
            QVERIFY(body.isEmpty());
            QCOMPARE(error, reason);
            QCOMPARE(server.requestCount(), 4);
            QCOMPARE(recording.pauses, QList<int>({ 750, 1500, 3000 }));
            QCOMPARE(updateLogMessagesContaining(QStringLiteral("manifest download retry")),
                QStringList({ retry.arg(1), retry.arg(2), retry.arg(3) }));
        }
    }

    // Reading stops one byte past the limit of 32768. That extra byte lets a caller tell a body
    // that is too large from one that just fits, without holding the rest of it.
    void oversizedBodyIsCutOff_data()
    {
        QTest::addColumn<qint64>("size");
        // -2: no Content-Length
        QTest::addColumn<qint64>("declared");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("exactly the limit") << qint64(32768) << qint64(-1) << qint64(32768);
        QTest::newRow("one byte over") << qint64(32769) << qint64(-1) << qint64(32769);
        // Of 8388608 bytes, 32769 are handed back.
        QTest::newRow("eight megabytes") << qint64(8 << 20) << qint64(-1) << qint64(32769);
        QTest::newRow("eight megabytes, no Content-Length") << qint64(8 << 20) << qint64(-2) << qint64(32769);
    }
    void oversizedBodyIsCutOff()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, declared);
        QFETCH(qint64, expected);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        QByteArray body(size, 'x');
        body[0] = '{';
        Response big = Response::ok(body);
        big.contentLength = declared;
        server.setRoute("/m.json", big);
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        QString finalUrl;
        QString error;
        const QByteArray result = recording.download(url, &finalUrl, &error);
        QCOMPARE(result.size(), expected);
        QCOMPARE(result, body.left(expected));
        // A cut-off body is returned as a success with its final URL; its size of 32769 is the
        // sole sign of the excess.
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(finalUrl, server.url(QStringLiteral("/m.json")).toString());
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(recording.pauses.isEmpty());
    }

    // One MiB is announced but just 41 bytes arrive. The announced size decides: the error names
    // the limit and there is no retry, as the same answer would be too large again. In
    // cutOffBodyIsRetried the announced 51 bytes are within the limit, so that break is retried.
    void announcedOversizeThatBreaksOffIsNotRetried()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        Response lying = Response::ok(kManifest);
        lying.contentLength = 1 << 20;
        server.setRoute("/m.json", lying);
        const QUrl url = server.url(QStringLiteral("/m.json"));

        RecordingDownloader recording;
        QString error;
        QVERIFY(recording.download(url, nullptr, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("The manifest is larger than the allowed 32768 bytes."));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(recording.pauses.isEmpty());
    }
};

// Provides the event loop that the network code needs, without a GUI. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestManifestDownloader)
#include "tst_manifestdownloader.moc"

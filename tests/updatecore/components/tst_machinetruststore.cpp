/*
 * Checks which certificates HTTPS requests trust once the machine trust store is installed, and
 * that the scripted test server really sends the answers it is told to send. Requests go through
 * one blocking helper that returns plain values. The trusted list lives in Qt's process-wide
 * default SSL configuration, so a test changes the folder, installs the store again and then makes
 * a new request. Each test creates its Sandbox before its server, since the sandbox supplies the
 * trust that the request relies on.
 */
#include "httpstestserver.h"
#include "machinetruststore.h"
#include "sandbox.h"

#include <platform/truststore.h>

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

namespace {

// Holds copies, so it stays valid after the reply is gone. The status stays 0 when no HTTP answer
// arrived, for example after a failed handshake.
struct Result {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray contentRange;
};

// Sends one GET and blocks in a local event loop until it has finished. The default policy follows
// redirects unless they lead from https to http.
Result get(const QUrl& url, const QByteArray& range = QByteArray(),
    QNetworkRequest::RedirectPolicy policy = QNetworkRequest::NoLessSafeRedirectPolicy)
{
    // A new manager for each call means that no open connection is reused. A kept one would skip
    // the handshake and hide a change of the trusted certificates.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policy);
    request.setRawHeader("X-Probe", "one");
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    // Connected before the loop starts, so the signal that ends the loop cannot be missed.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Result result;
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.contentRange = reply->rawHeader("Content-Range");
    // Deleted only after everything has been copied out of it, and while its manager still exists.
    delete reply;
    return result;
}

QString trustFolder()
{
    return QString::fromStdWString(Platform::trustStoreDirectory());
}

} // namespace

class TestMachineTrustStore : public QObject {
    Q_OBJECT

private slots:
    // Both spellings of the loopback host are tried because the name in the URL is checked against
    // the server's certificate as well.
    void sandboxTrustsTheLoopbackServer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("address") << "127.0.0.1";
        QTest::newRow("name") << "localhost";
    }
    void sandboxTrustsTheLoopbackServer()
    {
        QFETCH(QString, host);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.setRoute("/hello", HttpsTestServer::Response::ok("hi"));

        const Result result = get(server.url(QStringLiteral("/hello"), host));
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.body, QByteArray("hi"));
        const QList<HttpsTestServer::Request> log = server.requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].method, QByteArray("GET"));
        QCOMPARE(log[0].target, QByteArray("/hello"));
        // Sent as X-Probe and looked up in lower case, so the lookup must not depend on the
        // spelling used by the client.
        QCOMPARE(log[0].header("x-probe"), QByteArray("one"));
    }

    // Takes the certificate out of the folder, expects refusal, then puts it back under another
    // name and expects trust again. The server stays the same, so only the folder can explain the
    // difference.
    void trustComesOnlyFromTheFolder()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        server.setRoute("/", HttpsTestServer::Response::ok("x"));

        const QStringList files = QDir(trustFolder()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString caFile = trustFolder() + QLatin1Char('/') + files.first();
        // Read before the file is removed, because the same bytes are written back further down.
        const QByteArray ca = Sandbox::readFile(caFile);
        QVERIFY(QFile::remove(caFile));
        // Installing from an empty folder succeeds. The failed handshake after it shows that the
        // list is replaced and not merely added to.
        QVERIFY(UpdateCore::installMachineTrustStore());
        QCOMPARE(get(server.url(QStringLiteral("/"))).error, QNetworkReply::SslHandshakeFailedError);

        // A file without a certificate is reported; the good ones are trusted all the same.
        QVERIFY(Sandbox::writeFile(trustFolder() + QStringLiteral("/broken.pem"), "not a certificate"));
        QVERIFY(Sandbox::writeFile(trustFolder() + QStringLiteral("/admin.crt"), ca));
        QString error = QStringLiteral("stale");
        // False means here that a file was left out, not that nothing was installed: the request
        // below already succeeds with the certificate from admin.crt.
        QVERIFY(!UpdateCore::installMachineTrustStore(&error));
        QCOMPARE(error,
            QStringLiteral("The machine trust store left out %1 (holds no certificate).")
                .arg(QDir::toNativeSeparators(trustFolder() + QStringLiteral("/broken.pem"))));
        QCOMPARE(get(server.url(QStringLiteral("/"))).error, QNetworkReply::NoError);
    }

    // Every system certificate and every folder certificate is trusted, each once.
    void storeHoldsEachCertificateOnce()
    {
        Sandbox sandbox;
        QVERIFY(UpdateCore::installMachineTrustStore());
        const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
        QSet<QSslCertificate> expected;
        for (const QSslCertificate& certificate : QSslConfiguration::systemCaCertificates())
            expected.insert(certificate);
        for (const QString& name : QDir(trustFolder()).entryList(QDir::Files)) {
            for (const QSslCertificate& certificate :
                QSslCertificate::fromPath(trustFolder() + QLatin1Char('/') + name))
                expected.insert(certificate);
        }
        // The sizes are compared first because turning the list into a set would hide duplicates.
        // A certificate listed twice counts 2 in the list but 1 in the set.
        QCOMPARE(trusted.size(), expected.size());
        QCOMPARE(QSet<QSslCertificate>(trusted.cbegin(), trusted.cend()), expected);
    }

    void untrustedCertificateIsRefused()
    {
        Sandbox sandbox;
        HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
        QVERIFY(server.listen());
        server.setRoute("/", HttpsTestServer::Response::ok("x"));
        QCOMPARE(get(server.url(QStringLiteral("/"))).error, QNetworkReply::SslHandshakeFailedError);
        // The client gives up during the handshake, before it sends a request, so the server has
        // nothing to count.
        QCOMPARE(server.requestCount(), 0);
    }

    // The scripted answers that the network tests build on.
    void scriptedRanges_data()
    {
        // The mode travels as an int, so the table needs only types that Qt Test already knows;
        // the test converts it back.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        const int ignore = int(HttpsTestServer::RangeMode::Ignore);
        const int honour = int(HttpsTestServer::RangeMode::Honour);
        const int wrong = int(HttpsTestServer::RangeMode::WrongStart);
        QTest::newRow("ignored") << ignore << QByteArray("bytes=4-") << 200 << QByteArray("0123456789") << QByteArray();
        // The body has ten bytes at positions 0 to 9. From position 4 that leaves six, 456789, and
        // the header names first, last and total as 4-9/10.
        QTest::newRow("honoured open") << honour << QByteArray("bytes=4-") << 206 << QByteArray("456789")
                                       << QByteArray("bytes 4-9/10");
        QTest::newRow("honoured closed") << honour << QByteArray("bytes=2-3") << 206 << QByteArray("23")
                                         << QByteArray("bytes 2-3/10");
        QTest::newRow("no range asked") << honour << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
        // The client asks for position 4 and gets nine bytes from position 1. The header admits
        // it, so a client can notice the shift by comparing the start with what it asked for.
        QTest::newRow("wrong start") << wrong << QByteArray("bytes=4-") << 206 << QByteArray("123456789")
                                     << QByteArray("bytes 1-9/10");
    }
    void scriptedRanges()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        HttpsTestServer::Response response = HttpsTestServer::Response::ok("0123456789");
        response.range = HttpsTestServer::RangeMode(mode);
        // Set for each row, but only the row with the WrongStart mode shows its effect.
        response.wrongRangeStart = 1;
        server.setRoute("/file", response);

        const Result result = get(server.url(QStringLiteral("/file")), range);
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.status, status);
        QCOMPARE(result.body, body);
        QCOMPARE(result.contentRange, contentRange);
    }

    void scriptedFailuresAndRedirects()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        // A second server has its own port, so a redirect to it leaves the first server while the
        // scheme stays https.
        HttpsTestServer other;
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        other.setRoute("/there", HttpsTestServer::Response::ok("moved"));

        // Two ways to end early: this answer breaks off after 4 of its 10 bytes, the next
        // announces 10 bytes and has only 4. The client reports both as a closed connection.
        HttpsTestServer::Response cut = HttpsTestServer::Response::ok("0123456789");
        cut.cutAfter = 4;
        HttpsTestServer::Response lying = HttpsTestServer::Response::ok("0123");
        lying.contentLength = 10;
        // The answers are used in order, one for each request, so the three requests below must
        // keep this sequence.
        server.setRoute("/seq", { HttpsTestServer::Response::withStatus(503, "<html>busy</html>"), cut, lying });
        server.setRoute("/port", HttpsTestServer::Response::redirect(other.url(QStringLiteral("/there"))));
        QUrl plain = other.url(QStringLiteral("/there"));
        plain.setScheme(QStringLiteral("http"));
        server.setRoute("/plain", HttpsTestServer::Response::redirect(plain));

        Result result = get(server.url(QStringLiteral("/seq")));
        QCOMPARE(result.status, 503);
        QCOMPARE(result.error, QNetworkReply::ServiceUnavailableError);
        QCOMPARE(result.body, QByteArray("<html>busy</html>"));
        result = get(server.url(QStringLiteral("/seq")));
        QCOMPARE(result.error, QNetworkReply::RemoteHostClosedError);
        result = get(server.url(QStringLiteral("/seq")));
        QCOMPARE(result.error, QNetworkReply::RemoteHostClosedError);
        // Exactly three requests in the log show that the client did not repeat a broken one by
        // itself, which would have used up an answer too soon.
        QCOMPARE(server.requests("/seq").size(), 3);

        result = get(server.url(QStringLiteral("/port")));
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.body, QByteArray("moved"));
        QCOMPARE(get(server.url(QStringLiteral("/plain"))).error, QNetworkReply::InsecureRedirectError);
        // Only the https redirect arrived. The one to http was refused before the client contacted
        // the target.
        QCOMPARE(other.requests().size(), 1);
        QCOMPARE(get(server.url(QStringLiteral("/unknown"))).error, QNetworkReply::ContentNotFoundError);
    }

    void stallAndTrickle()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY(server.listen());
        // The 64 bytes leave in pieces of 16, 10 ms apart, with a pause of 50 ms after byte 32.
        // Slow delivery must still end in a complete body.
        HttpsTestServer::Response trickle = HttpsTestServer::Response::ok(QByteArray(64, 'a'));
        trickle.trickleBytes = 16;
        trickle.trickleIntervalMs = 10;
        trickle.stallAfter = 32;
        trickle.stallMs = 50;
        server.setRoute("/slow", trickle);
        QElapsedTimer clock;
        clock.start();
        const Result result = get(server.url(QStringLiteral("/slow")));
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.body, QByteArray(64, 'a'));
        // Only a lower limit is checked, because a busy machine can make the transfer take longer.
        QVERIFY(clock.elapsed() >= 50);

        HttpsTestServer::Response stall = HttpsTestServer::Response::ok(QByteArray(64, 'b'));
        // No stall duration is set here, and the pause has to outlast the 300 ms transfer time-out
        // below for the test to see the request cancelled.
        stall.stallAfter = 8;
        server.setRoute("/stall", stall);
        QNetworkAccessManager manager;
        QNetworkRequest request(server.url(QStringLiteral("/stall")));
        request.setTransferTimeout(300);
        QNetworkReply* reply = manager.get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError); // how Qt reports a transfer time-out
        delete reply;
        // The server notices the dropped connection some time after the client gave up, so the
        // count is polled instead of read once.
        QTRY_COMPARE(server.abandonedConnections(), 1);
    }
};

// The requests need the event loop of a core application but no display.
QTEST_GUILESS_MAIN(TestMachineTrustStore)
#include "tst_machinetruststore.moc"

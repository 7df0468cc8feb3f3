#include "boundedtransfer.h"
#include "httpstestserver.h"
#include "manifestdownloader.h"
#include "packagedownloader.h"
#include "sandbox.h"
#include "trackingservice.h"
#include "updatelogmessages.h"

#include <platform/registry.h>
#include <platform/truststore.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using UpdateCore::BoundedTransfer;
using Response = HttpsTestServer::Response;

namespace {

// The test runs with the resolver stand-in preloaded (tests/lookupshim): names under this domain
// never resolve.
const QString kHangingDomain = QStringLiteral(".hanging.zv.test");
// What "about 1 s" past a bound allows on a busy machine.
constexpr qint64 kMarginMs = 1000;

bool lookupShimLoaded()
{
    return dlsym(RTLD_DEFAULT, "zv_lookup_shim_loaded") != nullptr;
}

QUrl hangingUrl(const QString& host, quint16 port = 443)
{
    return QUrl(QStringLiteral("https://%1%2:%3/m.json").arg(host, kHangingDomain, QString::number(port)));
}

void setTrackingEndpoint(const QString& endpoint)
{
    Platform::RegistryKey key;
    QCOMPARE(Platform::RegistryKey::create(
                 Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key),
        0u);
    QCOMPARE(key.setString(L"TrackingEndpoint", endpoint.toStdWString()), 0u);
}

// Runs work on a thread of its own and waits for it at most timeoutMs: a call that blocks for good
// fails the test instead of holding it (the thread is then left behind).
bool finishesWithin(int timeoutMs, std::function<void()> work)
{
    auto done = std::make_shared<std::atomic_bool>(false);
    std::thread thread([work = std::move(work), done] {
        work();
        *done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done->load(); }, timeoutMs);
    if (finished)
        thread.join();
    else
        thread.detach();
    return finished;
}

// Proxy variables in every spelling curl and Qt read, pointing at a listener that counts the
// connections it gets; the previous values come back at the end.
class EnvironmentProxy {
public:
    EnvironmentProxy()
    {
        m_listener.listen(QHostAddress::LocalHost);
        const QByteArray address = "http://127.0.0.1:" + QByteArray::number(m_listener.serverPort());
        for (const char* name : { "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY" }) {
            m_saved.append({ name, qgetenv(name) });
            qputenv(name, address);
        }
        QObject::connect(&m_listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
                ++m_connections;
                socket->close();
            }
        });
    }
    ~EnvironmentProxy()
    {
        for (const auto& [name, value] : m_saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    int connections() const { return m_connections; }

private:
    QTcpServer m_listener;
    QList<QPair<const char*, QByteArray>> m_saved;
    int m_connections = 0;
};

} // namespace

class TestBoundedTransfer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(lookupShimLoaded(), "run through ctest, which preloads the lookup shim"); }

    // A name lookup that never returns: the stop, the attempt's deadline and the time-out without
    // data each end the transfer at their bound, not when the lookup would end.
    void lookupThatHangsEndsAtItsBound_data()
    {
        QTest::addColumn<QString>("bound");
        QTest::newRow("stop at 0.5 s") << "stop";
        QTest::newRow("deadline of 2 s") << "deadline";
        QTest::newRow("no data for 2 s") << "no data";
    }
    void lookupThatHangsEndsAtItsBound()
    {
        QFETCH(QString, bound);
        Sandbox sandbox;
        BoundedTransfer::Request request;
        request.url = hangingUrl(QStringLiteral("lookup"));
        request.userAgent = "test";
        request.stallText = QStringLiteral("No data came.");
        qint64 boundMs = 500;
        if (bound == QLatin1String("deadline"))
            request.deadlineMs = boundMs = 2000;
        else if (bound == QLatin1String("no data"))
            request.stallTimeoutMs = boundMs = 2000;
        QElapsedTimer clock;
        clock.start();
        const auto stop = [&] { return bound == QLatin1String("stop") && clock.elapsed() >= 500; };

        BoundedTransfer::End end;
        QVERIFY(finishesWithin(int(boundMs) + 30000, [&] {
            BoundedTransfer transfer;
            end = transfer.run(request, stop);
        }));
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= boundMs && elapsed < boundMs + kMarginMs, qPrintable(QString::number(elapsed)));
        if (bound == QLatin1String("stop")) {
            QVERIFY(end.stopped);
        } else {
            QCOMPARE(end.error, QNetworkReply::TimeoutError);
            QCOMPARE(
                end.text, bound == QLatin1String("deadline") ? BoundedTransfer::deadlineText(2000) : request.stallText);
        }
    }

    // Tracking goes over the same transfer: a request whose lookup hangs ends at its time-out.
    void trackingLookupThatHangsEndsAtTheTimeOut()
    {
        Sandbox sandbox;
        setTrackingEndpoint(QStringLiteral("tracking") + kHangingDomain);
        UpdateCore::TrackingService::requestTimeoutHook = [] { return 1000; };
        const auto restore = qScopeGuard([] { UpdateCore::TrackingService::requestTimeoutHook = nullptr; });

        QElapsedTimer clock;
        clock.start();
        UpdateCore::TrackingService::track(QStringLiteral("e"), UpdateCore::TrackingResult::Started, {}, QString());
        QVERIFY(UpdateCore::TrackingService::waitForPendingRequests(20000));
        QVERIFY2(clock.elapsed() < 1000 + kMarginMs, qPrintable(QString::number(clock.elapsed())));
    }

    // One proxy rule for every request: none, whatever the environment names. Each request reaches
    // the server itself and the proxy sees no connection.
    void noRequestTakesTheEnvironmentsProxy()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        const QByteArray manifest = R"({"app_name":"Zentrova"})";
        const QByteArray package(5000, 'p');
        server.setRoute("/m.json", Response::ok(manifest));
        server.setRoute("/p.zip", Response::ok(package));
        setTrackingEndpoint(server.hostAndPort(QStringLiteral("localhost")));
        EnvironmentProxy proxy;

        UpdateCore::ManifestDownloader manifestDownloader;
        QString error;
        QCOMPARE(manifestDownloader.download(server.url(QStringLiteral("/m.json"), QStringLiteral("localhost")), {},
                     QString(), nullptr, &error),
            manifest);

        UpdateCore::PackageDownloader packageDownloader;
        AppManifest app;
        app.appName = QStringLiteral("Zentrova");
        app.version = QStringLiteral("2.0.0");
        app.zipUrl = server.url(QStringLiteral("/p.zip"), QStringLiteral("localhost")).toString();
        app.zipSha256 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
        app.zipSize = package.size();
        app.mainExe = QStringLiteral("Zentrova.exe");
        app.installerSha256 = QString(64, QLatin1Char('a'));
        app.mainExeSha256 = QString(64, QLatin1Char('b'));
        QVERIFY2(packageDownloader.download(app, nullptr, &error, {}), qPrintable(error));

        UpdateCore::TrackingService::track(QStringLiteral("e"), UpdateCore::TrackingResult::Started, {}, QString());
        QVERIFY(server.waitForRequests(3));
        QVERIFY(UpdateCore::TrackingService::waitForPendingRequests(20000));
        QCOMPARE(server.requests(QByteArrayLiteral("/track/e")).size(), 1);
        QCOMPARE(proxy.connections(), 0);
    }

    // A TLS handshake that fails is a TLS failure, not a closed connection, also when another address
    // of the name refused the connection before: it ends the download at once with the TLS text.
    void handshakeFailureIsToldFromTheHandshake_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("one address") << "127.0.0.1";
        QTest::newRow("IPv6 refused, then IPv4") << "dualstack.zv.test";
    }
    void handshakeFailureIsToldFromTheHandshake()
    {
        QFETCH(QString, host);
        Sandbox sandbox;
        // Answers every connection's first bytes in plain HTTP, which no TLS client accepts; on IPv4
        // only. It reads what the client sent and leaves the closing to the client, so the client
        // never meets a reset instead of the answer.
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        int connections = 0;
        QObject::connect(&plain, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* socket = plain.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    if (!socket->property("answered").toBool())
                        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                    socket->setProperty("answered", true);
                });
            }
        });
        UpdateCore::ManifestDownloader downloader;
        QList<int> pauses;
        downloader.pauseHook = [&pauses](int ms, const std::function<bool()>&) {
            pauses.append(ms);
            return true;
        };
        const QUrl url(QStringLiteral("https://%1:%2/m.json").arg(host, QString::number(plain.serverPort())));

        QString error;
        QVERIFY(downloader.download(url, {}, QString(), nullptr, &error).isEmpty());
        QVERIFY2(error.startsWith(QStringLiteral("SSL handshake failed: ")), qPrintable(error));
        QVERIFY(pauses.isEmpty());
        QCOMPARE(connections, 1);
    }

    // Entries of the trust folder that are not regular files never hold a transfer: a FIFO without
    // writer, a link to an endless device, a link to a good certificate, a folder, an oversized
    // file and one without a certificate are each skipped and logged once, and the download goes on
    // with the good certificate.
    void trustFolderEntriesThatAreNotCertificateFiles()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        const QByteArray manifest = R"({"app_name":"Zentrova"})";
        server.setRoute("/m.json", Response::ok(manifest));
        const QString folder = QString::fromStdWString(Platform::trustStoreDirectory());
        const QStringList present = QDir(folder).entryList(QDir::Files);
        QCOMPARE(present.size(), 1);
        const QString ca = folder + QLatin1Char('/') + present.first();
        QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/fifo.pem")).constData(), 0644), 0);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), folder + QStringLiteral("/zero.pem")));
        QVERIFY(QFile::link(ca, folder + QStringLiteral("/linked.crt")));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/folder.pem")));
        QByteArray oversized = Sandbox::readFile(ca);
        oversized.append(QByteArray(int(Platform::kMaxTrustFileBytes), '\n'));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/large.pem"), oversized));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/text.crt"), "no certificate here"));

        for (int run = 0; run < 2; ++run) {
            QByteArray body;
            QString error;
            QVERIFY(finishesWithin(30000, [&] {
                UpdateCore::ManifestDownloader downloader;
                body = downloader.download(server.url(QStringLiteral("/m.json")), {}, QString(), nullptr, &error);
            }));
            QCOMPARE(body, manifest);
        }
        const auto skipped = [&folder](const QString& name, const QString& reason) {
            return QStringLiteral("trust store entry skipped | path=%1 | reason=%2")
                .arg(QDir::toNativeSeparators(folder + QLatin1Char('/') + name), reason);
        };
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("trust store entry skipped")),
            QStringList({ skipped(QStringLiteral("fifo.pem"), QStringLiteral("not a regular file")),
                skipped(QStringLiteral("folder.pem"), QStringLiteral("not a regular file")),
                skipped(QStringLiteral("large.pem"), QStringLiteral("larger than 1048576 bytes")),
                skipped(QStringLiteral("linked.crt"), QStringLiteral("a link, which is never followed")),
                skipped(QStringLiteral("text.crt"), QStringLiteral("holds no certificate")),
                skipped(QStringLiteral("zero.pem"), QStringLiteral("a link, which is never followed")) }));
    }
};

QTEST_GUILESS_MAIN(TestBoundedTransfer)
#include "tst_boundedtransfer.moc"

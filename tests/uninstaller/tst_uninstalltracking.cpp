/*
 * Checks how the uninstaller reports its events: reading registry strings, building the request
 * path, parsing the endpoint and making the HTTPS call. Tests that touch the registry or the
 * environment build a Sandbox first, and the helpers then store the two values the tested code
 * reads back. MachineGuid shows up in the path only as a SHA-256, and TrackingEndpoint points the
 * call at a server on this machine. The call tests use an HttpsTestServer, or a bare TCP listener
 * that stays silent.
 */
#include "httpstestserver.h"
#include "sandbox.h"

#include "pathprimitives.h"
#include "uninstalltracking.h"

#include <platform/registry.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <QThread>

using namespace Uninstaller;
using Platform::RegistryHive;
using Platform::RegistryKey;
using Platform::RegistryType;

namespace {

const wchar_t* const kCryptography = L"SOFTWARE\\Microsoft\\Cryptography";

// Creates the key if needed and replaces any earlier value, whatever its type. A QCOMPARE that
// fails in here returns from this helper only: the test is marked as failed, but its body runs on.
void setMachineGuid(const std::wstring& value, RegistryType type = RegistryType::String)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, kCryptography, &key), 0u);
    QCOMPARE(key.setString(L"MachineGuid", value, type), 0u);
}

void setTrackingPolicy(const QString& endpoint)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key), 0u);
    QCOMPARE(key.setString(L"TrackingEndpoint", endpoint.toStdWString()), 0u);
}

// Hashes the bytes as they are given. The caller has to pass the GUID already trimmed and in lower
// case, because that is the form the tested code hashes.
QString hashedId(const QByteArray& guid)
{
    return QString::fromLatin1(QCryptographicHash::hash(guid, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestUninstallTracking : public QObject {
    Q_OBJECT

private slots:
    void registryStrings()
    {
        Sandbox sandbox;
        RegistryKey key;
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"SOFTWARE\\Test", &key), 0u);
        QCOMPARE(key.setString(L"Expand", L"%SystemRoot%\\x", RegistryType::ExpandString), 0u);
        QCOMPARE(key.setString(L"Unknown", L"%NoSuchVariable%\\x", RegistryType::ExpandString), 0u);
        QCOMPARE(key.setString(L"Plain", L"%SystemRoot%"), 0u);
        QCOMPARE(key.setDword(L"Number", 7), 0u);
        // Stored without its terminator.
        QCOMPARE(key.setValue(L"Bare", RegistryType::String, { 'a', 0, 'b', 0 }), 0u);
        QCOMPARE(key.setValue(L"Empty", RegistryType::String, {}), 0u);

        // The key was created as "SOFTWARE\\Test" and is read in lower case, since registry key
        // names ignore case.
        const auto read = [](const wchar_t* name) {
            return QString::fromStdWString(ReadRegistryString(RegistryHive::CurrentUser, L"software\\test", name));
        };
        QCOMPARE(read(L"Expand"), qEnvironmentVariable("SystemRoot") + QStringLiteral("\\x"));
        // A variable that does not exist stays in the text with its percent signs; the rest of the
        // value is not lost.
        QCOMPARE(read(L"Unknown"), QStringLiteral("%NoSuchVariable%\\x"));
        // Only the expandable type is expanded. The same %SystemRoot% stored as a plain string
        // comes back untouched.
        QCOMPARE(read(L"Plain"), QStringLiteral("%SystemRoot%"));
        // A number, an empty value and a missing value all read as an empty string, so a caller
        // cannot tell them apart.
        QCOMPARE(read(L"Number"), QString());
        // The four stored bytes are two UTF-16 units with no null after them, so the end of the
        // string has to come from the stored size.
        QCOMPARE(read(L"Bare"), QStringLiteral("ab"));
        QCOMPARE(read(L"Empty"), QString());
        QCOMPARE(read(L"Missing"), QString());
        // The value exists under CurrentUser only; the hive asked for must be respected, with no
        // look into the other one.
        QVERIFY(ReadRegistryString(RegistryHive::LocalMachine, L"SOFTWARE\\Test", L"Plain").empty());

        // An expansion too long for the system's buffer is returned unexpanded.
        qputenv("SystemRoot", QByteArray(300, 'r'));
        QCOMPARE(read(L"Expand"), QStringLiteral("%SystemRoot%\\x"));
    }

    // An empty event becomes "unknown-event". The version is trimmed, and a blank one or "unknown"
    // in any case gives "unknown". The error is added only when the result is exactly "failed" and
    // the error is not blank.
    void requestPath_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected"); // %1 = machine id
        QTest::newRow("start") << "uninstall-start"
                               << "started"
                               << "1.2.3"
                               << ""
                               << "/track/uninstall-start?project=qovex&mid=%1&version=1.2.3"
                                  "&installer_version=unknown&result=started";
        QTest::newRow("empty event, blank version") << ""
                                                    << "started"
                                                    << "   "
                                                    << ""
                                                    << "/track/unknown-event?project=qovex&mid=%1&version=unknown"
                                                       "&installer_version=unknown&result=started";
        // The result here is "success", so the error text is left out although one is passed.
        QTest::newRow("Unknown version, trailing blank") << "e"
                                                         << "success"
                                                         << " UnKnown "
                                                         << "lock_failed"
                                                         << "/track/e?project=qovex&mid=%1&version=unknown"
                                                            "&installer_version=unknown&result=success";
        QTest::newRow("version trimmed") << "e"
                                         << "started"
                                         << "2.0 "
                                         << ""
                                         << "/track/e?project=qovex&mid=%1&version=2.0"
                                            "&installer_version=unknown&result=started";
        QTest::newRow("failed with error") << "uninstall-failed"
                                           << "failed"
                                           << "1.0"
                                           << "lock_failed"
                                           << "/track/uninstall-failed?project=qovex&mid=%1&version=1.0"
                                              "&installer_version=unknown&result=failed&error=lock_failed";
        QTest::newRow("blank error omitted") << "uninstall-failed"
                                             << "failed"
                                             << "1.0"
                                             << "  "
                                             << "/track/uninstall-failed?project=qovex&mid=%1&version=1.0"
                                                "&installer_version=unknown&result=failed";
        // The result is compared with its case: "Failed" is sent as it stands but does not bring
        // the error along.
        QTest::newRow("Failed in other case") << "x"
                                              << "Failed"
                                              << "1.0"
                                              << "lock_failed"
                                              << "/track/x?project=qovex&mid=%1&version=1.0"
                                                 "&installer_version=unknown&result=Failed";
        // The slash in the event becomes %2F, which keeps the event a single path segment. The
        // error keeps its leading blank, sent as %20, unlike the version, which is trimmed.
        QTest::newRow("error sent untrimmed, encoded") << "a b/c"
                                                       << "failed"
                                                       << "1.0"
                                                       << " x y~é"
                                                       << "/track/a%20b%2Fc?project=qovex&mid=%1&version=1.0"
                                                          "&installer_version=unknown&result=failed"
                                                          "&error=%20x%20y~%C3%A9";
    }

    void requestPath()
    {
        QFETCH(QString, event);
        QFETCH(QString, result);
        QFETCH(QString, version);
        QFETCH(QString, error);
        QFETCH(QString, expected);
        Sandbox sandbox;
        // The blanks, the tab and the capitals must all be gone before hashing, or the id would
        // differ from the one computed below.
        setMachineGuid(L"  ABCDEF01-2345-6789-ABCD-EF0123456789 \t");
        const QString mid = hashedId("abcdef01-2345-6789-abcd-ef0123456789");
        // arg() fills only the lowest numbered marker, here %1. It would read the escapes %20 and
        // %2F as markers 20 and 2, so a second arg() call on this text would damage them.
        QCOMPARE(QString::fromStdWString(BuildTrackingRequestPath(
                     event.toStdWString(), result.toStdWString(), version.toStdWString(), error.toStdWString())),
            expected.arg(mid));
    }

    void machineIdUnknown()
    {
        Sandbox sandbox;
        // Cuts out what stands between "&mid=" and the next "&", so the checks do not depend on
        // the rest of the path.
        const auto mid = [] {
            const QString path = QString::fromStdWString(BuildTrackingRequestPath(L"e", L"started", L"1", L""));
            return path.section(QStringLiteral("&mid="), 1).section(QLatin1Char('&'), 0, 0);
        };
        // No value exists yet. This, a blank string and a number must each give "unknown", not the
        // hash of an empty text.
        QCOMPARE(mid(), QStringLiteral("unknown"));
        setMachineGuid(L"   ");
        QCOMPARE(mid(), QStringLiteral("unknown"));
        RegistryKey key;
        QCOMPARE(RegistryKey::open(RegistryHive::LocalMachine, kCryptography, &key), 0u);
        QCOMPARE(key.setDword(L"MachineGuid", 1), 0u);
        QCOMPARE(mid(), QStringLiteral("unknown"));
        // Replaces the number with an expandable string, which is accepted like a plain one.
        setMachineGuid(L"guid", RegistryType::ExpandString);
        QCOMPARE(mid(), hashedId("guid"));
    }

    void requestAsTheServerReceivesIt()
    {
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // The server answers with an error status. The call has to cope with that, and the test
        // looks only at what was sent.
        server.setRoute("/track/uninstall-failed", HttpsTestServer::Response::withStatus(500));
        setTrackingPolicy(server.hostAndPort());
        setMachineGuid(L"guid-1");

        TrackUninstallEvent(L"uninstall-failed", L"failed", L"3.1.4 ", L"lock_failed");
        QVERIFY(server.waitForRequests(1));
        const HttpsTestServer::Request request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target,
            "/track/uninstall-failed?project=qovex&mid=" + hashedId("guid-1").toLatin1()
                + "&version=3.1.4&installer_version=unknown&result=failed&error=lock_failed");
        QCOMPARE(request.header("User-Agent"), QByteArray("ZentrovaLifecycleTracking/1.0"));
        // The Host header has to carry the port too, as the test server does not listen on the
        // default one.
        QCOMPARE(request.header("Host"), server.hostAndPort().toLatin1());
    }

    // An endpoint that takes the connection and then says nothing, before or after the TLS handshake:
    // the call gives up within its time-outs (1 s a phase) instead of holding up the uninstall.
    void endpointThatNeverAnswers_data()
    {
        QTest::addColumn<bool>("handshake"); // the handshake completes and the request goes unanswered
        QTest::newRow("silent connection") << false;
        QTest::newRow("request never answered") << true;
    }

    void endpointThatNeverAnswers()
    {
        QFETCH(bool, handshake);
        Sandbox sandbox;
        QTcpServer silent; // the kernel accepts through the backlog; nothing ever reads or writes
        HttpsTestServer server;
        if (handshake) {
            QVERIFY2(server.listen(), qPrintable(server.errorString()));
            HttpsTestServer::Response never = HttpsTestServer::Response::ok("late");
            // A negative delay holds the answer back for good, so only the client's own time-out
            // can end the call.
            never.answerDelayMs = -1;
            server.setPrefixRoute("/track/", never);
            setTrackingPolicy(server.hostAndPort());
        } else {
            // listen() picks a free port, so serverPort() is only meaningful after it.
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            setTrackingPolicy(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
        }

        QElapsedTimer timer;
        timer.start();
        // The call runs in its own thread so that a hang fails the test after 20 seconds instead
        // of blocking it. When the wait fails, the early return skips the delete, and a QThread
        // must not be destroyed while it runs.
        QThread* call
            = QThread::create([] { TrackUninstallEvent(L"uninstall-start", L"started", L"1.0", std::wstring()); });
        call->start();
        QVERIFY2(call->wait(20000), "the tracking call is still waiting"); // only "does not hang"
        const qint64 elapsed = timer.elapsed();
        delete call;
        // It waited on the endpoint (no early refusal), and not much longer than its time-outs.
        QVERIFY2(elapsed >= 900 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        if (handshake) {
            QCOMPARE(server.requestCount(), 1);
            // The server may notice the closed connection a little later, so this check is
            // repeated for a while instead of made once.
            QTRY_COMPARE(server.abandonedConnections(), 1); // the client gave up and closed
        } else {
            // The connection must already be waiting in the backlog, so no time is allowed for it;
            // it proves that the call really reached the endpoint.
            QVERIFY(silent.waitForNewConnection(0));
        }
    }

    void untrustedServerGetsNoRequest()
    {
        Sandbox sandbox;
        HttpsTestServer server(HttpsTestServer::Certificate::Untrusted);
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        setTrackingPolicy(server.hostAndPort());
        TrackUninstallEvent(L"uninstall-start", L"started", L"1", L"");
        // The certificate is refused during the handshake, before the client has sent any path or
        // machine id.
        QCOMPARE(server.requestCount(), 0);
    }

    void percentEncoding()
    {
        // Letters, digits and - . _ ~ pass through. Every other byte becomes a percent sign and
        // two upper-case hex digits, even \xff, which is not valid UTF-8.
        QCOMPARE(PercentEncodeUtf8("AZaz09-._~"), std::string("AZaz09-._~"));
        QCOMPARE(PercentEncodeUtf8(" /?&=%+\x7f\xff"), std::string("%20%2F%3F%26%3D%25%2B%7F%FF"));
    }

    // Port 443 is the default, blanks around the text are dropped and the brackets of an IPv6
    // address are removed. Ports run from 1 to 65535, so 65536 is the first one too large. Host
    // and port in the invalid rows are fillers that are not compared.
    void endpointSetting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("host only") << "track.example.com" << true << "track.example.com" << 443;
        QTest::newRow("host and port") << " 127.0.0.1:8443 " << true << "127.0.0.1" << 8443;
        QTest::newRow("ipv6") << "[::1]:9000" << true << "::1" << 9000;
        QTest::newRow("port zero") << "h:0" << false << "" << 0;
        QTest::newRow("port too large") << "h:65536" << false << "" << 0;
        QTest::newRow("empty port") << "h:" << false << "" << 0;
        QTest::newRow("path smuggled") << "h/evil" << false << "" << 0;
        QTest::newRow("credentials") << "user@h" << false << "" << 0;
        QTest::newRow("empty") << "" << false << "" << 0;
    }

    void endpointSetting()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, host);
        QFETCH(int, port);
        TrackingEndpoint endpoint;
        QCOMPARE(ParseTrackingEndpoint(text.toStdWString(), &endpoint), valid);
        if (valid) {
            QCOMPARE(QString::fromStdWString(endpoint.host), host);
            QCOMPARE(int(endpoint.port), port);
        }
    }
};

QTEST_GUILESS_MAIN(TestUninstallTracking)
#include "tst_uninstalltracking.moc"

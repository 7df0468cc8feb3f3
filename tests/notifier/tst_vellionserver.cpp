/*
 * Tests the notifier's pipe listener inside the test process: which clients it accepts, which
 * messages become tray balloons, which clients it drops, and when it publishes its readiness. The
 * peer rule and the name helpers are called directly; the other tests start copies of a helper
 * program that connect to one shared server over its pipe. Results are read back from the tray
 * records and the log, which both grow over the run, so tests remember a starting point or match
 * process ids. A sentinel message marks when earlier messages have been handled. The readiness
 * test comes last because it changes the installation state the server sees.
 */
#include "componentreadiness.h"
#include "helperprogram.h"
#include "installregistry.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogger.h"
#include "vellionserver.h"

#include <platform/platform.h>
#include <platform/tray.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>
#include <sys/stat.h>

namespace Tray = Platform::Tray;
using UpdateCore::InstallScope;

namespace {

// One session number ties the run together: it goes into the environment, the pipe name, the tray
// records that are read back and the published readiness record.
constexpr uint32_t kSession = 7;
// Used both as a plain value in the peer table and as the real user a helper switches to in
// rejectedClients, so it has to differ from the session's user.
constexpr uint32_t kNobody = 65534;
// An invented process id for the peer table. No such process needs to exist; what matters is
// whether it equals the row's servicePid.
constexpr uint32_t kClientPid = 4242;

// Reads the whole log afresh at each call. Lines from earlier tests are still in it, so callers
// match on a client's process id or compare counts taken before and after.
QString logText()
{
    return QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
}

} // namespace

// One listener serves the whole test, as in the program: it is never stopped.
class VellionServerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls a slot's _data partner first and then runs the slot once for each row it
    // added.
    void peerRule_data();
    void peerRule();
    void names();
    void messages_data();
    void messages();
    void rejectedClients();
    void droppedClients();
    // Qt Test runs slots in declaration order. This one leaves an installation recorded and
    // readiness published, and nothing undoes that, so a test placed after it would start from a
    // different state.
    void readinessRetriedUntilRefreshFindsTheInstallation();

private:
    // Runs the helper copy at path with a pipe command; returns its process id.
    qint64 runClient(const QString& path, const QStringList& arguments);
    // Sends a message with a unique title and waits for its balloon: every earlier message
    // has been handled by then. Returns the balloons shown before it since `from`.
    std::vector<Tray::TrayRecord> balloonsBeforeSentinel(size_t from);
    // Goes through the real service path, so the listener accepts the client and judges the
    // message alone.
    void sendFromService(const QString& message);

    std::unique_ptr<Sandbox> m_sandbox;
    // Both the path the server expects and the program that every accepted client runs from.
    QString m_servicePath;
    // Same file name as the service but in another folder, so a check on the name alone would let
    // it through.
    QString m_otherPath;
    QString m_otherCasePath; // another program beside the service, its name in other letters
    VellionServer* m_server = nullptr;
    // Numbers the sentinel titles across the whole run, so a new sentinel is never mistaken for an
    // older one still in the tray records.
    int m_sentinels = 0;
};

void VellionServerTest::initTestCase()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    // Set before the platform is initialized and before any helper starts, because QProcess
    // children inherit this environment and must land in the same session.
    qputenv("ZENTROVA_PLATFORM_SESSION", QByteArray::number(kSession));
    Platform::initializeProcess();
    // The pipe folder must be reachable for a client running as another user.
    QCOMPARE(::chmod(QFile::encodeName(m_sandbox->root()).constData(), 0711), 0);

    m_servicePath = m_sandbox->path(QStringLiteral("updater/Kestrad.exe"));
    m_otherPath = m_sandbox->path(QStringLiteral("elsewhere/Kestrad.exe"));
    m_otherCasePath = m_sandbox->path(QStringLiteral("updater/KESTRAD.EXE"));
    QVERIFY(HelperProgram::copyTo(m_servicePath));
    QVERIFY(HelperProgram::copyTo(m_otherPath));
    QVERIFY(HelperProgram::copyTo(m_otherCasePath));

    // The server is configured completely before the listener starts, since clients are judged in
    // the background from then on.
    m_server = new VellionServer();
    m_server->pipeName = notifierPipeNameForSession(kSession);
    m_server->expectedServicePath = m_servicePath;
    // A short limit keeps the silent client in droppedClients quick: it holds the pipe for 1500
    // ms, well past 400. The same number appears in the log line expected there.
    m_server->clientReadTimeoutHook = [] { return 400; };
    m_server->startBackgroundListener();
}

void VellionServerTest::cleanupTestCase()
{
    qunsetenv("ZENTROVA_PLATFORM_SESSION");
}

void VellionServerTest::peerRule_data()
{
    QTest::addColumn<uint>("clientUser");
    QTest::addColumn<uint>("sessionUser");
    QTest::addColumn<QString>("clientPath");
    // Compared with kClientPid, the client's id in every row: 4242 means the client is the service
    // process, 4243 that another process is, and 0 that none runs.
    QTest::addColumn<uint>("servicePid"); // the running machine-wide service's process, 0 for none
    QTest::addColumn<QString>("refusal"); // empty: accepted

    const QString service = QStringLiteral("C:/Zentrova/Updater/Kestrad.exe");
    const QString own = QStringLiteral("C:/Zentrova/Updater/Vellion.exe");
    const QString otherUser = QStringLiteral("another user's process");
    const QString notOurs = QStringLiteral("not the service or notifier executable");
    const QString unreadable = QStringLiteral("image unreadable");
    const QString notTheService = QStringLiteral("image unreadable and not the running machine-wide service process");
    QTest::newRow("service as the session user") << 1000u << 1000u << service << 0u << QString();
    QTest::newRow("service as the service account") << 0u << 1000u << service << 0u << QString();
    QTest::newRow("service as another user") << 1001u << 1000u << service << 0u << otherUser;
    QTest::newRow("second notifier as the session user") << 1000u << 1000u << own << 0u << QString();
    QTest::newRow("second notifier as another user") << 1001u << 1000u << own << 0u << otherUser;
    // Without the image's identity only the exact path counts: the host tells letter cases apart.
    QTest::newRow("service in another letter case")
        << 1000u << 1000u << QStringLiteral("C:/Zentrova/Updater/KESTRAD.EXE") << 0u << notOurs;
    // Backslashes and slashes count as the same path, while a change of letter case in the row
    // above does not.
    QTest::newRow("service with other separators")
        << 1000u << 1000u << QStringLiteral("C:\\Zentrova\\Updater\\Kestrad.exe") << 0u << QString();
    QTest::newRow("copy in another folder") << 1000u << 1000u << QStringLiteral("C:/Temp/Kestrad.exe") << 0u << notOurs;
    // A matching service process id does not rescue a readable image at the wrong path: the id
    // counts only when the path could not be read.
    QTest::newRow("copy in another folder as the service account")
        << 0u << 1000u << QStringLiteral("C:/Temp/Kestrad.exe") << kClientPid << notOurs;
    QTest::newRow("unidentified image") << 1000u << 1000u << QString() << 0u << unreadable;
    // The largest 32-bit value stands for a client whose user could not be determined. It equals
    // neither the session user nor the service account, so the client is refused even with the
    // right path.
    QTest::newRow("unidentified user") << uint(UINT32_MAX) << 1000u << service << 0u << otherUser;
    // Here the session user is itself user 0, so the client passes as the session user and not
    // through the service account exception.
    QTest::newRow("root session") << 0u << 0u << own << 0u << QString();
    QTest::newRow("nobody in a root session") << kNobody << 0u << service << 0u << otherUser;
    // An ordinary user cannot read root's images: root's process is the service when the service
    // manager's record names it, and only then.
    QTest::newRow("machine service, unreadable, named by the service record")
        << 0u << 1000u << QString() << kClientPid << QString();
    // The record names 4243 while the client is 4242, so being user 0 is not enough.
    QTest::newRow("root process, unreadable, another process runs the service")
        << 0u << 1000u << QString() << kClientPid + 1 << notTheService;
    QTest::newRow("root process, unreadable, no service running") << 0u << 1000u << QString() << 0u << notTheService;
    // The process id matches, but the exception is for user 0. A session user's process with an
    // unreadable image stays refused, and with the shorter reason.
    QTest::newRow("session user's unreadable process at the service's id")
        << 1000u << 1000u << QString() << kClientPid << unreadable;
}

void VellionServerTest::peerRule()
{
    QFETCH(uint, clientUser);
    QFETCH(uint, sessionUser);
    QFETCH(QString, clientPath);
    QFETCH(uint, servicePid);
    QFETCH(QString, refusal);
    // The second member, the image's identity, is left empty, so the rule has to decide by path.
    const UpdateCore::ProcessImage client { clientPath, {} };
    QCOMPARE(notifierClientRefusal(kClientPid, clientUser, client, sessionUser,
                 QStringLiteral("C:/Zentrova/Updater/Kestrad.exe"), QStringLiteral("C:/Zentrova/Updater/Vellion.exe"),
                 servicePid),
        refusal);
    // Nothing is accepted by an empty expectation but the machine-wide service's own process.
    QCOMPARE(
        notifierClientRefusal(kClientPid, clientUser, client, sessionUser, QString(), QString(), servicePid).isEmpty(),
        refusal.isEmpty() && clientPath.isEmpty());
}

void VellionServerTest::names()
{
    QCOMPARE(notifierPipeNameForSession(2), QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.2"));
    // Surrounding spaces and letter case are ignored, but the hyphen is required, as the next
    // check shows.
    QVERIFY(isRefreshReadinessMessageType(QStringLiteral("  REFRESH-Readiness ")));
    QVERIFY(!isRefreshReadinessMessageType(QStringLiteral("refresh readiness")));
    QVERIFY(!isRefreshReadinessMessageType(QString()));
}

// Blocks until the helper has exited, for up to 60 seconds, so its part of the exchange is over on
// return. Returns 0 if it could not be started, an id that the log checks will not find.
qint64 VellionServerTest::runClient(const QString& path, const QStringList& arguments)
{
    QProcess process;
    process.start(path, arguments);
    if (!process.waitForStarted(60000))
        return 0;
    // Taken while the helper runs, because QProcess reports 0 once the process has finished.
    const qint64 pid = process.processId();
    process.waitForFinished(60000);
    return pid;
}

void VellionServerTest::sendFromService(const QString& message)
{
    runClient(m_servicePath, { QStringLiteral("pipe-send"), m_server->pipeName, message, QStringLiteral("5000") });
}

std::vector<Tray::TrayRecord> VellionServerTest::balloonsBeforeSentinel(size_t from)
{
    const QString sentinel = QStringLiteral("sentinel %1").arg(++m_sentinels);
    sendFromService(QStringLiteral(R"({"type":"info","title":"%1"})").arg(sentinel));
    std::vector<Tray::TrayRecord> balloons;
    // Polls the tray records, since the listener handles messages in the background and the
    // helper's exit does not prove that the balloon is there yet.
    const bool arrived = QTest::qWaitFor(
        [&] {
            // Each poll starts again at `from`, so balloons collected by the previous poll must go
            // or they would be counted twice.
            balloons.clear();
            const std::vector<Tray::TrayRecord> records = Tray::readTrayRecords(kSession);
            for (size_t i = from; i < records.size(); ++i) {
                // A balloon shows up as a "modify" record; other operations on the icon are not
                // balloons and must not affect the count.
                if (records[i].operation != L"modify")
                    continue;
                // Stops before adding the sentinel itself, so the result holds only what came
                // before it.
                if (QString::fromStdWString(records[i].title) == sentinel)
                    return true;
                balloons.push_back(records[i]);
            }
            return false;
        },
        10000);
    if (!arrived)
        balloons.push_back(Tray::TrayRecord()); // fails every caller's count
    return balloons;
}

void VellionServerTest::messages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("flags");

    // Title and text are trimmed. A boolean true in suppress_popup adds the bit 0x10 to the flags:
    // 0x91 here against 0x81 in the other shown rows.
    QTest::newRow("silent info")
        << R"({"message":" Version 2 is installed ","session_id":7,"suppress_popup":true,"title":" Update ","type":"info"})"
        << true << "Update"
        << "Version 2 is installed" << 0x91u;
    QTest::newRow("text without type") << R"({"message":"Restart soon"})" << true << "Zentrova update"
                                       << "Restart soon" << 0x81u;
    // The string "true" does not count as the boolean, so the flags stay 0x81. A type other than
    // info is still shown, and the missing title becomes the default one.
    QTest::newRow("silence as a string") << R"({"message":"m","suppress_popup":"true","type":"error"})" << true
                                         << "Zentrova update"
                                         << "m" << 0x81u;
    // Far below the 65536-byte limit, so the message is accepted, but its 9970 letters are cut to
    // the first 255 in the balloon.
    QTest::newRow("10000 bytes")
        << QStringLiteral(R"({"message":"%1","type":"info"})").arg(QString(9970, QLatin1Char('z'))) << true
        << "Zentrova update" << QString(255, QLatin1Char('z')) << 0x81u;
    // A title of spaces is empty after trimming. With no text either there is nothing to show, so
    // the default title is not used.
    QTest::newRow("info without title and text") << R"({"type":"info","title":"  "})" << false << ""
                                                 << "" << 0u;
    // The type decides before the content: a refresh request shows no balloon even with a title
    // and a message.
    QTest::newRow("refresh with a title") << R"({"title":"t","message":"m","type":"refresh-readiness"})" << false << ""
                                          << "" << 0u;
    // Valid JSON, but an array at the top level, so no fields can be read from it.
    QTest::newRow("not an object") << R"(["title","m"])" << false << ""
                                   << "" << 0u;
    QTest::newRow("not JSON") << "title=m" << false << ""
                              << "" << 0u;
}

void VellionServerTest::messages()
{
    QFETCH(QString, message);
    QFETCH(bool, shown);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(uint, flags);

    // Taken before sending, so balloons from earlier rows are left out of this row's count.
    const size_t before = Tray::readTrayRecords(kSession).size();
    sendFromService(message);
    const std::vector<Tray::TrayRecord> balloons = balloonsBeforeSentinel(before);
    QCOMPARE(balloons.size(), size_t(shown ? 1 : 0));
    if (shown) {
        QCOMPARE(QString::fromStdWString(balloons[0].title), title);
        QCOMPARE(QString::fromStdWString(balloons[0].text), text);
        QCOMPARE(balloons[0].flags, flags);
    }
}

void VellionServerTest::rejectedClients()
{
    const size_t before = Tray::readTrayRecords(kSession).size();
    const QString message = QStringLiteral(R"({"title":"forged","type":"info"})");
    // All three clients send the same well-formed message, so a missing balloon can be blamed on
    // the client's identity alone. The prefix goes before the pipe command, as in "as-user 65534
    // pipe-send".
    const auto send = [&](const QString& program, const QStringList& prefix = {}) {
        // Rejection lines are limited to one a second: a second apart, each is written.
        QTest::qWait(1100);
        return runClient(program,
            prefix + QStringList { QStringLiteral("pipe-send"), m_server->pipeName, message, QStringLiteral("2000") });
    };
    // Another program beside the service whose name differs only in letter case.
    const qint64 otherCase = send(m_otherCasePath);
    const qint64 other = send(m_otherPath);
    // The genuine executable, but run by another user.
    const qint64 nobody = send(m_servicePath, { QStringLiteral("as-user"), QString::number(kNobody) });
    // The sentinel comes from the accepted service path, so this also shows that the server still
    // serves clients after three refusals.
    QVERIFY(balloonsBeforeSentinel(before).empty());

    const QString log = logText();
    // The expected line ends right after the reason: a wrong program run by the session's own user
    // is logged without a uid, unlike the other user's process below.
    for (const auto& [pid, path] : { std::pair(otherCase, m_otherCasePath), std::pair(other, m_otherPath) }) {
        QVERIFY2(log.contains(QStringLiteral("notifier rejected client process %1 (%2) | reason=not the service or "
                                             "notifier executable\r\n")
                                  .arg(pid)
                                  .arg(path)),
            qPrintable(log));
    }
    QVERIFY2(
        log.contains(QStringLiteral("notifier rejected client process %1 (%2) | uid=%3 | reason=another user's process")
                         .arg(nobody)
                         .arg(m_servicePath)
                         .arg(kNobody)),
        qPrintable(log));
}

void VellionServerTest::droppedClients()
{
    const size_t before = Tray::readTrayRecords(kSession).size();
    // 64 * 1024 + 1 is 65537 bytes, one more than the limit named in the expected log line.
    const qint64 large = runClient(m_servicePath,
        { QStringLiteral("pipe-send"), m_server->pipeName, QStringLiteral("x"), QStringLiteral("5000"),
            QStringLiteral("--bytes"), QString::number(64 * 1024 + 1) });
    // Connects and sends nothing for longer than the server waits.
    const qint64 silent
        = runClient(m_servicePath, { QStringLiteral("pipe-hold"), m_server->pipeName, QStringLiteral("1500") });
    // Connects and goes away at once.
    runClient(m_servicePath, { QStringLiteral("pipe-hold"), m_server->pipeName, QStringLiteral("0") });
    // Covers the client that left at once too: it has no log line to check, but the listener must
    // outlive it to show the sentinel.
    QVERIFY(balloonsBeforeSentinel(before).empty());

    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("notifier dropped client process %1 (%2): message larger than 65536 bytes")
                              .arg(large)
                              .arg(m_servicePath)),
        qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("notifier dropped client process %1 (%2): message not complete within 400 ms")
                              .arg(silent)
                              .arg(m_servicePath)),
        qPrintable(log));
}

void VellionServerTest::readinessRetriedUntilRefreshFindsTheInstallation()
{
    // Counted rather than just searched for, because the server repeats this line with each failed
    // try.
    const QString skipped = QStringLiteral("notifier readiness publish skipped: installation state not found");
    // Each instance tries before it waits for its client, so the next try may or may not be
    // logged when a balloon appears; two clients later it surely is.
    balloonsBeforeSentinel(Tray::readTrayRecords(kSession).size());
    const qsizetype skippedBefore = logText().count(skipped);
    // No installation has been recorded up to this point, so at least one try must have failed by
    // now.
    QVERIFY(skippedBefore >= 1);
    balloonsBeforeSentinel(Tray::readTrayRecords(kSession).size());
    balloonsBeforeSentinel(Tray::readTrayRecords(kSession).size());
    QVERIFY(logText().count(skipped) > skippedBefore);

    UpdateCore::InstallationState installation;
    installation.found = true;
    installation.scope = InstallScope::LocalMachine;
    installation.installPath = m_sandbox->path(QStringLiteral("Zentrova"));
    installation.installedVersion = QStringLiteral("1.2.0");
    // The folder that holds the helper copies, so the refresh can find a service executable there.
    installation.updaterHome = m_sandbox->path(QStringLiteral("updater"));
    QDir().mkpath(installation.installPath);
    QString error;
    QVERIFY2(UpdateCore::InstallRegistry::writeInstallationState(installation, &error), qPrintable(error));

    const size_t before = Tray::readTrayRecords(kSession).size();
    // Padded and in capitals, to send the tolerant type match through the whole path. The sentinel
    // that follows ensures the request has been handled before the record is read.
    sendFromService(QStringLiteral(R"({"title":"t","type":"  REFRESH-READINESS "})"));
    QVERIFY(balloonsBeforeSentinel(before).empty());
    const QString runtimeRoot
        = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, QString()).runtimeRoot;
    UpdateCore::UpdaterComponentReadinessState record;
    QVERIFY2(
        UpdateCore::readUpdaterComponentReadiness(runtimeRoot, UpdateCore::UpdaterComponent::Notifier, &record, &error),
        qPrintable(error));
    // The listener runs inside this test, so the published process id is the test's own.
    QCOMPARE(record.pid, QCoreApplication::applicationPid());
    QCOMPARE(record.launchMode, QStringLiteral("notifier"));
    QCOMPARE(record.installedVersion, QStringLiteral("1.2.0"));
    QCOMPARE(record.updaterHome, installation.updaterHome);
    QCOMPARE(record.sessionId, qint64(kSession));
    QVERIFY(logText().contains(
        QStringLiteral("notifier readiness published | scope=local-machine | runtime_root=%1 | pid=%2 | session=%3")
            .arg(runtimeRoot)
            .arg(QCoreApplication::applicationPid())
            .arg(kSession)));
    // The refresh also took the recorded home's service executable, in its own letter case.
    QCOMPARE(m_server->expectedServicePath, m_servicePath);

    // Published once: later clients try no more.
    const qsizetype skippedNow = logText().count(skipped);
    balloonsBeforeSentinel(Tray::readTrayRecords(kSession).size());
    QCOMPARE(logText().count(skipped), skippedNow);
    // Counts over the whole log, so it also proves that no earlier test caused a publish.
    QCOMPARE(logText().count(QStringLiteral("notifier readiness published")), 1);
}

QTEST_GUILESS_MAIN(VellionServerTest)
#include "tst_vellionserver.moc"

#include "componentreadiness.h"
#include "finishedprogram.h"
#include "helperprogram.h"
#include "installregistry.h"
#include "notifierentry.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogger.h"
#include "updatelogmessages.h"
#include "vellionserver.h"

#include <platform/faults.h>
#include <platform/remotedesktop.h>
#include <platform/tray.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace Tray = Platform::Tray;
using UpdateCore::InstallScope;

namespace {

// How the log line of a client refused for its image ends.
QString refusedImageEnding(const QString& path)
{
    return QStringLiteral(" (%1) | reason=not the service or notifier executable\r\n").arg(path);
}

QString logText()
{
    return QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
}

bool copyProgram(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QFile::copy(QStringLiteral(ZENTROVA_VELLION_PROGRAM), path)
        && QFile::setPermissions(
            path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
}

int runToEnd(const QString& program, const QStringList& arguments, uint32_t session)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZENTROVA_PLATFORM_SESSION"), QString::number(session));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::vector<Tray::TrayRecord> balloons(uint32_t session)
{
    std::vector<Tray::TrayRecord> result;
    for (const Tray::TrayRecord& record : Tray::readTrayRecords(session)) {
        if (record.operation == L"modify")
            result.push_back(record);
    }
    return result;
}

const QString kPipe = QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.4");

// The real notifier of a machine-wide installation running in session 4, the genuine service
// executable (the helper) beside it.
struct RunningNotifier {
    Sandbox sandbox;
    QString home = sandbox.path(QStringLiteral("updater"));
    QString program = home + QStringLiteral("/Vellion.exe");
    QString service = home + QStringLiteral("/Kestrad.exe");
    QString runtimeRoot;
    QString recordPath;
    QProcess notifier;

    ~RunningNotifier()
    {
        notifier.kill();
        notifier.waitForFinished();
    }

    // Returns once the notifier has published its readiness, that is serves its pipe.
    bool start()
    {
        if (!copyProgram(program) || !HelperProgram::copyTo(service))
            return false;
        UpdateCore::InstallationState installation;
        installation.found = true;
        installation.scope = InstallScope::LocalMachine;
        installation.installPath = sandbox.path(QStringLiteral("Zentrova"));
        installation.installedVersion = QStringLiteral("1.0.0");
        installation.updaterHome = home;
        QDir().mkpath(installation.installPath);
        if (!UpdateCore::InstallRegistry::writeInstallationState(installation))
            return false;
        runtimeRoot = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, home).runtimeRoot;
        recordPath = UpdateCore::updaterReadinessFilePath(runtimeRoot, UpdateCore::UpdaterComponent::Notifier);
        return HelperProgram::start(&notifier, program, {}, false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=4") })
            && QTest::qWaitFor([&] { return QFile::exists(recordPath); }, 60000);
    }
};

QStringList balloonTitles(uint32_t session)
{
    QStringList titles;
    for (const Tray::TrayRecord& record : balloons(session))
        titles << QString::fromStdWString(record.title);
    return titles;
}

} // namespace

class VellionProgramTest : public QObject {
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void servesItsSession();
    void concurrentSendersAreShownOrFail();
    void stalledClientHoldsUpNobody();
    void stalledClientsInEverySlotLeaveWithinASecond();
    void foreignFloodLeavesTheLogBounded();
    void forgedSendersAddNoLine();
    void selfTest();
    void selfTestNeverTakesTheInstanceLock();
    void perUserInstallationLogsInItsUsersFolder();
    void unusableStateOrLockIsReported_data();
    void unusableStateOrLockIsReported();
};

void VellionProgramTest::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("selfTest");
    QTest::addColumn<bool>("suppressPopup");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");

    QTest::newRow("none") << QStringList() << false << false << QString() << QString();
    QTest::newRow("self-test silent") << QStringList { "--self-test", "--suppress-popup", "--title=  Word  " } << true
                                      << true << "Word" << QString();
    QTest::newRow("capitals are not options")
        << QStringList { "--SELF-TEST", "--Title=x" } << false << false << QString() << QString();
    QTest::newRow("last one wins") << QStringList { "--message=a", "other", "--message= b " } << false << false
                                   << QString() << "b";
}

void VellionProgramTest::options()
{
    QFETCH(QStringList, arguments);
    const NotifierOptions options = parseNotifierOptions(arguments);
    QTEST(options.selfTest, "selfTest");
    QTEST(options.suppressPopup, "suppressPopup");
    QTEST(options.title, "title");
    QTEST(options.message, "message");
}

void VellionProgramTest::servesItsSession()
{
    RunningNotifier running;
    QVERIFY(running.start());
    const QString& program = running.program;
    const QString& service = running.service;
    const QString& recordPath = running.recordPath;
    QProcess& notifier = running.notifier;
    const QString other = running.sandbox.path(QStringLiteral("elsewhere/Kestrad.exe"));
    QVERIFY(HelperProgram::copyTo(other));
    UpdateCore::UpdaterComponentReadinessState record;
    QVERIFY(UpdateCore::readUpdaterComponentReadiness(
        running.runtimeRoot, UpdateCore::UpdaterComponent::Notifier, &record));
    QCOMPARE(record.pid, notifier.processId());
    QCOMPARE(record.processPath, program);
    QCOMPARE(record.sessionId, qint64(4));
    QCOMPARE(record.componentVersion, QStringLiteral("1.0.0.0"));

    const QString& pipe = kPipe;
    auto send = [&](const QString& from, const QString& message) {
        return runToEnd(from, { QStringLiteral("pipe-send"), pipe, message, QStringLiteral("5000") }, 0);
    };
    // Refused, shown nothing, refreshed: the balloon that follows proves each was handled. The
    // refused sender is told: its message was closed unread, a failed send.
    QCOMPARE(send(other, QStringLiteral(R"({"title":"forged","message":"x","type":"info"})")), 4);
    QCOMPARE(send(service, QStringLiteral(R"({"type":"success"})")), 0);
    QVERIFY(QFile::remove(recordPath));
    QCOMPARE(send(service, QStringLiteral(R"({"type":"refresh-readiness"})")), 0);
    QCOMPARE(send(service,
                 QStringLiteral(
                     R"({"message":"Version 1.1 is ready","suppress_popup":true,"title":"Zentrova","type":"info"})")),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(balloons(4).size(), size_t(1), 60000);
    const Tray::TrayRecord balloon = balloons(4).front();
    QCOMPARE(balloon.processId, uint32_t(notifier.processId()));
    QCOMPARE(balloon.title, std::wstring(L"Zentrova"));
    QCOMPARE(balloon.text, std::wstring(L"Version 1.1 is ready"));
    QCOMPARE(balloon.flags, 0x91u);
    QVERIFY(QFile::exists(recordPath));
    QVERIFY(logText().contains(QStringLiteral("notifier rejected client process")));
    QVERIFY(logText().contains(refusedImageEnding(other)));

    // A second start only asks for a refresh; its title and message are not shown.
    QVERIFY(QFile::remove(recordPath));
    QCOMPARE(runToEnd(program, { QStringLiteral("--title=Second"), QStringLiteral("--message=start") }, 4), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath), 60000);
    QVERIFY(logText().contains(QStringLiteral("notifier instance already running; readiness refresh requested")));

    // In another session of the same user nobody serves the pipe: the wait runs out.
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(runToEnd(program, {}, 5), 0);
    QVERIFY(elapsed.elapsed() >= 1500);
    QVERIFY(logText().contains(QStringLiteral("notifier instance already running; readiness refresh request failed")));
    QCOMPARE(balloons(4).size(), size_t(1));
    QVERIFY(balloons(5).empty());

    // The lock of an ended instance is free again.
    notifier.kill();
    notifier.waitForFinished();
    QProcess next;
    QVERIFY(HelperProgram::start(&next, program, {}, false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=4") }));
    QTRY_COMPARE_WITH_TIMEOUT(
        logText().count(QStringLiteral("notifier started on pipe \\\\.\\pipe\\Zentrova.Vellion.4")), 2, 10000);
    next.kill();
    next.waitForFinished();
}

// Many senders at once: each is shown or told that its send failed; none is lost silently.
void VellionProgramTest::concurrentSendersAreShownOrFail()
{
    RunningNotifier running;
    QVERIFY(running.start());
    constexpr int kSenders = 200;
    QProcess senders;
    senders.start(running.service,
        { QStringLiteral("pipe-send-many"), kPipe, QString::number(kSenders), QStringLiteral("3000") });
    QVERIFY(senders.waitForFinished(60000));
    const QStringList lines = QString::fromUtf8(senders.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), kSenders);

    QStringList delivered;
    int failed = 0;
    for (const QString& line : lines) {
        const QStringList parts = line.split(QStringLiteral(" exit="));
        QCOMPARE(parts.size(), 2);
        if (parts[1] == QStringLiteral("0"))
            delivered << parts[0];
        else
            ++failed;
    }
    QCOMPARE(delivered.size() + failed, kSenders);
    const auto allShown = [&] {
        const QStringList shown = balloonTitles(4);
        return std::all_of(
            delivered.cbegin(), delivered.cend(), [&](const QString& title) { return shown.contains(title); });
    };
    QVERIFY2(QTest::qWaitFor(allShown, 60000), "a sender was told its message arrived, but it was not shown");
    qInfo("%lld shown, %d reported a failed send", qsizetype(delivered.size()), failed);
}

// A client that connects and sends nothing holds up nobody: the service's notice that follows
// at once is shown within the service's window.
void VellionProgramTest::stalledClientHoldsUpNobody()
{
    RunningNotifier running;
    QVERIFY(running.start());
    QProcess stalled;
    QVERIFY(HelperProgram::start(
        &stalled, running.service, { QStringLiteral("pipe-hold"), kPipe, QStringLiteral("5000") }, true));
    auto stop = qScopeGuard([&] {
        stalled.kill();
        stalled.waitForFinished();
    });

    QElapsedTimer elapsed;
    elapsed.start();
    QProcess sender;
    QVERIFY(HelperProgram::start(&sender, running.service,
        { QStringLiteral("notify-send"), QStringLiteral("info"), QStringLiteral("Zentrova"),
            QStringLiteral("The update has started."), QStringLiteral("3000") },
        false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=4") }));
    QVERIFY(sender.waitForFinished(60000));
    const QByteArray printed = sender.readAllStandardOutput();
    QVERIFY2(printed.contains("result=1\n"), printed.constData());
    // The sender's own 3 s window held (result=1); the bound, for a busy machine, only rules out a hang.
    QVERIFY2(elapsed.elapsed() < 10000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(Platform::readSessionMessages(4).empty()); // through the pipe, not the fallback box
    const auto shown = [] {
        const std::vector<Tray::TrayRecord> records = balloons(4);
        return std::any_of(records.cbegin(), records.cend(),
            [](const Tray::TrayRecord& record) { return record.text == L"The update has started."; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("message not complete within 1000 ms")), 60000);
}

// A client that sends nothing is dropped after a second: with every serving slot taken by one, the
// service's notice still arrives inside a window that a longer read deadline would outlast.
void VellionProgramTest::stalledClientsInEverySlotLeaveWithinASecond()
{
    RunningNotifier running;
    QVERIFY(running.start());
    std::vector<std::unique_ptr<QProcess>> stalled;
    auto stop = qScopeGuard([&] {
        for (const auto& process : stalled) {
            process->kill();
            process->waitForFinished();
        }
    });
    for (int i = 0; i < kNotifierServedClients; ++i) {
        stalled.push_back(std::make_unique<QProcess>());
        QVERIFY(HelperProgram::start(
            stalled.back().get(), running.service, { QStringLiteral("pipe-hold"), kPipe, QStringLiteral("60000") }, true));
    }
    // The pipe takes its clients in order, so this one waits for a slot that a stalled client frees.
    QProcess sender;
    QVERIFY(HelperProgram::start(&sender, running.service,
        { QStringLiteral("notify-send"), QStringLiteral("info"), QStringLiteral("Zentrova"),
            QStringLiteral("Every slot was taken."), QStringLiteral("3500") },
        false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=4") }));
    QVERIFY(sender.waitForFinished(60000));
    const QByteArray printed = sender.readAllStandardOutput();
    QVERIFY2(printed.contains("result=1\n"), printed.constData());
    QTRY_VERIFY_WITH_TIMEOUT(logText().count(QStringLiteral("message not complete within 1000 ms")) >= 1, 30000);
}

// Any local user can connect; what they cause in the session user's log stays bounded: a line
// per second, with the count of those left out, and every connection counted.
void VellionProgramTest::foreignFloodLeavesTheLogBounded()
{
    if (::geteuid() != 0)
        QSKIP("Connecting as another user needs root.");
    RunningNotifier running;
    // The pipe folder must be reachable for the other user.
    QCOMPARE(::chmod(QFile::encodeName(running.sandbox.root()).constData(), 0711), 0);
    QVERIFY(running.start());

    constexpr int kConnections = 10000;
    QElapsedTimer elapsed;
    elapsed.start();
    QProcess flood;
    flood.start(running.service,
        { QStringLiteral("as-user"), QStringLiteral("65534"), QStringLiteral("pipe-flood"), kPipe,
            QString::number(kConnections) });
    QVERIFY(flood.waitForFinished(120000));
    QCOMPARE(flood.readAllStandardOutput(), QByteArray("connections=10000\n"));

    static const QRegularExpression leftOut(QStringLiteral("(?:left_out=|reason=rejected client \\| count=)(\\d+)$"));
    QStringList lines;
    int counted = 0;
    const auto allCounted = [&] {
        lines = updateLogMessagesContaining(QStringLiteral("rejected client"));
        counted = 0;
        for (const QString& line : std::as_const(lines)) {
            const QRegularExpressionMatch match = leftOut.match(line);
            counted += line.startsWith(QStringLiteral("notifier rejected client process")) ? 1 : 0;
            counted += match.hasMatch() ? match.captured(1).toInt() : 0;
        }
        return counted == kConnections;
    };
    QVERIFY2(QTest::qWaitFor(allCounted, 30000), qPrintable(QString::number(counted)));
    const qint64 seconds = elapsed.elapsed() / 1000 + 1;
    QVERIFY2(
        lines.size() <= seconds + 1, qPrintable(QStringLiteral("%1 lines in %2 s").arg(lines.size()).arg(seconds)));
    QVERIFY(lines.first().contains(QStringLiteral(" | uid=65534")));
}

// What a sender's path holds cannot add a line to the log, and a program whose path differs
// from the service's only in letter case is another program: both are refused.
void VellionProgramTest::forgedSendersAddNoLine()
{
    RunningNotifier running;
    QVERIFY(running.start());
    const QString forged
        = running.sandbox.path(QStringLiteral("evil\n2026-01-01T00:00:00Z | update succeeded | x=/Kestrad.exe"));
    const QString otherCase = running.home + QStringLiteral("/KESTRAD.EXE");
    QVERIFY(HelperProgram::copyTo(forged));
    QVERIFY(HelperProgram::copyTo(otherCase));
    const QString message = QStringLiteral(R"({"title":"forged","message":"x","type":"info"})");
    const QStringList send { QStringLiteral("pipe-send"), kPipe, message, QStringLiteral("3000") };

    QCOMPARE(runToEnd(forged, send, 0), 4); // refused: a failed send
    QTest::qWait(1100); // rejection lines are limited to one a second
    QCOMPARE(runToEnd(otherCase, send, 0), 4);
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(refusedImageEnding(otherCase)), 60000);

    QString escaped = forged;
    escaped.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    QVERIFY(logText().contains(refusedImageEnding(escaped)));
    static const QRegularExpression line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\| "));
    for (const QString& text : logText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        QVERIFY2(
            line.match(text).hasMatch() && !text.startsWith(QStringLiteral("2026-01-01T00:00:00Z")), qPrintable(text));
    }
    QVERIFY(balloons(4).empty());
}

void VellionProgramTest::selfTest()
{
    Sandbox sandbox;
    const QString program = sandbox.path(QStringLiteral("updater/Vellion.exe"));
    QVERIFY(copyProgram(program));

    QCOMPARE(runToEnd(program, { QStringLiteral("--self-test") }, 6), 0);
    const std::vector<Tray::TrayRecord> shown = balloons(6);
    QCOMPARE(shown.size(), size_t(1));
    QCOMPARE(shown[0].title, std::wstring(L"Zentrova notification test"));
    QVERIFY(QString::fromStdWString(shown[0].text)
                .startsWith(QStringLiteral("If you can read this toast, Vellion is working. (")));
    QVERIFY(logText().contains(QStringLiteral(
        "notifier self-test delivered | installation_state=not-found | native_notification=delivered\r\n")));

    Platform::Faults::add("tray.add", 1460, false);
    const FinishedProgram refused
        = runProgramToEnd(program, { QStringLiteral("--self-test"), QStringLiteral("--title=Refused") },
            { QStringLiteral("ZENTROVA_PLATFORM_SESSION=6") });
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.saidOneLine("Vellion: notifier self-test failed | installation_state=not-found | "
                                 "native_notification=failed (the updater log is "),
        refused.standardError.constData());
    QCOMPARE(balloons(6).size(), size_t(1));
    QVERIFY(logText().contains(QStringLiteral("notifier self-test requested | title=Refused | suppress_popup=false")));
    QVERIFY(logText().contains(
        QStringLiteral("notifier self-test failed | installation_state=not-found | native_notification=failed\r\n")));

    // With an installation the self-test also writes and checks the notifier's shortcut.
    Platform::Faults::clear();
    UpdateCore::InstallationState installation;
    installation.found = true;
    installation.scope = InstallScope::LocalMachine;
    installation.installPath = sandbox.path(QStringLiteral("Zentrova"));
    installation.installedVersion = QStringLiteral("1.0.0");
    installation.updaterHome = sandbox.path(QStringLiteral("updater"));
    QDir().mkpath(installation.installPath);
    QString error;
    QVERIFY2(UpdateCore::InstallRegistry::writeInstallationState(installation, &error), qPrintable(error));
    QCOMPARE(
        runToEnd(program,
            { QStringLiteral("--self-test"), QStringLiteral("--suppress-popup"), QStringLiteral("--title=  Word  ") },
            6),
        0);
    QCOMPARE(balloons(6).size(), size_t(2));
    QCOMPARE(balloons(6).back().title, std::wstring(L"Word"));
    QCOMPARE(balloons(6).back().flags, 0x91u);
    QVERIFY(logText().contains(QStringLiteral("notifier self-test requested | title=Word | suppress_popup=true")));
    QVERIFY2(logText().contains(QStringLiteral(
                 "notifier self-test delivered | shortcut_verified=true | native_notification=delivered\r\n")),
        qPrintable(logText()));
}

// The self-test runs beside the user's notifier: were it to take the instance lock even for a moment,
// a notifier starting then would end as a second start and the session would have none until the
// next logon. A lock left by a killed notifier (a dead holder) shows it: taking it would replace it.
void VellionProgramTest::selfTestNeverTakesTheInstanceLock()
{
    Sandbox sandbox;
    const QString program = sandbox.path(QStringLiteral("updater/Vellion.exe"));
    QVERIFY(copyProgram(program));
    const QString ownName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QFileInfo(program).fileName());
    const QString lockFile = notifierLockFilePath();
    QCoreApplication::setApplicationName(ownName);
    const QString started = QStringLiteral("notifier started on pipe \\\\.\\pipe\\Zentrova.Vellion.6");

    QProcess first;
    QVERIFY(HelperProgram::start(&first, program, {}, false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=6") }));
    QTRY_COMPARE_WITH_TIMEOUT(logText().count(started), 1, 60000);
    first.kill();
    first.waitForFinished();
    const QByteArray leftLock = Sandbox::readFile(lockFile);
    QVERIFY2(!leftLock.isEmpty(), qPrintable(lockFile));

    const FinishedProgram selfTest = runProgramToEnd(
        program, { QStringLiteral("--self-test") }, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=6") });
    QCOMPARE(selfTest.exitCode, 0);
    QVERIFY2(selfTest.standardError.isEmpty(), selfTest.standardError.constData());
    QCOMPARE(Sandbox::readFile(lockFile), leftLock);

    // The next notifier is the first instance: it takes the lock its dead predecessor left.
    QProcess next;
    QVERIFY(HelperProgram::start(&next, program, {}, false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=6") }));
    QTRY_COMPARE_WITH_TIMEOUT(logText().count(started), 2, 60000);
    QVERIFY(!logText().contains(QStringLiteral("notifier instance already running")));
    next.kill();
    next.waitForFinished();
}

// Every mode of a per-user installation's notifier logs into its user's runtime folder and none
// makes the machine-wide one, which would read as a leftover once the installation is removed.
void VellionProgramTest::perUserInstallationLogsInItsUsersFolder()
{
    Sandbox sandbox;
    const QString home = sandbox.path(QStringLiteral("user/UpdaterBroker"));
    const QString program = home + QStringLiteral("/Vellion.exe");
    QVERIFY(copyProgram(program));
    UpdateCore::InstallationState installation;
    installation.found = true;
    installation.scope = InstallScope::CurrentUser;
    installation.installPath = sandbox.path(QStringLiteral("user/Zentrova"));
    installation.installedVersion = QStringLiteral("1.0.0");
    installation.updaterHome = home;
    QVERIFY(QDir().mkpath(installation.installPath));
    QVERIFY(UpdateCore::InstallRegistry::writeInstallationState(installation));
    const QString userLog = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::CurrentUser, home).logsDirectory
        + QStringLiteral("/updater.log");
    const QString machineRoot
        = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, QString()).runtimeRoot;

    QCOMPARE(runToEnd(program, { QStringLiteral("--self-test") }, 6), 0);
    QVERIFY2(
        Sandbox::readFile(userLog).contains("notifier self-test delivered"), Sandbox::readFile(userLog).constData());

    // A second start while the user's notifier holds the lock.
    const QString ownName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QFileInfo(program).fileName());
    QLockFile held(notifierLockFilePath());
    QCoreApplication::setApplicationName(ownName);
    QVERIFY(QDir().mkpath(QFileInfo(held.fileName()).absolutePath()));
    QVERIFY(held.tryLock(0));
    QCOMPARE(runToEnd(program, {}, 6), 0);
    QVERIFY(Sandbox::readFile(userLog).contains("notifier instance already running; readiness refresh request failed"));
    QVERIFY2(!QFileInfo::exists(machineRoot), qPrintable(machineRoot));
}

void VellionProgramTest::unusableStateOrLockIsReported_data()
{
    QTest::addColumn<bool>("stateRootIsFile");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("state root is a file") << true << QByteArray("Vellion: The state root ");
    // No instance holds a lock that cannot even be made: this is no second start.
    QTest::newRow("lock folder is a file") << false << QByteArray("Vellion: The instance lock ");
}

// The normal start ends with 2 and one line instead of running blind or ending as a second start.
void VellionProgramTest::unusableStateOrLockIsReported()
{
    QFETCH(bool, stateRootIsFile);
    QFETCH(QByteArray, line);
    Sandbox sandbox;
    const QStringList variables = stateRootIsFile ? QStringList { fileAsStateRoot(sandbox) } : QStringList();
    if (!stateRootIsFile) {
        const QString ownName = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QFileInfo(QStringLiteral(ZENTROVA_VELLION_PROGRAM)).completeBaseName());
        const QString lockFolder = QFileInfo(notifierLockFilePath()).absolutePath();
        QCoreApplication::setApplicationName(ownName);
        QVERIFY(Sandbox::writeFile(lockFolder, "not a folder"));
    }

    const FinishedProgram run = runProgramToEnd(QStringLiteral(ZENTROVA_VELLION_PROGRAM), {}, variables);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.saidOneLine(line), run.standardError.constData());
}

QTEST_GUILESS_MAIN(VellionProgramTest)
#include "tst_vellionprogram.moc"

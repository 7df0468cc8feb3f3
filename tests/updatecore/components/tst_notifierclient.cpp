/*
 * Exercises NotifierClient::sendMessage against a sandboxed machine, from the choice of target
 * sessions through the named pipe to the message box used when the pipe fails. Each test builds a
 * Machine, writes an installation record and session entries, and starts copies of the helper
 * program that play the application or the notifier. It then sends from the test process, or from
 * a helper process in the last test. The notifiers append what they received to a text file, which
 * is parsed back only after they have ended. Injected platform faults and the log file are shared
 * by the whole process, so they are checked or cleared around each Machine.
 */
#include "helperprogram.h"
#include "installregistry.h"
#include "notifierclient.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "sandboxuser.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/pipes.h>
#include <platform/platform.h>
#include <platform/remotedesktop.h>
#include <platform/sharedfolders.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>
#include <vector>

using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;
using UpdateCore::NotifierClient;
using UpdateCore::NotifierMessage;

// Lets the "targets" column of the session choice test carry a list of session ids through
// QTest::addColumn and QFETCH. It has to stay at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(QList<unsigned>)

namespace {

// Notifiers are told to serve this name and the assertions expect it, so both sides depend on the
// same format. Session 3 gives \\.\pipe\Zentrova.Vellion.3. The name holds no space, which parse()
// relies on when it splits a line into fields.
QString pipeName(unsigned session)
{
    return QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.%1").arg(session);
}

// One connection a notifier served: "pipe=.. read=.. accepted=.. client=.. message=..".
struct Received {
    QString pipe;
    // Kept as the text the notifier wrote: "0" when the message was read, "109" when the sender
    // closed the connection without sending a byte.
    QString read;
    bool accepted = false;
    QString client;
    // The JSON payload as UTF-8 bytes, so tests can compare it exactly, key order and escapes
    // included.
    QByteArray message;
};

// The message comes last because it may contain spaces, and even the text " message=" again: the
// first occurrence ends the fixed fields. These are split at single spaces, so a pipe name or
// client path with a space in it would shift the fields behind it.
Received parse(const QString& line)
{
    Received received;
    const qsizetype messageAt = line.indexOf(QStringLiteral(" message="));
    const QStringList fields = line.left(messageAt).split(QLatin1Char(' '));
    // Each mid() skips the label: 5 characters for "pipe=" and "read=", 7 for "client=", and 9 for
    // " message=" with its leading space. value() yields an empty string for a field that is
    // absent, so a short line gives empty members and no out-of-range access.
    received.pipe = fields.value(0).mid(5);
    received.read = fields.value(1).mid(5);
    received.accepted = fields.value(2) == QStringLiteral("accepted=1");
    received.client = fields.value(3).mid(7);
    received.message = line.mid(messageAt + 9).toUtf8();
    return received;
}

// A machine with one installation of the product, its sessions and the processes running in them.
class Machine {
public:
    // The paths are only computed here; nothing is written until a test asks for a record, a
    // session or a process. The home lies outside the installation folder, so the notifier is
    // found through the record's updaterHome and not next to the application.
    Machine()
        : installPath(sandbox.path(QStringLiteral("Programs/Zentrova")))
        , applicationPath(installPath + QStringLiteral("/Zentrova.exe"))
        , home(sandbox.path(QStringLiteral("Common/Zentrova/Updater")))
        , output(sandbox.path(QStringLiteral("notifiers.txt")))
    {
    }
    // The helpers are ended here, before the members are destroyed, because their executables and
    // output file lie in the sandbox. Products run until they are killed, and a notifier nobody
    // connected to may still be waiting.
    ~Machine()
    {
        for (const std::unique_ptr<QProcess>& process : processes) {
            process->kill();
            process->waitForFinished(5000);
        }
        // Faults are added through static calls and would otherwise outlive this Machine and hit
        // the next test or data row.
        Platform::Faults::clear();
    }

    // An empty updaterHome stands for an installation that recorded none. Calling this once per
    // scope leaves both a machine-wide and a per-user record in place, as the last test needs;
    // both then name the same installation folder.
    bool writeRecord(InstallScope scope, const QString& updaterHome)
    {
        InstallationState state;
        state.found = true;
        state.scope = scope;
        state.installPath = installPath;
        state.installedVersion = QStringLiteral("1.0.0");
        state.mainExePath = applicationPath;
        state.updaterInstalled = true;
        state.updaterHome = updaterHome;
        return InstallRegistry::writeInstallationState(state);
    }

    // The user name follows from the id, so session 3 belongs to "user3". The station matters as
    // well as the state: a disconnected "Console" still counts as interactive, while a
    // disconnected remote station does not.
    static bool addSession(unsigned id, Platform::SessionState state, const QString& station)
    {
        Platform::SessionInfo session;
        session.sessionId = id;
        session.state = state;
        session.userName = QStringLiteral("user%1").arg(id).toStdWString();
        session.stationName = station.toStdWString();
        return Platform::writeSession(session) == 0;
    }

    // The sending process's own session.
    static void setOwnSession(unsigned session)
    {
        // The variable has to be set before initializeProcess() runs. Helpers do not depend on
        // this call, since start() passes each of them its own session.
        qputenv("ZENTROVA_PLATFORM_SESSION", QByteArray::number(session));
        Platform::initializeProcess();
    }

    // Copies the helper program to the path on first use, so the running process has exactly the
    // image path the test wants. A second start of the same path reuses the file, which lets two
    // products run from one executable. False means the copy or the start failed.
    bool start(const QString& path, unsigned session, const QStringList& arguments)
    {
        if (!QFile::exists(path) && !HelperProgram::copyTo(path))
            return false;
        // Held by unique_ptr so that the QProcess object stays at its address when the vector
        // grows.
        processes.push_back(std::make_unique<QProcess>());
        return HelperProgram::start(processes.back().get(), path, arguments, true,
            { QStringLiteral("ZENTROVA_PLATFORM_SESSION=%1").arg(session) });
    }

    bool startProduct(unsigned session, const QString& path = QString())
    {
        return start(path.isEmpty() ? applicationPath : path, session, { QStringLiteral("product") });
    }

    bool startNotifier(unsigned session, const QString& executable, const QStringList& options = {})
    {
        // The word "notifier-serve" must remain the first argument, because received() uses it to
        // tell notifiers from products. All notifiers of a machine append to the same output file.
        return start(
            executable, session, QStringList { QStringLiteral("notifier-serve"), pipeName(session), output } + options);
    }

    // What the notifiers received, a line per connection, once every notifier has ended.
    QList<Received> received()
    {
        // Products are left out because they do not end by themselves, and waiting for one would
        // use up the full 60 seconds. After this loop the notifiers' pipes are gone as well, so a
        // later send in the same test finds none.
        for (const std::unique_ptr<QProcess>& process : processes) {
            if (process->arguments().value(0) == QStringLiteral("notifier-serve"))
                process->waitForFinished(60000);
        }
        QList<Received> connections;
        // One line per connection works because a line break inside a message arrives escaped in
        // the JSON. The list keeps the order of the file; a notifier whose connection was closed
        // unread still contributes an entry, with an empty message.
        for (const QString& line :
            QString::fromUtf8(Sandbox::readFile(output)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            connections.append(parse(line));
        return connections;
    }

    static QList<unsigned> sessionsWithMessageBoxes()
    {
        QList<unsigned> sessions;
        // Only ids 0 to 9 are looked at, so a test using this must keep its session ids below 10.
        // The result is ascending, and expected lists have to be written that way.
        for (unsigned id = 0; id < 10; ++id) {
            if (!Platform::readSessionMessages(id).empty())
                sessions.append(id);
        }
        return sessions;
    }

    // The path is asked for on each call, since the logger's file depends on the scope configured
    // last.
    static QString log() { return QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath())); }

    // Declared first because the constructor derives the other paths from it, and members are
    // initialized in declaration order. For the same reason installPath has to come before
    // applicationPath. It is also destroyed last, after the processes.
    Sandbox sandbox;
    QString installPath;
    QString applicationPath;
    QString home;
    QString output;
    std::vector<std::unique_ptr<QProcess>> processes;
};

// With silent set, a failed pipe delivery is reported as an error and not replaced by a message
// box. Tests that want to see the pipe result itself therefore pass true.
NotifierMessage notice(const QString& type, const QString& title, const QString& text, bool silent = false)
{
    NotifierMessage message;
    message.type = type;
    message.title = title;
    message.message = text;
    message.suppressPopup = silent;
    return message;
}

} // namespace

class TestNotifierClient : public QObject {
    Q_OBJECT

private slots:
    void sessionsRunningTheApplicationAreTargetedInSnapshotOrder()
    {
        Machine machine;
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine, machine.home));
        // All four sessions are active, but only 3 and 5 will run the installed application.
        // Session 4 runs nothing and must be left out.
        for (unsigned id : { 3u, 4u, 5u, 7u })
            QVERIFY(Machine::addSession(id, Platform::SessionState::Active, QStringLiteral("RDP-Tcp#%1").arg(id)));
        QVERIFY(machine.startProduct(3));
        // A second instance in session 3 must not add a second target: the expected result is
        // still one message for 3 and one for 5.
        QVERIFY(machine.startProduct(3));
        QVERIFY(machine.startProduct(5));
        // Same file name, another copy: not the installed application.
        QVERIFY(machine.startProduct(7, machine.sandbox.path(QStringLiteral("Elsewhere/ZENTROVA.EXE"))));
        const QString notifier = machine.home + QStringLiteral("/Vellion.exe");
        QVERIFY(machine.startNotifier(3, notifier));
        QVERIFY(machine.startNotifier(5, notifier));

        // Starts non-empty to show that a successful send clears the error text.
        QString error = QStringLiteral("stale");
        QVERIFY(NotifierClient::sendMessage(
            notice(QStringLiteral("info"), QStringLiteral("Zentrova"), QStringLiteral("Größe \"2.0\"\nfolgt")), &error,
            3000));
        QCOMPARE(error, QString());
        const QList<Received> received = machine.received();
        QCOMPARE(received.size(), 2);
        QCOMPARE(received[0].pipe, pipeName(3));
        QCOMPARE(received[0].read, QStringLiteral("0"));
        // The object's keys appear in alphabetical order, and the quotes and the line break of the
        // text are escaped while the umlaut and sharp s stay plain UTF-8. The notifier reads this
        // format, so a change here is a change of the protocol.
        QCOMPARE(received[0].message,
            QByteArray("{\"message\":\"Größe \\\"2.0\\\"\\nfolgt\",\"session_id\":3,\"suppress_popup\":false,"
                       "\"title\":\"Zentrova\",\"type\":\"info\"}"));
        QCOMPARE(received[1].pipe, pipeName(5));
        // Every target gets its own payload, differing only in the session id.
        QCOMPARE(received[1].message, QByteArray(received[0].message).replace("\"session_id\":3", "\"session_id\":5"));
        // Delivery by pipe shows no box, and finding the running application is the regular path,
        // so no fallback note may appear in the log either.
        QCOMPARE(Machine::sessionsWithMessageBoxes(), QList<unsigned>());
        QVERIFY(!Machine::log().contains(QStringLiteral("notifier targeting")));

        // Without a process snapshot the running application is not seen: four sessions are
        // ambiguous for a machine-wide installation.
        Platform::Faults::add("process.snapshot", 5, false);
        QVERIFY(
            !NotifierClient::sendMessage(notice(QStringLiteral("info"), QString(), QStringLiteral("x")), &error, 3000));
        QCOMPARE(error,
            QStringLiteral(
                "app not running and multiple interactive sessions are present; suppressing ambiguous notification"));
    }

    // Without the application running: the fallbacks in their order, seen through the message
    // boxes of the sessions that were chosen (no notifier runs anywhere).
    void sessionChoiceWithoutTheApplication_data()
    {
        QTest::addColumn<int>("scope"); // 0: no installation record
        QTest::addColumn<unsigned>("ownSession");
        // Entries are separated by commas and their parts by colons, so a station name can contain
        // neither.
        QTest::addColumn<QString>("sessions"); // id:A|C|D:station
        QTest::addColumn<bool>("enumerationRefused");
        QTest::addColumn<QList<unsigned>>("targets");
        QTest::addColumn<QString>("logLine");

        const QString ownSessionNote = QStringLiteral("notifier targeting fallback: app not running; using the owning "
                                                      "current-user session as a best-effort fallback");
        const QString onlySessionNote = QStringLiteral("notifier targeting fallback: app not running; using the only "
                                                       "active interactive session as a best-effort fallback");
        const QString lastResortNote = QStringLiteral("notifier targeting fallback: no authoritative interactive "
                                                      "session was found; using the current process session as a last "
                                                      "resort");
        // Session 1 is active too, but a per-user installation prefers the session the sender
        // itself runs in.
        QTest::newRow("per-user: the owning session")
            << 1 << 2u << "1:A:Console,2:A:RDP-Tcp#1" << false << QList<unsigned> { 2 } << ownSessionNote;
        // Session 0 is no user's desktop, so the sender cannot use its own session. The active
        // session 1 and the connected session 2 are both chosen; the disconnected remote session 3
        // is dropped. This choice leaves no note in the log.
        QTest::newRow("per-user from session 0: every interactive session")
            << 1 << 0u << "1:A:Console,2:C:RDP-Tcp#1,3:D:RDP-Tcp#2" << false << QList<unsigned> { 1, 2 } << QString();
        QTest::newRow("machine-wide: the only interactive session")
            << 2 << 0u << "1:A:Console,3:D:RDP-Tcp#2" << false << QList<unsigned> { 1 } << onlySessionNote;
        // Both sessions are disconnected, yet session 1 is chosen because of its station name,
        // which leaves exactly one candidate.
        QTest::newRow("machine-wide: a console nobody uses still counts")
            << 2 << 0u << "1:D:Console,3:D:RDP-Tcp#2" << false << QList<unsigned> { 1 } << onlySessionNote;
        // The list was read but holds no candidate, so the sender's own session 0 is used. The
        // next but one row reaches the same last resort by a different way, when the list cannot
        // be read at all.
        QTest::newRow("machine-wide: no interactive session")
            << 2 << 0u << "3:D:RDP-Tcp#2" << false << QList<unsigned> { 0 } << lastResortNote;
        QTest::newRow("no record: every interactive session")
            << 0 << 0u << "1:A:Console,2:A:RDP-Tcp#1" << false << QList<unsigned> { 1, 2 } << QString();
        QTest::newRow("session list refused: the own session")
            << 0 << 4u << "4:A:RDP-Tcp#3" << true << QList<unsigned> { 4 } << lastResortNote;
    }
    void sessionChoiceWithoutTheApplication()
    {
        QFETCH(int, scope);
        QFETCH(unsigned, ownSession);
        QFETCH(QString, sessions);
        QFETCH(bool, enumerationRefused);
        QFETCH(QList<unsigned>, targets);
        QFETCH(QString, logLine);

        Machine machine;
        // Scope 0 writes nothing, so the sender finds no installation.
        if (scope != 0)
            QVERIFY(machine.writeRecord(InstallScope(scope), machine.home));
        for (const QString& entry : sessions.split(QLatin1Char(','))) {
            const QStringList parts = entry.split(QLatin1Char(':'));
            const Platform::SessionState state = parts[1] == QStringLiteral("A") ? Platform::SessionState::Active
                : parts[1] == QStringLiteral("C")                                ? Platform::SessionState::Connected
                                                                                 : Platform::SessionState::Disconnected;
            QVERIFY(Machine::addSession(parts[0].toUInt(), state, parts[2]));
        }
        // Added after the sessions are written, so the entry for session 4 exists and only its
        // enumeration fails.
        if (enumerationRefused)
            Platform::Faults::add("session.enumerate", 5, false);
        Machine::setOwnSession(ownSession);

        QString error;
        // No notifier runs, so the short timeout keeps the rows quick. The notice is not silent,
        // which makes each chosen session show a box, and a box counts as delivered: the send
        // succeeds with an empty error.
        QVERIFY(NotifierClient::sendMessage(
            notice(QStringLiteral("error"), QString(), QStringLiteral("Update failed.")), &error, 100));
        QCOMPARE(error, QString());
        QCOMPARE(Machine::sessionsWithMessageBoxes(), targets);
        if (logLine.isEmpty())
            QVERIFY(!Machine::log().contains(QStringLiteral("notifier targeting")));
        else
            QVERIFY2(Machine::log().contains(logLine), qPrintable(Machine::log()));
    }

    void machineWideWithSeveralSessionsSendsNothing()
    {
        Machine machine;
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine, machine.home));
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        // A connected session counts as interactive just like an active one, so two candidates
        // remain.
        QVERIFY(Machine::addSession(2, Platform::SessionState::Connected, QStringLiteral("RDP-Tcp#1")));
        // A genuine notifier is ready in session 1, so only the choice of sessions can keep the
        // message from arriving.
        QVERIFY(machine.startNotifier(1, machine.home + QStringLiteral("/Vellion.exe")));

        QString error;
        QVERIFY(
            !NotifierClient::sendMessage(notice(QStringLiteral("info"), QString(), QStringLiteral("x")), &error, 3000));
        const QString note = QStringLiteral(
            "app not running and multiple interactive sessions are present; suppressing ambiguous notification");
        QCOMPARE(error, note);
        QVERIFY(Machine::log().contains(QStringLiteral("notifier targeting skipped: ") + note));
        QCOMPARE(Machine::sessionsWithMessageBoxes(), QList<unsigned>());
        // A result of 0 means the pipe instance is still free. Had the sender connected, even
        // without writing, it would have been used up. received() is not called here because that
        // notifier would never finish by itself.
        QVERIFY(Platform::Pipes::waitNamedPipe(pipeName(1).toStdWString(), 0) == 0); // never connected
    }

    // Only the installation's own notifier executable gets the bytes.
    void serverImageIsChecked_data()
    {
        QTest::addColumn<QString>("recordedHome"); // "-": none recorded
        QTest::addColumn<QString>("server"); // relative to the sandbox; "<default>": the default home's notifier
        QTest::addColumn<bool>("delivered");

        QTest::newRow("recorded home") << "Common/Zentrova/Updater"
                                       << "Common/Zentrova/Updater/Vellion.exe" << true;
        // The image path is compared with letter case: VELLION.EXE in the right folder is a
        // different file from Vellion.exe and is refused.
        QTest::newRow("another program whose name differs in letter case")
            << "Common/Zentrova/Updater"
            << "Common/Zentrova/Updater/VELLION.EXE" << false;
        // Without a recorded home the notifier is expected under brokerBinariesRootPath().
        QTest::newRow("default home") << "-"
                                      << "<default>" << true;
        QTest::newRow("notifier of another folder") << "Common/Zentrova/Updater"
                                                    << "Elsewhere/Vellion.exe" << false;
        QTest::newRow("another program in the home") << "Common/Zentrova/Updater"
                                                     << "Common/Zentrova/Updater/Kestrad.exe" << false;
    }
    void serverImageIsChecked()
    {
        QFETCH(QString, recordedHome);
        QFETCH(QString, server);
        QFETCH(bool, delivered);

        Machine machine;
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine,
            recordedHome == QStringLiteral("-") ? QString() : machine.sandbox.path(recordedHome)));
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        const QString serverPath = server == QStringLiteral("<default>")
            ? UpdateCore::brokerBinariesRootPath() + QStringLiteral("/Vellion.exe")
            : machine.sandbox.path(server);
        QVERIFY(machine.startNotifier(1, serverPath));

        QString error;
        // Sent silently, so that a refused server shows up as a failed send. Otherwise the message
        // box would step in and the result would be true in every row.
        const bool sent = NotifierClient::sendMessage(
            notice(QStringLiteral("success"), QString(), QStringLiteral("Done."), true), &error, 3000);
        const QList<Received> received = machine.received();
        // One connection is expected even for a refused server: the sender connects first,
        // identifies the process at the other end, and only then decides whether to write.
        QCOMPARE(received.size(), 1);
        QCOMPARE(sent, delivered);
        if (delivered) {
            QCOMPARE(error, QString());
            QCOMPARE(received[0].message,
                QByteArray("{\"message\":\"Done.\",\"session_id\":1,\"suppress_popup\":true,\"title\":\"\","
                           "\"type\":\"success\"}"));
        } else {
            QCOMPARE(error, QStringLiteral("session 1: The notifier pipe owner could not be authenticated."));
            QCOMPARE(received[0].read, QStringLiteral("109")); // closed without a byte
            QCOMPARE(received[0].message, QByteArray());
        }
    }

    // The genuine notifier run by another user than the session's must not read its notices: no
    // byte of the message reaches it, and the refusal names it. Run by the session's own user, it
    // gets the message.
    void notifierOfAnotherUserGetsNothing_data()
    {
        QTest::addColumn<bool>("usersOwnSession");
        QTest::newRow("the notifier user's own session") << true;
        QTest::newRow("another user's session") << false;
    }
    void notifierOfAnotherUserGetsNothing()
    {
        QFETCH(bool, usersOwnSession);
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Machine machine;
        SandboxUser user(machine.sandbox);
        QVERIFY(user.isValid());
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine, machine.home));
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        // Ownership of the session's directory decides whose session it is. Handing it to the
        // sandbox user makes notifier and session match; otherwise session 1 stays with the user
        // running the test.
        if (usersOwnSession)
            QVERIFY(user.own(QString::fromStdWString(Platform::sessionDirectory(1))));
        QCOMPARE(Platform::createSharedFolders(), 0u);
        const QString notifierPath = machine.home + QStringLiteral("/Vellion.exe");
        QVERIFY(HelperProgram::copyTo(notifierPath));
        // The file is created empty before it is handed over, so that the notifier can write to it
        // under the other account.
        QVERIFY(Sandbox::writeFile(machine.output, QByteArray()) && user.own(machine.output));

        // Started through the sandbox user and not through Machine, so it is not in the machine's
        // process list. The test therefore has to wait for it and parse its output itself.
        QProcess notifier;
        QVERIFY(user.start(&notifier, notifierPath,
            { QStringLiteral("notifier-serve"), pipeName(1), machine.output, QStringLiteral("--client-wait"),
                QStringLiteral("60000") },
            { QStringLiteral("ZENTROVA_PLATFORM_SESSION=1") }));
        // The notifier prints "ready" once it is up. Sending earlier could find no pipe and fail
        // for a reason this test is not about.
        while (!notifier.canReadLine())
            QVERIFY(notifier.waitForReadyRead(60000));
        QCOMPARE(notifier.readLine().trimmed(), QByteArray("ready"));
        // Taken while the process runs, because QProcess reports 0 after it has ended and the log
        // line below must contain this number.
        const qint64 notifierPid = notifier.processId();

        QString error;
        const bool sent = NotifierClient::sendMessage(
            notice(QStringLiteral("success"), QString(), QStringLiteral("Done."), true), &error, 30000);
        QVERIFY(notifier.waitForFinished(60000));
        QList<Received> received;
        for (const QString& line :
            QString::fromUtf8(Sandbox::readFile(machine.output)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            received.append(parse(line));
        QCOMPARE(received.size(), 1);
        if (usersOwnSession) {
            // The received bytes are compared before the result of the send, so a failure shows
            // first what the notifier got to see.
            QCOMPARE(received[0].message,
                QByteArray("{\"message\":\"Done.\",\"session_id\":1,\"suppress_popup\":true,\"title\":\"\","
                           "\"type\":\"success\"}"));
            QVERIFY(sent);
            QVERIFY(!Machine::log().contains(QStringLiteral("notifier pipe owner refused")));
            return;
        }
        QCOMPARE(received[0].message, QByteArray());
        QCOMPARE(received[0].read, QStringLiteral("109")); // closed without a byte
        QVERIFY(!sent);
        QCOMPARE(error, QStringLiteral("session 1: The notifier pipe owner could not be authenticated."));
        // The log entry names session, process and user id, which is enough to find the refused
        // process; the error given to the caller stays general.
        const QString refused = QStringLiteral("notifier pipe owner refused | session=1 | pid=%1 | uid=%2")
                                    .arg(notifierPid)
                                    .arg(user.uid());
        QVERIFY2(Machine::log().contains(refused), qPrintable(Machine::log()));
    }

    void messageBoxFallback_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("pipeExists"); // then connecting to it fails
        QTest::addColumn<bool>("boxRefused");
        QTest::addColumn<QString>("boxTitle"); // empty: no box
        QTest::addColumn<unsigned>("boxSeconds");
        QTest::addColumn<QString>("error"); // empty: delivered

        const QString notAvailable = QStringLiteral("session 1: Update notifier pipe is not available.");
        // The box gets the timeout in whole seconds, rounded up and at least 5: 300, 3000 and 5000
        // ms all give 5, 5001 ms gives 6 and 7001 ms gives 8.
        QTest::newRow("no pipe") << "info"
                                 << "Update" << false << 300 << false << false << "Update" << 5u << QString();
        QTest::newRow("no pipe, silent") << "info"
                                         << "Update" << true << 300 << false << false << QString() << 0u
                                         << notAvailable;
        // The type is matched without regard to surrounding blanks and letter case. A refresh
        // request carries nothing for a person to read, so it never falls back to a box even
        // though it is not silent.
        QTest::newRow("no pipe, refresh request")
            << " Refresh-Readiness " << QString() << false << 300 << false << false << QString() << 0u << notAvailable;
        QTest::newRow("default title, 3000 ms")
            << "restart" << QString() << false << 3000 << true << false << "Zentrova update" << 5u << QString();
        // Only an empty title is replaced by the default; the blanks around this one are kept.
        QTest::newRow("untrimmed title, 5000 ms")
            << "info"
            << " Update " << false << 5000 << true << false << " Update " << 5u << QString();
        QTest::newRow("5001 ms") << "info"
                                 << "Update" << false << 5001 << true << false << "Update" << 6u << QString();
        QTest::newRow("7001 ms") << "info"
                                 << "Update" << false << 7001 << true << false << "Update" << 8u << QString();
        // When the box fails too, the pipe's reason stays in front and the second failure is
        // appended to it.
        QTest::newRow("box refused")
            << "error"
            << "Update" << false << 3000 << true << true << QString() << 0u
            << QStringLiteral(
                   "session 1: Failed to connect to the update notifier pipe. Fallback delivery also failed.");
    }
    void messageBoxFallback()
    {
        QFETCH(QString, type);
        QFETCH(QString, title);
        QFETCH(bool, silent);
        QFETCH(int, timeoutMs);
        QFETCH(bool, pipeExists);
        QFETCH(bool, boxRefused);
        QFETCH(QString, boxTitle);
        QFETCH(unsigned, boxSeconds);
        QFETCH(QString, error);

        Machine machine;
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine, machine.home));
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        // Declared outside the condition so that the pipe instance lives until the send is over.
        // With it the error is a failed connect; without it the pipe is reported as not available.
        Platform::Pipes::PipeServer server;
        if (pipeExists) {
            QCOMPARE(server.createInstance(pipeName(1).toStdWString()), 0u);
            // The last argument limits the fault to this pipe, as the "1" further down limits the
            // refused box to session 1.
            Platform::Faults::add("pipe.connect", 231, false, pipeName(1).toStdWString());
        }
        if (boxRefused)
            Platform::Faults::add("session.sendMessage", 5, false, L"1");

        QString actualError;
        const bool sent = NotifierClient::sendMessage(
            notice(type, title, QStringLiteral("Version 2.0 is being installed."), silent), &actualError, timeoutMs);
        QCOMPARE(actualError, error);
        QCOMPARE(sent, error.isEmpty());
        const std::vector<Platform::SessionMessageRecord> boxes = Platform::readSessionMessages(1);
        QCOMPARE(boxes.size(), boxTitle.isEmpty() ? size_t(0) : size_t(1));
        if (!boxes.empty()) {
            QCOMPARE(QString::fromStdWString(boxes[0].message.title), boxTitle);
            QCOMPARE(QString::fromStdWString(boxes[0].message.text), QStringLiteral("Version 2.0 is being installed."));
            QCOMPARE(boxes[0].message.style, Platform::MessageBoxStyle::IconInformation);
            QCOMPARE(boxes[0].message.timeoutSeconds, boxSeconds);
            // The sender must not block until someone closes the box.
            QVERIFY(!boxes[0].message.wait);
        }
    }

    // A notifier that closes the connection with the message unread (refused, or dropped from its
    // queue) has not received it: the sender counts a failed send and falls back as for any other.
    void messageClosedUnreadIsAFailedSend_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("notice: message box") << false;
        QTest::newRow("silent: reported") << true;
    }
    void messageClosedUnreadIsAFailedSend()
    {
        QFETCH(bool, silent);
        Machine machine;
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine, machine.home));
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        QVERIFY(machine.startNotifier(1, machine.home + QStringLiteral("/Vellion.exe"),
            { QStringLiteral("--close-unread"), QStringLiteral("1") }));

        QString error;
        const bool sent = NotifierClient::sendMessage(
            notice(QStringLiteral("info"), QStringLiteral("Update"), QStringLiteral("Installing."), silent), &error,
            3000);
        // The connection itself took place and was recorded, so the failure lies in the unread
        // message and not in reaching the notifier.
        QCOMPARE(machine.received().size(), 1);
        // For the visible notice the box in session 1 replaces the lost message and the send
        // succeeds; for the silent one nothing replaces it and the error reaches the caller.
        QCOMPARE(sent, !silent);
        QCOMPARE(error, silent ? QStringLiteral("session 1: Failed to send the update notifier payload.") : QString());
        QCOMPARE(Platform::readSessionMessages(1).size(), silent ? size_t(0) : size_t(1));
    }

    void oneSessionSucceedingIsEnough()
    {
        Machine machine; // no record: every interactive session is a target
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        QVERIFY(Machine::addSession(2, Platform::SessionState::Active, QStringLiteral("RDP-Tcp#1")));
        QVERIFY(machine.startNotifier(2, UpdateCore::brokerBinariesRootPath() + QStringLiteral("/Vellion.exe")));

        QString error;
        // A refresh request gets no message box, so session 1, which has no pipe, really fails.
        // Session 2 alone makes the send succeed, and the failure of session 1 is not reported.
        QVERIFY(NotifierClient::sendMessage(
            notice(QStringLiteral("refresh-readiness"), QString(), QString()), &error, 200));
        QCOMPARE(error, QString());
        const QList<Received> received = machine.received();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].pipe, pipeName(2));

        // Both failing: each session's reason.
        QVERIFY(!NotifierClient::sendMessage(
            notice(QStringLiteral("refresh-readiness"), QString(), QString()), &error, 100));
        QCOMPARE(error,
            QStringLiteral("session 1: Update notifier pipe is not available. | session 2: Update notifier pipe is not "
                           "available."));
    }

    // The service program finds its own record among both, and a sender that exits right after
    // its message is still there when the notifier identifies it.
    void senderProcessFindsItsRecordAndIsIdentifiedByTheNotifier()
    {
        Machine machine;
        QVERIFY(machine.writeRecord(InstallScope::LocalMachine, machine.home));
        const QString userHome = machine.sandbox.path(QStringLiteral("Users/user/AppData/Zentrova/Updater"));
        // With the machine-wide record, two active sessions would be ambiguous and nothing would
        // be sent. The message arrives only if the sender, lying in the per-user home, picks the
        // per-user record and with it its own session 2.
        QVERIFY(machine.writeRecord(InstallScope::CurrentUser, userHome));
        QVERIFY(Machine::addSession(1, Platform::SessionState::Active, QStringLiteral("Console")));
        QVERIFY(Machine::addSession(2, Platform::SessionState::Active, QStringLiteral("RDP-Tcp#1")));
        const QString sender = userHome + QStringLiteral("/Kestrad.exe");
        // Copied by hand because HelperProgram::start() is called directly here, without the
        // copying that Machine::start() does.
        QVERIFY(HelperProgram::copyTo(sender));
        // The delay of 300 ms keeps the notifier from looking at the connection at once, which
        // gives a sender that does not wait the time to disappear before it can be identified.
        QVERIFY(machine.startNotifier(2, userHome + QStringLiteral("/Vellion.exe"),
            { QStringLiteral("--accept-delay"), QStringLiteral("300"), QStringLiteral("--expect-client"), sender }));

        QProcess process;
        QVERIFY(HelperProgram::start(&process, sender,
            { QStringLiteral("notify-send"), QStringLiteral("info"), QStringLiteral("Zentrova"),
                QStringLiteral("Installing."), QStringLiteral("3000") },
            false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=2") }));
        QVERIFY(process.waitForFinished(60000));
        const QByteArray printed = process.readAllStandardOutput();
        // The sender's output is the failure message, since its error text exists only in the
        // other process.
        QVERIFY2(process.exitCode() == 0, printed.constData());

        const QList<Received> received = machine.received();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].pipe, pipeName(2));
        QCOMPARE(received[0].client, sender);
        QVERIFY(received[0].accepted);
        QCOMPARE(received[0].message,
            QByteArray("{\"message\":\"Installing.\",\"session_id\":2,\"suppress_popup\":false,\"title\":\"Zentrova\","
                       "\"type\":\"info\"}"));
    }
};

// The test needs no GUI. The class is declared in this source file, so its moc output has to be
// included after it.
QTEST_GUILESS_MAIN(TestNotifierClient)
#include "tst_notifierclient.moc"

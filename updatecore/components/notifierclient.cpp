/*
 * Brings an update notice to the users of one or more Windows sessions. sendMessage first picks
 * the sessions, preferring those where the application runs and falling back by install scope,
 * then tries them one after the other. For each session the message goes through that session's
 * notifier pipe, after the process serving the pipe has been identified; when this fails, a system
 * message box may stand in. The send counts as successful as soon as one session was reached.
 */
#include "notifierclient.h"

#include "installationlookup.h"
#include "installregistry.h"
#include "pathtext.h"
#include "processimage.h"
#include "runtimepaths.h"
#include "updatelogger.h"

#include <platform/pipes.h>
#include <platform/platform.h>
#include <platform/processes.h>
#include <platform/remotedesktop.h>
#include <platform/sessions.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QThread>

#include <algorithm>

namespace UpdateCore {
namespace {

constexpr unsigned long kNoSession = Platform::NoSession;
// The two Windows results after which waitForPipe tries again: no such pipe yet, and the wait ran
// out while instances were busy.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorSemTimeout = 121;
// The server identifies this process once it has read, so the client stays at least this long.
constexpr int kMinimumServerCloseWaitMs = 1000;

// Keeps the order of first appearance and drops duplicates and the "no session" value, so callers
// can add from several sources and still rely on the list's size.
void appendUniqueSessionId(QList<unsigned long>* sessions, unsigned long sessionId)
{
    if (sessionId != kNoSession && !sessions->contains(sessionId))
        sessions->append(sessionId);
}

// On failure the output is left alone, so the caller's initial "no session" value stays in place.
bool currentSessionId(unsigned long* sessionId)
{
    uint32_t session = 0;
    if (Platform::processSessionId(Platform::currentProcessId(), &session) != 0)
        return false;
    *sessionId = session;
    return true;
}

// Finds the sessions in which the application runs from exactly this path. A failed snapshot and
// an application that is not running both give an empty list, and the caller then turns to its
// fallbacks.
QList<unsigned long> sessionsRunningApplication(const QString& applicationPath)
{
    QList<unsigned long> sessions;
    const QString fileName = QFileInfo(applicationPath).fileName();
    if (fileName.isEmpty())
        return sessions;
    std::vector<Platform::ProcessEntry> processes;
    if (Platform::snapshotProcesses(&processes) != 0)
        return sessions;
    for (const Platform::ProcessEntry& process : processes) {
        // The name is a cheap first filter that spares the image query for unrelated processes. It
        // proves nothing alone, since a program elsewhere may bear the same name.
        if (QString::fromStdWString(process.exeName) != fileName)
            continue;
        // The snapshot's own handle is asked, so a process id reused since is never read.
        if (!process.handle.isValid() || !isExpectedExecutableImage(processImageOf(process.handle), applicationPath))
            continue;
        uint32_t session = 0;
        if (process.handle.sessionId(&session) == 0)
            appendUniqueSessionId(&sessions, session);
    }
    return sessions;
}

// Active and connected sessions in enumeration order; false when the list cannot be had.
bool interactiveSessions(QList<unsigned long>* sessions)
{
    std::vector<Platform::SessionInfo> all;
    // A failed enumeration adds nothing, so sessions the caller had already collected remain
    // usable.
    if (Platform::enumerateSessions(&all) != 0)
        return false;
    for (const Platform::SessionInfo& session : all) {
        if (session.state == Platform::SessionState::Active || session.state == Platform::SessionState::Connected)
            appendUniqueSessionId(sessions, session.sessionId);
    }
    return true;
}

bool showFallbackMessageBox(unsigned long sessionId, const NotifierMessage& message, int timeoutMs)
{
    Platform::SessionMessage box;
    box.title = (message.title.isEmpty() ? QStringLiteral("Zentrova update") : message.title).toStdWString();
    box.text = message.message.toStdWString();
    box.style = Platform::MessageBoxStyle::IconInformation;
    // Milliseconds are rounded up to whole seconds, with a minimum of 5: 5000 gives 5, 5001 gives
    // 6 and 6000 also gives 6. The sum is made in 64 bits so that a time-out near the int limit
    // does not overflow.
    box.timeoutSeconds = timeoutMs <= 5000 ? 5u : static_cast<uint32_t>((static_cast<qint64>(timeoutMs) + 999) / 1000);
    // The call returns without waiting for the user, so success means the box was handed over, not
    // that anybody read it.
    box.wait = false;
    return Platform::sendSessionMessage(static_cast<uint32_t>(sessionId), box) == 0;
}

// WaitNamedPipe within the time-out, retrying while no instance exists yet or all are busy.
bool waitForPipe(const std::wstring& pipeName, int timeoutMs, const QElapsedTimer& timer)
{
    // Without a time budget a single try decides, with no retry and no pause.
    if (timeoutMs <= 0)
        return Platform::Pipes::waitNamedPipe(pipeName, 0) == 0;
    do {
        // The timer was started by the caller, so time already used counts. Waiting in slices of
        // at most 200 ms lets the loop notice a pipe that is created meanwhile.
        const qint64 remaining = std::max<qint64>(0, timeoutMs - timer.elapsed());
        const uint32_t code
            = Platform::Pipes::waitNamedPipe(pipeName, static_cast<uint32_t>(std::min<qint64>(remaining, 200)));
        if (code == 0)
            return true;
        // Any other result will not improve by waiting and ends the loop at once, as does a try
        // made with no time left.
        if (remaining == 0 || (code != kErrorFileNotFound && code != kErrorSemTimeout))
            return false;
        // A missing pipe is reported immediately rather than after the wait, so without this pause
        // the loop would spin until the time-out.
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(remaining, 50)));
    } while (timer.elapsed() < timeoutMs);
    return false;
}

// Who may serve a session's notifier: the session's own user, the machine's service account, or the
// user this process runs as (its own notices are its own to read).
bool isSessionNotifierUser(unsigned long sessionId, uint32_t serverUserId)
{
    if (serverUserId == 0 || serverUserId == Platform::currentUserId())
        return true;
    uint32_t sessionUser = 0;
    // When the session's user cannot be determined, the server is refused.
    return Platform::sessionUserId(static_cast<uint32_t>(sessionId), &sessionUser) == 0 && sessionUser == serverUserId;
}

// Returns an empty text on success and otherwise the reason. The order is essential: the server is
// identified by program and by user before the payload is built or sent, so a foreign process that
// took the pipe name receives nothing.
QString deliverThroughPipe(
    unsigned long sessionId, const NotifierMessage& message, int timeoutMs, const QString& expectedNotifierPath)
{
    const std::wstring pipeName = notifierPipeNameForSession(sessionId).toStdWString();
    QElapsedTimer timer;
    timer.start();
    if (!waitForPipe(pipeName, timeoutMs, timer))
        return QStringLiteral("Update notifier pipe is not available.");

    Platform::Pipes::PipeClient client;
    if (client.connect(pipeName) != 0)
        return QStringLiteral("Failed to connect to the update notifier pipe.");

    const Platform::Pipes::PeerProcess& server = client.server();
    // A process id of 0 means the server is unknown and is refused like a wrong program.
    if (server.processId == 0 || !isExpectedExecutableImage(processImageOf(server), expectedNotifierPath)) {
        client.close();
        return QStringLiteral("The notifier pipe owner could not be authenticated.");
    }
    // The genuine notifier run by another user must not read this session's notices.
    if (!isSessionNotifierUser(sessionId, server.userId)) {
        // The caller gets the same text for a wrong program and a wrong user; this log entry is
        // what tells the second case apart.
        UpdateLogger::log(QStringLiteral("notifier pipe owner refused | session=%1 | pid=%2 | uid=%3")
                              .arg(QString::number(sessionId), QString::number(server.processId),
                                  QString::number(server.userId)));
        client.close();
        return QStringLiteral("The notifier pipe owner could not be authenticated.");
    }

    QJsonObject object;
    object.insert(QStringLiteral("type"), message.type);
    object.insert(QStringLiteral("title"), message.title);
    object.insert(QStringLiteral("message"), message.message);
    object.insert(QStringLiteral("suppress_popup"), message.suppressPopup);
    object.insert(QStringLiteral("session_id"), static_cast<qint64>(sessionId));
    const QByteArray payload = QJsonDocument(object).toJson(QJsonDocument::Compact);

    // Only the server's end-of-file says the message was read whole; a reset or close before it
    // (refused, or dropped unread) is a failed send. The client also stays connected that long
    // because the server identifies it after connecting. It waits what is left of its
    // time-out, and no less than a second.
    const int closeWaitMs = static_cast<int>(std::max<qint64>(timeoutMs - timer.elapsed(), kMinimumServerCloseWaitMs));
    // The close wait is what remains of the time-out, but at least a second: of 3000 ms, 400 used
    // leaves 2600, while 2500 used leaves 500 and is raised to 1000. A delivery can therefore last
    // somewhat longer than timeoutMs.
    if (client.sendMessage(std::string_view(payload.constData(), static_cast<size_t>(payload.size())),
            static_cast<uint32_t>(closeWaitMs))
        != 0)
        return QStringLiteral("Failed to send the update notifier payload.");
    return QString();
}

// Tries the pipe and then the message box. error must not be null here, unlike in sendMessage; it
// stays empty when the box succeeds, so a pipe failure is then not reported.
bool sendMessageWithInteractiveFallback(unsigned long sessionId, const NotifierMessage& message, int timeoutMs,
    const QString& expectedNotifierPath, QString* error)
{
    error->clear();
    const QString pipeError = deliverThroughPipe(sessionId, message, timeoutMs, expectedNotifierPath);
    if (pipeError.isEmpty())
        return true;

    // A message that asks for no popup, or that only concerns readiness, must not appear as a box
    // on the user's screen, so the pipe's failure is final.
    if (message.suppressPopup
        || message.type.trimmed().compare(QStringLiteral("refresh-readiness"), Qt::CaseInsensitive) == 0) {
        *error = pipeError;
        return false;
    }
    if (showFallbackMessageBox(sessionId, message, timeoutMs))
        return true;
    *error = QStringLiteral("%1 Fallback delivery also failed.").arg(pipeError);
    return false;
}

} // namespace

// The session number keeps the notifiers of different sessions apart: session 2 gives a name
// ending in ".2". Client and server must form the same name, or the client finds no pipe.
QString notifierPipeNameForSession(unsigned long sessionId)
{
    return QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.%1").arg(sessionId);
}

bool NotifierClient::sendMessage(
    const NotifierMessage& message, QString* error, int timeoutMs, const QString& updaterHome)
{
    if (error)
        error->clear();
    const InstallationState installation = resolveInstallationForCurrentProcess(Product::kServiceExecutableName);

    // The recorded path of the main program is preferred; the install folder with the standard
    // file name stands in when none is recorded.
    QString applicationPath = installation.mainExePath;
    if (applicationPath.isEmpty() && !installation.installPath.isEmpty())
        applicationPath = QDir(installation.installPath).filePath(QString::fromWCharArray(Product::kMainExecutableName));
    applicationPath = cleanPathText(applicationPath);

    QList<unsigned long> targets = sessionsRunningApplication(applicationPath);
    QString note;
    unsigned long ownSession = kNoSession;
    const bool ownSessionKnown = currentSessionId(&ownSession);
    // Stays true until a step has settled the targets. Settled may also mean deliberately none,
    // which an empty list alone could not express.
    bool nothingChosenYet = targets.isEmpty();

    // A current-user installation belongs to the user running this process, so its own session is
    // the natural target. Session 0 is left out because Windows keeps it for services and no user
    // sees it.
    if (nothingChosenYet && ownSessionKnown && installation.scope == InstallScope::CurrentUser && ownSession != 0
        && ownSession != kNoSession) {
        targets.append(ownSession);
        note = QStringLiteral("app not running; using the owning current-user session as a best-effort fallback");
        nothingChosenYet = false;
    }
    if (nothingChosenYet) {
        QList<unsigned long> candidates;
        // The console session goes first and the others follow without duplicates: console 1 with
        // active sessions 1 and 3 gives 1, 3, which is two candidates.
        appendUniqueSessionId(&candidates, Platform::activeConsoleSessionId());
        interactiveSessions(&candidates);
        if (installation.scope == InstallScope::LocalMachine && candidates.size() == 1) {
            targets = candidates;
            note = QStringLiteral(
                "app not running; using the only active interactive session as a best-effort fallback");
            nothingChosenYet = false;
        } else if (installation.scope == InstallScope::LocalMachine && candidates.size() > 1) {
            // With several users present nobody can tell whose notice it is. The flag is cleared
            // while targets stays empty, so the broad step below is skipped and this note becomes
            // the error.
            note = QStringLiteral(
                "app not running and multiple interactive sessions are present; suppressing ambiguous notification");
            nothingChosenYet = false;
        }
    }
    // Reached when no rule above applied: a machine-wide installation with no candidate, or
    // another scope whose own session did not qualify. All active and connected sessions are then
    // targeted, and this process's session only if there are none.
    if (nothingChosenYet) {
        interactiveSessions(&targets);
        if (targets.isEmpty() && ownSessionKnown) {
            appendUniqueSessionId(&targets, ownSession);
            note = QStringLiteral(
                "no authoritative interactive session was found; using the current process session as a last resort");
        }
    }

    // Nothing is sent without a target. A note explains a deliberate choice and is logged;
    // otherwise the general message is used.
    if (targets.isEmpty()) {
        if (!note.isEmpty()) {
            UpdateLogger::log(QStringLiteral("notifier targeting skipped: %1").arg(note));
            if (error)
                *error = note;
        } else if (error) {
            *error = QStringLiteral("No interactive Windows session is available for notifications.");
        }
        return false;
    }
    if (!note.isEmpty())
        UpdateLogger::log(QStringLiteral("notifier targeting fallback: %1").arg(note));

    const QString home
        = updaterHome.trimmed().isEmpty() ? installationRuntimePaths(installation).updaterHome : updaterHome;
    // Every pipe server must run exactly this program, so a wrong home makes each pipe delivery
    // fail and leaves just the message box.
    const QString expectedNotifierPath
        = cleanPathText(QDir(home).filePath(QString::fromWCharArray(Product::kNotifierExecutableName)));

    bool delivered = false;
    QStringList failures;
    // A failure in one session does not stop the others. The time-out applies to each session
    // anew, so two sessions at 2000 ms may together take 4000 ms or more.
    for (const unsigned long sessionId : std::as_const(targets)) {
        QString sessionError;
        if (sendMessageWithInteractiveFallback(sessionId, message, timeoutMs, expectedNotifierPath, &sessionError)) {
            delivered = true;
            continue;
        }
        failures.append(
            QStringLiteral("session %1: %2")
                .arg(QString::number(sessionId),
                    sessionError.isEmpty() ? QStringLiteral("notification delivery failed") : sessionError));
    }
    // One reached session is enough; failures in the others are then dropped without being
    // reported.
    if (delivered)
        return true;
    // When no session was reached, the reasons are joined into one text, each with its session
    // number.
    if (error) {
        *error = failures.isEmpty() ? QStringLiteral("No notification target session accepted the message.")
                                    : failures.join(QStringLiteral(" | "));
    }
    return false;
}

} // namespace UpdateCore

#pragma once

#include <QString>

namespace UpdateCore {

// One message for the notifier of a Windows session.
struct NotifierMessage {
    QString type; // "info", "error", "success", "restart" or "refresh-readiness"
    QString title; // empty: the notifier's default title
    QString message;
    bool suppressPopup = false; // a silent balloon, and never a message box
};

// The notifier's pipe in one session: "\\.\pipe\Zentrova.Vellion.<session>".
QString notifierPipeNameForSession(unsigned long sessionId);

// Delivers messages to the notifier ("Vellion") of the sessions that should see them, over the
// session's pipe "\\.\pipe\Zentrova.Vellion.<session>", after checking that the pipe is served by
// this installation's notifier executable. Where no notifier answers, a message meant to be seen
// becomes a session message box.
class NotifierClient {
public:
    NotifierClient() = delete;

    // True when at least one target session received the message, through its pipe or its
    // message box; the error text then stays empty. timeoutMs applies to each session. The
    // notifier executable expected is the one in updaterHome, the updater home of the caller's run
    // (which stays its own after the run cleared the record); empty: the installation's as found.
    static bool sendMessage(
        const NotifierMessage& message, QString* error, int timeoutMs, const QString& updaterHome = QString());
};

} // namespace UpdateCore

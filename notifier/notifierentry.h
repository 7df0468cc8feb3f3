#pragma once

#include <QString>
#include <QStringList>

// The notifier program: the self-test, the one long-running instance per user that serves its
// session's pipe, and a second start that asks the running instance to refresh its readiness.

struct NotifierOptions {
    bool selfTest = false;
    bool suppressPopup = false;
    QString title; // trimmed; the self-test's only
    QString message; // trimmed; the self-test's only
};

// The options among the arguments (the program name excluded); matching is case-sensitive,
// unknown arguments are ignored and the last of a repeated option wins.
NotifierOptions parseNotifierOptions(const QStringList& arguments);

// "Vellion.lock" in the per-user folder that makes the notifier one instance per user.
QString notifierLockFilePath();

// Shows one balloon and repairs and checks the notifier's Start-menu shortcut: 0 when the
// balloon was delivered, else 1.
int runNotifierSelfTest(const NotifierOptions& options);

// Sends {"type":"refresh-readiness"} to the pipe, waiting at most timeoutMs in all for a free
// instance and for the server to take the message. This side does not check the server.
bool requestReadinessRefresh(const QString& pipeName, int timeoutMs);

// The whole program after the platform is initialized; returns the exit code.
int runNotifier(int argc, char** argv);

#pragma once

#include <QString>

class QLockFile;

namespace UpdateCore {

// The exit status of a program that could not use its state, its log or its instance lock.
constexpr int kCannotStartExitCode = 2;

// The start-up checks the service program and the notifier share, so that a program that cannot
// work says why instead of running blind.

// The platform state of this process can be kept (Platform::stateIsUsable) and, when checkLog,
// the updater log can be appended to. False with one sentence naming the folder or file.
bool programStateIsUsable(bool checkLog, QString* error);

enum class InstanceLockResult {
    Taken,
    HeldByAnother, // a second start
    Failed, // the lock file cannot be made: no instance holds it
};

// Makes the lock's folder and tries the lock once without waiting.
InstanceLockResult takeInstanceLock(QLockFile& lock, QString* error);

// Whether the lock could be taken as far as this process goes (its folder exists or can be made,
// and this process can write it), without taking it: for a run beside the program's instance,
// which must never make a starting instance think another one holds the lock.
bool instanceLockCanBeMade(const QString& lockFilePath, QString* error);

// In a release build, Qt's and the library's debug, info and warning output stays off the terminal,
// where a user reads the program's own one line; the updater log says what happened. The
// environment variable QT_LOGGING_RULES brings it back ("*.debug=true;*.warning=true").
void keepDiagnosticsOffTheTerminal();

// What a program tells its terminal when its work failed: "<program>: <line> (the updater log is
// <path>)" as one line on standard error, the line as the log has it (Platform::singleLine).
void printFailureWithLog(const QString& program, const QString& line);

// Prints "<program>: <sentence>" as one line on standard error (Platform::singleLine); returns
// kCannotStartExitCode.
int refuseToStart(const QString& program, const QString& sentence);

} // namespace UpdateCore

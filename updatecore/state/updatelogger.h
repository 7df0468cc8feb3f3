#pragma once

#include <QString>

#include <functional>

namespace UpdateCore {

// The library's one log. Every line is "<UTC time> | <message>" with a CR LF line end, appended
// by its own open, write and close; a line that cannot be written is dropped silently. Control
// characters in a message are written as escapes ("\n", "\u001b"), so no inserted value can
// split a line.
class UpdateLogger {
public:
    UpdateLogger() = delete;

    static void log(const QString& message);
    // For an installer that links the library: the line goes to the updater log and to the
    // diagnostic log in the user's temporary folder.
    static void logDiagnostic(const QString& message);

    // The log in use: "updater.log" in the logs folder given below, else the default of
    // UpdateCore::logFilePath().
    static QString logFilePath();
    static QString diagnosticLogFilePath();

    // The logs folder of the process's run once its installation is known (its runtime layout's
    // "Logs"); empty goes back to the default. Process state, never the environment, so that no
    // later path computation of the process follows it.
    static void setLogsDirectory(const QString& logsDirectory);

    // Also hands every message to the observer as it was given (its control characters not yet
    // escaped: the observer makes it safe for where it repeats it, such as one terminal line), on
    // the thread that logs it and whether or not the file took it; an empty one ends that. The
    // observer must not log.
    static void setLineObserver(std::function<void(const QString& line)> observer);
};

} // namespace UpdateCore

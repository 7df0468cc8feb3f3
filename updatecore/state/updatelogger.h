#pragma once

#include <QString>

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

    static QString logFilePath();
    static QString diagnosticLogFilePath();
};

} // namespace UpdateCore

/*
 * Reads the updater's log file and cuts it into messages; the filtered list is built on the full
 * one.
 */
#include "updatelogmessages.h"

#include "sandbox.h"
#include "updatelogger.h"

QStringList updateLogMessages()
{
    QStringList messages;
    const QString text = QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const qsizetype separator = line.indexOf(QStringLiteral(" | "));
        // Only the first separator counts: "T | a | b" gives "a | b".
        messages.append(separator < 0 ? line : line.mid(separator + 3));
    }
    return messages;
}

QStringList updateLogMessagesContaining(const QString& text)
{
    return updateLogMessages().filter(text);
}

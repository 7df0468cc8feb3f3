/*
 * Appends time-stamped lines to the updater log and passes ordinary ones on to an observer. One
 * mutex guards the chosen folder, the observer and the writing, so threads of this process do not
 * mix their lines and a change of folder falls between two lines. The public methods that touch
 * this state lock first and then call helpers that rely on the lock. The mutex is not recursive,
 * so neither a helper nor the observer may call those methods.
 */
#include "updatelogger.h"

#include "runtimepaths.h"

#include <platform/logfile.h>

#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QStandardPaths>

namespace UpdateCore {
namespace {

QMutex& logMutex()
{
    // Built on first use, so logging also works while other static objects are still being set up.
    static QMutex mutex;
    return mutex;
}

// Guarded by the log mutex.
QString& logsDirectoryInUse()
{
    static QString folder;
    return folder;
}

// Guarded by the log mutex.
std::function<void(const QString&)>& lineObserver()
{
    static std::function<void(const QString&)> observer;
    return observer;
}

// Called with the log mutex held.
QString logFilePathInUse()
{
    const QString& folder = logsDirectoryInUse();
    // The free function is meant here; the class's method of that name would wait for the mutex
    // already held.
    if (folder.isEmpty())
        return UpdateCore::logFilePath();
    return QDir::cleanPath(folder + QStringLiteral("/updater.log"));
}

// Log lines carry outside text (paths, errors, client data): every control character, and the
// Unicode line and paragraph separators, is written as an escape, so that no value can end a line
// or forge the next one.
QString escapeControlCharacters(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == u'\r')
            escaped += QLatin1String("\\r");
        else if (unit == u'\n')
            escaped += QLatin1String("\\n");
        else if (unit == u'\t')
            escaped += QLatin1String("\\t");
        else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029)
            escaped += QStringLiteral("\\u%1").arg(uint(unit), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

void appendLine(const QString& path, const QString& line)
{
    // The closing line break is added after escaping, so it is the only one in the entry.
    const QString text = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + QStringLiteral(" | ")
        + escapeControlCharacters(line) + QStringLiteral("\r\n");
    const QByteArray bytes = text.toUtf8();
    Platform::appendToFileNoFollow(path.toStdWString(), std::string_view(bytes.constData(), bytes.size()));
}

} // namespace

void UpdateLogger::log(const QString& message)
{
    QMutexLocker locker(&logMutex());
    appendLine(logFilePathInUse(), message);
    // The observer runs on the logging thread with the mutex held, and gets the message without
    // time stamp or escapes. Diagnostic lines do not reach it.
    if (lineObserver())
        lineObserver()(message);
}

void UpdateLogger::logDiagnostic(const QString& message)
{
    QMutexLocker locker(&logMutex());
    const QString line = QStringLiteral("[manual-diagnostic] %1").arg(message);
    appendLine(logFilePathInUse(), line);
    appendLine(diagnosticLogFilePath(), line);
}

QString UpdateLogger::logFilePath()
{
    QMutexLocker locker(&logMutex());
    return logFilePathInUse();
}

void UpdateLogger::setLogsDirectory(const QString& logsDirectory)
{
    QMutexLocker locker(&logMutex());
    // A blank folder brings back the default log path.
    logsDirectoryInUse() = logsDirectory.trimmed().isEmpty() ? QString() : QDir::cleanPath(logsDirectory);
}

void UpdateLogger::setLineObserver(std::function<void(const QString& line)> observer)
{
    QMutexLocker locker(&logMutex());
    // An empty function switches observing off. Because of the lock, the old observer is no longer
    // running when this returns.
    lineObserver() = std::move(observer);
}

QString UpdateLogger::diagnosticLogFilePath()
{
    // Uses no shared state and takes no lock, which lets logDiagnostic call it while holding the
    // mutex.
    QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (temp.isEmpty())
        temp = QDir::tempPath();
    return QDir::cleanPath(temp + QStringLiteral("/Zentrova/ZentrovaInstaller/manual-diagnostic.log"));
}

} // namespace UpdateCore

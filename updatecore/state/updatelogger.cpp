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
    static QMutex mutex;
    return mutex;
}

// Every "\n" becomes CR LF, as a text-mode file on Windows writes it.
void appendLine(const QString& path, const QString& line)
{
    QString text
        = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + QStringLiteral(" | ") + line + QLatin1Char('\n');
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const QByteArray bytes = text.toUtf8();
    Platform::appendToFileNoFollow(path.toStdWString(), std::string_view(bytes.constData(), bytes.size()));
}

} // namespace

void UpdateLogger::log(const QString& message)
{
    QMutexLocker locker(&logMutex());
    appendLine(UpdateCore::logFilePath(), message);
}

void UpdateLogger::logDiagnostic(const QString& message)
{
    QMutexLocker locker(&logMutex());
    const QString line = QStringLiteral("[manual-diagnostic] %1").arg(message);
    appendLine(UpdateCore::logFilePath(), line);
    appendLine(diagnosticLogFilePath(), line);
}

QString UpdateLogger::logFilePath()
{
    return UpdateCore::logFilePath();
}

QString UpdateLogger::diagnosticLogFilePath()
{
    QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (temp.isEmpty())
        temp = QDir::tempPath();
    return QDir::cleanPath(temp + QStringLiteral("/Zentrova/ZentrovaInstaller/manual-diagnostic.log"));
}

} // namespace UpdateCore

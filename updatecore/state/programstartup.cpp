#include "programstartup.h"

#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/logfile.h>
#include <platform/platform.h>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>

#include <cstdio>

namespace UpdateCore {

bool programStateIsUsable(bool checkLog, QString* error)
{
    std::wstring problem;
    if (!Platform::stateIsUsable(&problem)) {
        *error = QString::fromStdWString(problem);
        return false;
    }
    if (!checkLog)
        return true;
    // An empty append makes the file where it is missing and writes nothing.
    const QString log = UpdateLogger::logFilePath();
    if (const uint32_t code = Platform::appendToFileNoFollow(log.toStdWString(), {}); code != 0) {
        *error = QStringLiteral("The updater log %1 cannot be written: %2.")
                     .arg(QDir::toNativeSeparators(log), QString::fromStdWString(Platform::errorCause(code)));
        return false;
    }
    return true;
}

InstanceLockResult takeInstanceLock(QLockFile& lock, QString* error)
{
    QDir().mkpath(QFileInfo(lock.fileName()).absolutePath());
    if (lock.tryLock(0))
        return InstanceLockResult::Taken;
    if (lock.error() == QLockFile::LockFailedError)
        return InstanceLockResult::HeldByAnother;
    *error = QStringLiteral("The instance lock %1 cannot be created: %2.")
                 .arg(QDir::toNativeSeparators(lock.fileName()),
                     lock.error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                : QStringLiteral("the folder cannot be written"));
    return InstanceLockResult::Failed;
}

void keepDiagnosticsOffTheTerminal()
{
#ifdef QT_NO_DEBUG
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
#endif
}

int refuseToStart(const QString& program, const QString& sentence)
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(program), qUtf8Printable(sentence));
    std::fflush(stderr);
    return kCannotStartExitCode;
}

} // namespace UpdateCore

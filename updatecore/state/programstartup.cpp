/*
 * Provides the checks a program runs before its real work and the one-line messages it prints when
 * it cannot go on. The checks report through an error string and leave printing to the caller.
 * That string must not be null, as it is written without a test on failure, and it is left
 * untouched on success.
 */
#include "programstartup.h"

#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/logfile.h>
#include <platform/platform.h>
#include <platform/text.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>

#include <cstdio>
#include <unistd.h>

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
    // The append really opens the log, so the answer comes from the file system itself and not
    // from a guess based on permissions.
    if (const uint32_t code = Platform::appendToFileNoFollow(log.toStdWString(), {}); code != 0) {
        *error = QStringLiteral("The updater log %1 cannot be written: %2.")
                     .arg(QDir::toNativeSeparators(log), QString::fromStdWString(Platform::errorCause(code)));
        return false;
    }
    return true;
}

namespace {

QString instanceLockFailure(const QString& lockFilePath, bool permissionDenied)
{
    return QStringLiteral("The instance lock %1 cannot be created: %2.")
        .arg(QDir::toNativeSeparators(lockFilePath),
            permissionDenied ? QStringLiteral("permission denied") : QStringLiteral("the folder cannot be written"));
}

} // namespace

InstanceLockResult takeInstanceLock(QLockFile& lock, QString* error)
{
    // The result is not checked, because a folder that could not be made shows up as a failed
    // tryLock just below.
    QDir().mkpath(QFileInfo(lock.fileName()).absolutePath());
    if (lock.tryLock(0))
        return InstanceLockResult::Taken;
    // LockFailedError is how QLockFile reports that another process holds the lock. Other errors
    // mean the lock file could not be created, and must not be mistaken for a second instance.
    if (lock.error() == QLockFile::LockFailedError)
        return InstanceLockResult::HeldByAnother;
    *error = instanceLockFailure(lock.fileName(), lock.error() == QLockFile::PermissionError);
    return InstanceLockResult::Failed;
}

bool instanceLockCanBeMade(const QString& lockFilePath, QString* error)
{
    const QString folder = QFileInfo(lockFilePath).absolutePath();
    QDir().mkpath(folder);
    if (!QFileInfo(folder).isDir()) {
        *error = instanceLockFailure(lockFilePath, false);
        return false;
    }
    // Creating a file in a directory takes both write and search permission on it, hence W_OK
    // together with X_OK. A failure here is reported as permission denied, while a missing folder
    // above is reported as not writable.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        *error = instanceLockFailure(lockFilePath, true);
        return false;
    }
    return true;
}

void keepDiagnosticsOffTheTerminal()
{
#ifdef QT_NO_DEBUG
    // Critical messages are not covered by the rules and still appear. In a build without
    // QT_NO_DEBUG this function does nothing.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
#endif
}

void printFailureWithLog(const QString& program, const QString& line)
{
    // The converted strings are temporaries that live until the call ends, so their pointers are
    // valid only inside this one statement.
    std::fprintf(stderr, "%s: %s (the updater log is %s)\n", qUtf8Printable(program),
        Platform::toUtf8(Platform::singleLine(line.toStdWString())).c_str(),
        qUtf8Printable(QDir::toNativeSeparators(UpdateLogger::logFilePath())));
    std::fflush(stderr);
}

// Returning the exit code lets a caller print the reason and leave main in a single return
// statement.
int refuseToStart(const QString& program, const QString& sentence)
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(program),
        Platform::toUtf8(Platform::singleLine(sentence.toStdWString())).c_str());
    std::fflush(stderr);
    return kCannotStartExitCode;
}

} // namespace UpdateCore

/*
 * Turns an installation root into a mutex name and tries that mutex once, so that two operations
 * on the same root do not overlap. Both acquire() overloads run begin(), which drops an earlier
 * lock and records scope and owner, and then lockRoot(), which opens and tries the mutex; the text
 * overload checks the root in between. release() undoes all of it. After a failed attempt the
 * fields still describe that attempt, so ownership is told by held, not by a filled path or name.
 */
#include "installoperationlock.h"

#include "installregistry.h"
#include "installrootidentity.h"
#include "operationerror.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/installlockname.h>
#include <platform/sharedfolders.h>

#include <QDir>

namespace UpdateCore {
namespace {

// Takes an identity path, not text as the user typed it: the name depends on the text, so both
// sides must start from the same form to meet at one mutex.
QString nameForIdentityPath(const QString& identityPath)
{
    return QString::fromStdWString(Platform::installLockMutexName(identityPath.toStdWString()));
}

QString conflictMessageForIdentityPath(const QString& identityPath)
{
    return QStringLiteral("Another installation, update, or uninstall is already in progress for:\n%1\n\n"
                          "Wait for the other operation to finish and try again.")
        .arg(QDir::toNativeSeparators(identityPath));
}

} // namespace

InstallOperationLock::~InstallOperationLock()
{
    // A mutex can be unlocked only by the thread that owns it, so an object that still holds the
    // lock has to be destroyed on that thread.
    release();
}

// The scope is ignored on purpose of exclusion: a per-user and a machine-wide operation on one
// folder get the same name and block each other.
QString InstallOperationLock::mutexNameFor(const QString& rootPath, InstallScope)
{
    return nameForIdentityPath(installRootIdentityPath(rootPath));
}

QString InstallOperationLock::conflictMessage(const QString& rootPath)
{
    return conflictMessageForIdentityPath(installRootIdentityPath(rootPath));
}

QString InstallOperationLock::normalizedLockPath(const QString& rootPath)
{
    return installRootIdentityPath(rootPath);
}

bool InstallOperationLock::acquire(const QString& rootPath, InstallScope lockScope, const QString& ownerText,
    QString* error, CheckedInstallRoot* checkedRoot)
{
    // Runs before the path check, so a rejected path also costs the object the lock it held
    // before. The log line below relies on the owner and scope set here.
    begin(lockScope, ownerText, error);
    CheckedInstallRoot root;
    QString validationError;
    if (!CheckedInstallRoot::check(rootPath, &root, &validationError)) {
        setError(error, validationError);
        UpdateLogger::log(
            QStringLiteral("install lock rejected unsafe path | owner=%1 | requested_path=%2 | scope=%3 | error=%4")
                .arg(
                    owner, QDir::toNativeSeparators(rootPath), InstallRegistry::scopeToString(scope), validationError));
        return false;
    }
    // Filled before the lock is tried, so it can hold a root even though acquire() returns false.
    if (checkedRoot)
        *checkedRoot = root;
    return lockRoot(root, error);
}

bool InstallOperationLock::acquire(
    const CheckedInstallRoot& root, InstallScope lockScope, const QString& ownerText, QString* error)
{
    begin(lockScope, ownerText, error);
    return lockRoot(root, error);
}

void InstallOperationLock::begin(InstallScope lockScope, const QString& ownerText, QString* error)
{
    if (error)
        error->clear();
    // Has to precede the assignments, because release() resets scope and owner.
    release();
    scope = lockScope;
    owner = ownerText.trimmed();
    if (owner.isEmpty())
        owner = QStringLiteral("unknown");
}

bool InstallOperationLock::lockRoot(const CheckedInstallRoot& root, QString* error)
{
    path = root.path();
    mutexName = nameForIdentityPath(path);
    // An empty path identifies no root, so no mutex is opened for it. The object then has a name
    // but no open handle.
    if (path.isEmpty()) {
        setError(error, QStringLiteral("The install path is empty, so the operation lock cannot be created."));
        return false;
    }
    const QString nativePath = QDir::toNativeSeparators(path);

    // The scope chooses the access rights of the mutex, not its name. Any nonzero result is an
    // error code.
    if (const uint32_t opened
        = handle.open(mutexName.toStdWString(), Platform::installLockAccess(scope == InstallScope::LocalMachine))) {
        const QString folder = QDir::toNativeSeparators(
            QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes)));
        // Only the installer or a program running as root can make the machine's mutex folder, and
        // whoever meets the refusal must learn that, not only the log.
        const bool folderMissing = opened == Platform::Error::PathNotFound;
        setError(error,
            folderMissing ? QStringLiteral("Windows could not create the installation lock: its folder %1 is missing, "
                                           "and only the product's installer running as root makes it.")
                                .arg(folder)
                          : QStringLiteral("Windows could not create the installation lock."));
        UpdateLogger::log(QStringLiteral("install lock error | owner=%1 | path=%2 | mutex=%3 | action=create")
                              .arg(owner, nativePath, mutexName));
        if (folderMissing)
            UpdateLogger::log(QStringLiteral("install lock folder missing | folder=%1").arg(folder));
        return false;
    }

    const uint32_t waitResult = handle.tryLock();
    // Abandoned means that the former owner ended without unlocking. Ownership has passed to this
    // thread all the same, so it counts as acquired and must be unlocked later; treating it as a
    // failure would leave the mutex owned.
    if (waitResult == Platform::WaitResult::Signaled || waitResult == Platform::WaitResult::Abandoned) {
        held = true;
        UpdateLogger::log(
            QStringLiteral("install lock acquired | owner=%1 | path=%2 | mutex=%3").arg(owner, nativePath, mutexName));
        return true;
    }

    // Closed at once, so that a later release() finds nothing open and does not unlock a mutex
    // that this object does not own.
    handle.close();
    // Timeout is the one result that means another owner, so only then does the message ask the
    // user to wait.
    setError(error,
        waitResult == Platform::WaitResult::Timeout
            ? conflictMessageForIdentityPath(path)
            : QStringLiteral("Windows could not acquire the installation lock."));
    UpdateLogger::log(QStringLiteral("install lock conflict | owner=%1 | path=%2 | mutex=%3 | wait_result=%4")
                          .arg(owner, nativePath, mutexName, QString::number(waitResult)));
    return false;
}

void InstallOperationLock::release()
{
    if (handle.isOpen()) {
        // Unlocking needs the handle and therefore comes before close(). The log line needs the
        // fields that are cleared at the end.
        if (held) {
            handle.unlock();
            UpdateLogger::log(QStringLiteral("install lock released | owner=%1 | path=%2 | mutex=%3")
                                  .arg(owner, QDir::toNativeSeparators(path), mutexName));
        }
        handle.close();
    }
    // Reached with a closed handle too, so a repeated call does no more than reset the fields.
    held = false;
    path.clear();
    mutexName.clear();
    owner.clear();
    scope = InstallScope::Unknown;
}

} // namespace UpdateCore

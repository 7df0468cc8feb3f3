#pragma once

#include "checkedinstallroot.h"
#include "installscope.h"

#include <platform/namedmutex.h>

#include <QString>

namespace UpdateCore {

// The machine-wide lock that keeps an update and an uninstall of one installation root apart.
// It is taken at once or not at all, owned by the thread that acquired it (recursively, as a
// Windows mutex is), and released by that thread or when the object goes away.
class InstallOperationLock {
public:
    InstallOperationLock() = default;
    ~InstallOperationLock();
    InstallOperationLock(const InstallOperationLock&) = delete;
    InstallOperationLock& operator=(const InstallOperationLock&) = delete;

    // The lock name of a root, derived from its identity path; the scope does not enter it.
    static QString mutexNameFor(const QString& rootPath, InstallScope scope);
    static QString conflictMessage(const QString& rootPath);
    static QString normalizedLockPath(const QString& rootPath);

    // Releases what the object held, then tries once, without waiting, to own the root's lock.
    bool acquire(
        const CheckedInstallRoot& root, InstallScope scope, const QString& ownerText, QString* error = nullptr);
    // The same for a root given as text, which is checked first; checkedRoot receives it, so that
    // the steps after the lock need not check it again.
    bool acquire(const QString& rootPath, InstallScope scope, const QString& ownerText, QString* error = nullptr,
        CheckedInstallRoot* checkedRoot = nullptr);
    void release();

    bool isHeld() const { return held; }
    QString lockedPath() const { return path; }
    QString lockName() const { return mutexName; }
    QString ownerName() const { return owner; }
    InstallScope lockScope() const { return scope; }

private:
    void begin(InstallScope lockScope, const QString& ownerText, QString* error);
    bool lockRoot(const CheckedInstallRoot& root, QString* error);

    QString path;
    QString mutexName;
    QString owner;
    InstallScope scope = InstallScope::Unknown;
    Platform::NamedMutex handle;
    bool held = false;
};

} // namespace UpdateCore

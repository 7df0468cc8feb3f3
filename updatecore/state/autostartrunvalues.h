#pragma once

#include "installscope.h"

#include <QString>

namespace UpdateCore {

// Autostart Run values: the notifier ("ZentrovaVellion") in the scope's hive, and for per-user
// installations the service program in background mode ("ZentrovaUpdateBackground", always
// the current user's hive). The verify operations clear the error text on entry; the others
// write it only on failure.
class AutoStartRunValues {
public:
    AutoStartRunValues() = delete;

    static bool canWriteRunEntry(InstallScope scope, QString* error = nullptr);
    static QString notifierRunValueName();
    static bool registerNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool verifyNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool unregisterNotifierAutoStart(InstallScope scope, QString* error = nullptr);
    static bool registerUpdaterBackgroundAutoStart(
        InstallScope scope, const QString& servicePath, QString* error = nullptr);
    static bool verifyUpdaterBackgroundAutoStart(
        InstallScope scope, const QString& servicePath, QString* error = nullptr);
    static bool unregisterUpdaterBackgroundAutoStart(InstallScope scope, QString* error = nullptr);
};

} // namespace UpdateCore

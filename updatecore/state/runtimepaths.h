#pragma once

#include "installscope.h"

#include <QString>

namespace UpdateCore {

// The updater's working folders of one scope and the folder holding its executables.
struct ScopedUpdaterRuntimePaths {
    InstallScope scope = InstallScope::Unknown;
    QString runtimeRoot;
    QString logsDirectory;
    QString cacheDirectory;
    QString stagingDirectory;
    QString statusDirectory;
    QString updaterHome;
};

// The folders of a scope; a non-blank updater-home override (the installation's recorded
// updater home) wins over the scope's default home. The environment is read on every call.
ScopedUpdaterRuntimePaths scopedUpdaterRuntimePaths(InstallScope scope, const QString& updaterHomeOverride);

// The per-user runtime root (under LOCALAPPDATA).
QString currentUserUpdaterRootPath();

// The machine-wide updater home ("Zentrova_UPDATER_BROKER_HOME" or under the common files folder).
QString brokerBinariesRootPath();

// The single-instance lock of one of the updater's programs ("Kestrad", "Vellion"), per user:
// "<local app data, else temp>/Zentrova/<program>.lock".
QString programInstanceLockPath(const QString& programName);

// The updater log: "updater.log" in the "Logs" folder of the machine-wide runtime root, which
// "Zentrova_UPDATER_ROOT" moves; it never depends on a scope.
QString logFilePath();

} // namespace UpdateCore

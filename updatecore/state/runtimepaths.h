#pragma once

#include "installationstate.h"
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

// The layout of one run: the folders of a found installation's scope with its recorded updater
// home; for an installation not found, the machine-wide folders. Built once when the installation
// is known and handed to whatever reads or writes those folders (the log, the cache, staging,
// status and readiness records, the notifier's expected executables).
ScopedUpdaterRuntimePaths installationRuntimePaths(const InstallationState& installation);

// The per-user runtime root (under LOCALAPPDATA).
QString currentUserUpdaterRootPath();

// The machine-wide updater home ("Zentrova_UPDATER_BROKER_HOME" or under the common files folder).
QString brokerBinariesRootPath();

// The single-instance lock of one of the updater's programs ("Kestrad", "Vellion"), per user:
// "<local app data, else temp>/Zentrova/<program>.lock".
QString programInstanceLockPath(const QString& programName);

// The default updater log: "updater.log" in the "Logs" folder of the machine-wide runtime root,
// which "Zentrova_UPDATER_ROOT" moves; it never depends on a scope. A run whose installation is
// known logs into its own layout's instead (UpdateLogger::setLogsDirectory).
QString logFilePath();

} // namespace UpdateCore

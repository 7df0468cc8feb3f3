#include "notifierreadiness.h"

#include "componentreadiness.h"
#include "hashverifier.h"
#include "installedexecutable.h"
#include "installregistry.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "updatelogger.h"

#include <QCoreApplication>
#include <QDateTime>

using UpdateCore::UpdateLogger;

bool publishNotifierReadiness(const UpdateCore::InstallationState& state)
{
    if (!state.found) {
        UpdateLogger::log(QStringLiteral("notifier readiness publish skipped: installation state not found"));
        return false;
    }
    const UpdateCore::ScopedUpdaterRuntimePaths paths
        = UpdateCore::scopedUpdaterRuntimePaths(state.scope, state.updaterHome);
    UpdateCore::configureUpdaterRuntimePaths(state);

    const QString processPath = QCoreApplication::applicationFilePath();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UpdateCore::UpdaterComponentReadinessState record;
    record.component = UpdateCore::UpdaterComponent::Notifier;
    record.scope = state.scope;
    record.launchMode = QStringLiteral("notifier");
    record.installRoot = state.installPath;
    record.updaterRoot = paths.runtimeRoot;
    record.updaterHome = state.updaterHome; // as recorded, even when a default home was exported
    record.processPath = processPath;
    record.binarySha256 = HashVerifier::computeSha256(processPath);
    record.installedVersion = state.installedVersion;
    record.componentVersion = UpdateCore::componentFileVersion(processPath);
    record.pid = QCoreApplication::applicationPid();
    record.sessionId = UpdateCore::currentProcessSessionId();
    record.readySinceUtc = now;
    record.heartbeatUtc = now;

    QString error;
    if (!UpdateCore::writeUpdaterComponentReadiness(record, &error)) {
        UpdateLogger::log(QStringLiteral("notifier readiness publish failed: %1").arg(error));
        return false;
    }
    UpdateLogger::log(QStringLiteral("notifier readiness published | scope=%1 | runtime_root=%2 | pid=%3 | session=%4")
                          .arg(UpdateCore::InstallRegistry::scopeToString(state.scope),
                              QString(paths.runtimeRoot).replace(QLatin1Char('\\'), QLatin1Char('/')),
                              QString::number(record.pid), QString::number(record.sessionId)));
    return true;
}

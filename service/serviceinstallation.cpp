/*
 * Publishes the readiness record and turns either outcome into one log line, so that a failure
 * does not hold up the caller's start-up.
 */
#include "serviceinstallation.h"

#include "componentreadiness.h"
#include "installregistry.h"
#include "updatelogger.h"

using namespace UpdateCore;

void publishServiceReadiness(
    const InstallationState& record, const ScopedUpdaterRuntimePaths& layout, const QString& launchMode)
{
    if (!record.found)
        return;
    UpdaterComponentReadinessState readiness;
    QString error;
    // The call fills readiness, from which the success line takes the runtime root and process id.
    if (!publishProcessReadiness(record, layout, UpdaterComponent::BackgroundUpdater, launchMode, &readiness, &error)) {
        UpdateLogger::log(QStringLiteral("service readiness publish failed: %1").arg(error));
        return;
    }
    UpdateLogger::log(QStringLiteral("service readiness published | scope=%1 | runtime_root=%2 | pid=%3 | mode=%4")
                          .arg(InstallRegistry::scopeToString(record.scope), readiness.updaterRoot,
                              QString::number(readiness.pid), launchMode));
}

/*
 * Publishes one readiness record for the notifier process and logs the outcome, returning true
 * only when publishing succeeded. The listener in vellionserver.cpp calls it with its state mutex
 * held and, after a failed first publication, tries again once a later client has connected.
 */
#include "notifierreadiness.h"

#include "componentreadiness.h"
#include "installregistry.h"
#include "updatelogger.h"

using UpdateCore::UpdateLogger;

bool publishNotifierReadiness(
    const UpdateCore::InstallationState& state, const UpdateCore::ScopedUpdaterRuntimePaths& layout)
{
    if (!state.found) {
        UpdateLogger::log(QStringLiteral("notifier readiness publish skipped: installation state not found"));
        return false;
    }
    UpdateCore::UpdaterComponentReadinessState record;
    QString error;
    if (!UpdateCore::publishProcessReadiness(
            state, layout, UpdateCore::UpdaterComponent::Notifier, QStringLiteral("notifier"), &record, &error)) {
        UpdateLogger::log(QStringLiteral("notifier readiness publish failed: %1").arg(error));
        return false;
    }
    // The values come from the record that publishing filled in; the root is copied because
    // replace changes the string in place.
    UpdateLogger::log(QStringLiteral("notifier readiness published | scope=%1 | runtime_root=%2 | pid=%3 | session=%4")
                          .arg(UpdateCore::InstallRegistry::scopeToString(state.scope),
                              QString(record.updaterRoot).replace(QLatin1Char('\\'), QLatin1Char('/')),
                              QString::number(record.pid), QString::number(record.sessionId)));
    return true;
}

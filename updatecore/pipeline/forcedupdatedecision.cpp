#include "forcedupdatedecision.h"

#include "operationerror.h"
#include "semanticversion.h"

namespace UpdateCore {

namespace {

} // namespace

bool validateForceUpdateManifestConfig(const QString& version, const QString& forceUpdateVersion, QString* error)
{
    if (error)
        error->clear();
    const QString force = forceUpdateVersion.trimmed();
    if (force.isEmpty())
        return true;
    const QString manifestVersion = version.trimmed();
    if (!SemanticVersion::isValid(manifestVersion)) {
        setError(error, QStringLiteral("Manifest package version is invalid."));
        return false;
    }
    if (!SemanticVersion::isValid(force)) {
        setError(error, QStringLiteral("Manifest force_update_version is invalid."));
        return false;
    }
    bool ok = false;
    const int order = SemanticVersion::compare(manifestVersion, force, &ok);
    if (!ok) {
        setError(error, QStringLiteral("Version comparison failed."));
        return false;
    }
    if (order < 0) {
        setError(error, QStringLiteral("Manifest version must be greater than or equal to force_update_version."));
        return false;
    }
    return true;
}

int determineForceUpdateDecision(
    const QString& installedVersion, const QString& manifestVersion, const QString& forceUpdateVersion, QString* error)
{
    if (error)
        error->clear();
    const QString force = forceUpdateVersion.trimmed();
    if (force.isEmpty())
        return ForceUpdateDecision::NotRequired;
    if (!validateForceUpdateManifestConfig(manifestVersion, force, error))
        return ForceUpdateDecision::Invalid;

    const QString installed = installedVersion.trimmed();
    if (!SemanticVersion::isValid(installed)) {
        setError(error, QStringLiteral("Installed version is invalid."));
        return ForceUpdateDecision::Invalid;
    }
    bool ok = false;
    const int manifestOrder = SemanticVersion::compare(manifestVersion.trimmed(), installed, &ok);
    if (!ok) {
        setError(error, QStringLiteral("Version comparison failed."));
        return ForceUpdateDecision::Invalid;
    }
    if (manifestOrder < 0) {
        setError(
            error, QStringLiteral("Manifest version is older than the installed version. Refusing forced downgrade."));
        return ForceUpdateDecision::Invalid;
    }
    const int forceOrder = SemanticVersion::compare(installed, force, &ok);
    if (!ok) {
        setError(error, QStringLiteral("Version comparison failed."));
        return ForceUpdateDecision::Invalid;
    }
    return forceOrder < 0 ? ForceUpdateDecision::Required : ForceUpdateDecision::NotRequired;
}

} // namespace UpdateCore

/*
 * Decides from three version texts whether an update must be forced. determineForceUpdateDecision
 * first has validateForceUpdateManifestConfig judge the manifest's own pair, then brings in the
 * installed version. Both trim what they compare and take an empty force version as no demand, and
 * a refusal leaves its reason in the error text.
 */
#include "forcedupdatedecision.h"

#include "operationerror.h"
#include "semanticversion.h"

namespace UpdateCore {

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
    // A force version above the manifest's could not be reached by installing this manifest: 1.4.0
    // with a force version of 1.5.0 is refused, equal versions pass.
    if (SemanticVersion::compare(manifestVersion, force) < 0) {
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
    // Without a force version the answer is given before the other two are looked at, so they need
    // not be valid.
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
    // All three versions are valid by now, and a comparison of valid versions cannot fail.
    if (SemanticVersion::compare(manifestVersion.trimmed(), installed) < 0) {
        setError(
            error, QStringLiteral("Manifest version is older than the installed version. Refusing forced downgrade."));
        return ForceUpdateDecision::Invalid;
    }
    // The bound itself is enough: with a force version of 1.3.0, installed 1.2.9 gives Required
    // and 1.3.0 gives NotRequired.
    return SemanticVersion::compare(installed, force) < 0 ? ForceUpdateDecision::Required
                                                          : ForceUpdateDecision::NotRequired;
}

} // namespace UpdateCore

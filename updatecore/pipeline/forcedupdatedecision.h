#pragma once

#include <QString>

namespace UpdateCore {

// Result of determineForceUpdateDecision, kept as plain int values.
namespace ForceUpdateDecision {
enum Value : int {
    NotRequired = 0,
    Required = 1,
    Invalid = 2, // versions invalid, not comparable, or the manifest would downgrade
};
} // namespace ForceUpdateDecision

// True when the manifest's two versions fit together; an empty force version always fits.
bool validateForceUpdateManifestConfig(
    const QString& version, const QString& forceUpdateVersion, QString* error = nullptr);
// One of ForceUpdateDecision; Invalid comes with the reason in error.
int determineForceUpdateDecision(const QString& installedVersion, const QString& manifestVersion,
    const QString& forceUpdateVersion, QString* error = nullptr);

} // namespace UpdateCore

#pragma once

#include "installationstate.h"

#include <QString>

namespace UpdateCore {

// The installation whose updater home holds executableName at executablePath, so a running
// component finds the record it was installed by. Paths compare as absolute clean text, letter case
// ignored. The result is not found when no record names that place.
InstallationState findInstallationByUpdaterExecutable(const QString& executablePath, const QString& executableName);

} // namespace UpdateCore

#pragma once

#include "installationstate.h"

#include <QString>

namespace UpdateCore {

// Exports the installation's runtime root and updater home as "Zentrova_UPDATER_ROOT" and
// "Zentrova_UPDATER_BROKER_HOME" (native separators), so every later path computation of the
// process lands in the same folders. A record not found, or an empty path, changes nothing.
void configureUpdaterRuntimePaths(const InstallationState& state);

// Checks each runtime folder of the installation as a root that may be changed and creates it:
// the runtime root, its "Logs", "Cache", "Staging" and "Status" folders, then the updater home.
bool ensureUpdaterRuntimeLayout(const InstallationState& state, QString* error = nullptr);

} // namespace UpdateCore

#pragma once

#include "installationstate.h"
#include "runtimepaths.h"

#include <QString>

namespace UpdateCore {

// The process logs into the layout's "Logs" folder from now on; the caller hands the same layout
// to every other reader of its folders. No environment variable is set, so a later computation of
// another scope's folders still finds that scope's own. A blank runtime root changes nothing.
void useUpdaterRuntimeLayout(const ScopedUpdaterRuntimePaths& layout);

// The layout of a run of the installation (installationRuntimePaths), which the process then uses
// as above when the installation was found.
ScopedUpdaterRuntimePaths configureUpdaterRuntimePaths(const InstallationState& state);

// Checks each runtime folder of the installation as a root that may be changed and creates it:
// the runtime root, its "Logs", "Cache", "Staging" and "Status" folders, then the updater home.
bool ensureUpdaterRuntimeLayout(const InstallationState& state, QString* error = nullptr);

} // namespace UpdateCore

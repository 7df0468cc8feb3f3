#pragma once

#include "installationstate.h"
#include "runtimepaths.h"

// Publishes the notifier's readiness record for its installation under the runtime root of the
// notifier's layout, so that an installer can tell that the notifier of this session is alive.
// True when the record was written. Any thread.
bool publishNotifierReadiness(
    const UpdateCore::InstallationState& state, const UpdateCore::ScopedUpdaterRuntimePaths& layout);

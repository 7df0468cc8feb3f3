#pragma once

#include "installationstate.h"
#include "runtimepaths.h"

#include <QString>

// The readiness record of this service program.

// Writes this process's readiness record ("Kestrad.ready.json") under the runtime root of the
// run's layout; the outcome is only logged. A record not found is ignored.
void publishServiceReadiness(const UpdateCore::InstallationState& record,
    const UpdateCore::ScopedUpdaterRuntimePaths& layout, const QString& launchMode);

#pragma once

#include "installationstate.h"

// Publishes the notifier's readiness record for its installation, so that an installer can tell
// that the notifier of this session is alive; also exports the installation's runtime
// environment variables. True when the record was written. Any thread.
bool publishNotifierReadiness(const UpdateCore::InstallationState& state);

#pragma once

#include "installationstate.h"

#include <QString>

// The readiness record of this service program.

// Exports the record's runtime folders to the environment and writes this process's readiness
// record ("Kestrad.ready.json") under its runtime root; the outcome is only logged. A record not
// found is ignored.
void publishServiceReadiness(const UpdateCore::InstallationState& record, const QString& launchMode);

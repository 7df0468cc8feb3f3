#pragma once

#include "installationstate.h"

#include <QString>

// The installation this service program works on, and its readiness record.

// Absolute, "/"-separated and cleaned; not trimmed.
QString normalizePath(const QString& path);

// The installation whose updater home holds the program at ownPath (the local-machine record wins),
// else the fallback for the scope hint: for a per-user or machine-wide hint the found record of that
// scope or a not-found record of that scope; for Unknown whatever the registry prefers.
UpdateCore::InstallationState resolveInstallationStateForExecutable(
    UpdateCore::InstallScope hint, const QString& ownPath);
// The same for the running executable.
UpdateCore::InstallationState resolveInstallationStateForCurrentProcess(UpdateCore::InstallScope hint);

// Exports the record's runtime folders to the environment and writes this process's readiness
// record ("Kestrad.ready.json") under its runtime root; the outcome is only logged. A record not
// found is ignored.
void publishServiceReadiness(const UpdateCore::InstallationState& record, const QString& launchMode);

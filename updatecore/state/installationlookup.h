#pragma once

#include "installationstate.h"

#include <product/productnames.h>

#include <QString>

namespace UpdateCore {

// The installation whose updater home holds executableName at executablePath, so a running
// component finds the record it was installed by. Paths compare as absolute clean text, letter case
// ignored. The result is not found when no record names that place.
InstallationState findInstallationByUpdaterExecutable(const QString& executablePath, const QString& executableName);

// The installation a program of the updater serves: the one whose updater home holds executableName
// at programPath (the local-machine record wins); else, for a per-user or machine-wide hint, the found
// record of that scope or a not-found record of that scope; for Unknown whatever the registry prefers.
// When no record names the program and a hive could not be read (damaged, denied), the result is
// not found, and readError, when given, names the hive and the cause (empty otherwise): the record
// of that hive may be the program's own, so no other record stands in for it.
InstallationState resolveInstallationForProgram(const QString& programPath, const wchar_t* executableName,
    InstallScope hint = InstallScope::Unknown, QString* readError = nullptr);

// The same for the running executable, known by its file name in the updater home
// (Product::kServiceExecutableName or Product::kNotifierExecutableName).
InstallationState resolveInstallationForCurrentProcess(
    const wchar_t* executableName, InstallScope hint = InstallScope::Unknown, QString* readError = nullptr);

} // namespace UpdateCore

#pragma once

#include "installationstate.h"

#include <QString>

namespace UpdateCore {

// The Programs and Features (Uninstall) entry "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<display
// name>" in the scope's hive. All three clear the error text on entry.

class ProgramsAndFeatures {
public:
    ProgramsAndFeatures() = delete;

    // "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Zentrova", the product's own entry.
    static QString uninstallRegistrySubKey();
};

// The entry's display name for a record: its product name, "Zentrova" when that is empty.
QString programsAndFeaturesDisplayName(const InstallationState& state);

// A blank display name, or one holding "\", names no entry of its own (it would address the Uninstall key
// itself or another product's entry): all three refuse it with their failure message.

// Writes the entry's values in a fixed order, stopping at the first failure (nothing rolled back).
// "DisplayIcon" is written only for a non-empty icon path, "EstimatedSize" only for an estimate above 0.
bool registerProgramsAndFeatures(const QString& displayName, const QString& displayVersion, const QString& publisher,
    const QString& installLocation, const QString& uninstallerPath, const QString& iconPath, long long estimatedSizeKiB,
    InstallScope scope, QString* error = nullptr);

// registerProgramsAndFeatures for a record: its product name, publisher "Zentrova", its root and scope.
bool refreshProgramsAndFeatures(const InstallationState& state, const QString& displayVersion,
    const QString& uninstallerPath, const QString& iconPath, long long estimatedSizeKiB, QString* error = nullptr);

// The entry's "EstimatedSize" in KiB for a record; 0 when the entry or the value is missing.
long long programsAndFeaturesEstimatedSizeKiB(const InstallationState& state);

// Deletes the entry; an unknown scope deletes it from both hives. A missing entry is success.
bool unregisterProgramsAndFeatures(const QString& displayName, InstallScope scope, QString* error = nullptr);

} // namespace UpdateCore

#pragma once

#include "installationstate.h"

#include <QList>
#include <QString>

namespace UpdateCore {

// The installation record "SOFTWARE\Zentrova\Zentrova" in the hive of its scope (current user
// or local machine). Nothing is cached: every call goes to the registry again.
//
// Writers set the error text only when they fail and leave it untouched on success.
class InstallationRecord {
public:
    InstallationRecord() = delete;

    static QString scopeToString(InstallScope scope);
    // Accepts "current-user", "currentuser", "local-machine", "localmachine" and "machine" in
    // any letter case; anything else is Unknown.
    static InstallScope parseScopeString(const QString& text);
    static QString appRegistrySubKey();

    // The record of the preferred scope's hive, else of the other hive, else the empty record.
    // A read repairs the stored scope and version (written back; failures ignored).
    static InstallationState readInstallationState(InstallScope preferred);
    // The record of that scope's hive only; Unknown reads nothing. A hive that cannot be read
    // (damaged, denied) reads as no record, and readError, when given, tells it apart: a sentence
    // naming the hive and the cause (nothing is repaired then); empty when the hive was read.
    static InstallationState readInstallationStateExact(InstallScope scope, QString* readError = nullptr);
    // The machine-wide record, then the per-user one, those found; readError receives the first
    // hive that could not be read, as above.
    static QList<InstallationState> readAllInstallationStates(QString* readError = nullptr);

    // Writes the nine values in a fixed order, stopping at the first failure (no rollback).
    static bool writeInstallationState(const InstallationState& state, QString* error = nullptr);
    static bool updateLastUpdateCheck(InstallScope scope, const QDateTime& time, QString* error = nullptr);
    static bool updateLastSuccessfulUpdate(InstallScope scope, const QDateTime& time, QString* error = nullptr);
    static bool updateInstalledVersion(InstallScope scope, const QString& version, QString* error = nullptr);
    static bool setUpdaterInstalled(InstallScope scope, bool installed, QString* error = nullptr);
    // Deletes the record's key; a missing key is success.
    static bool clearInstallationState(InstallScope scope, QString* error = nullptr);
    // Creates the key when missing and writes and deletes a probe value.
    static bool canWriteInstallationState(InstallScope scope, QString* error = nullptr);
};

} // namespace UpdateCore

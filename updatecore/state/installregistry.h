#pragma once

#include "installationstate.h"

#include <QList>
#include <QString>

namespace UpdateCore {

// The installation record "SOFTWARE\Zentrova\Zentrova" in the hive of its scope (current user
// or local machine), scope resolution and the usability of recorded installations. Nothing is
// cached: every call goes to the registry again.
//
// Writers set the error text only when they fail and leave it untouched on success; checking and
// resolving operations clear it on entry.
class InstallRegistry {
public:
    InstallRegistry() = delete;

    static QString scopeToString(InstallScope scope);
    // Accepts "current-user", "currentuser", "local-machine", "localmachine" and "machine" in
    // any letter case; anything else is Unknown.
    static InstallScope parseScopeString(const QString& text);
    static QString appRegistrySubKey();
    // "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Zentrova" (see programsandfeatures.h).
    static QString uninstallRegistrySubKey();

    // The record of the preferred scope's hive, else of the other hive, else the empty record.
    // A read repairs the stored scope and version (written back; failures ignored).
    static InstallationState readInstallationState(InstallScope preferred);
    // The record of that scope's hive only; Unknown reads nothing.
    static InstallationState readInstallationStateExact(InstallScope scope);
    // The machine-wide record, then the per-user one, those found.
    static QList<InstallationState> readAllInstallationStates();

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

    // Autostart Run values: the notifier ("ZentrovaVellion") in the scope's hive, and for per-user
    // installations the service program in background mode ("ZentrovaUpdateBackground", always
    // the current user's hive). The verify operations clear the error text on entry.
    static bool canWriteRunEntry(InstallScope scope, QString* error = nullptr);
    static QString notifierRunValueName();
    static bool registerNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool verifyNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool unregisterNotifierAutoStart(InstallScope scope, QString* error = nullptr);
    static bool registerUpdaterBackgroundAutoStart(
        InstallScope scope, const QString& servicePath, QString* error = nullptr);
    static bool verifyUpdaterBackgroundAutoStart(
        InstallScope scope, const QString& servicePath, QString* error = nullptr);
    static bool unregisterUpdaterBackgroundAutoStart(InstallScope scope, QString* error = nullptr);

    // The notifier's Start-menu shortcut "Zentrova.lnk" (hidden, AppUserModelID
    // "Zentrova.Zentrova.Vellion") in the Programs folder of the scope. It targets the recorded main
    // executable when that exists, else the notifier. The verify operation clears the error text
    // on entry; the others write it only on failure. See notifiershortcut.cpp.
    static bool ensureNotifierToastShortcut(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool verifyNotifierToastShortcut(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool removeNotifierToastShortcut(InstallScope scope, QString* error = nullptr);

    // Clears a record of the scope that is no longer usable, with everything registered for it (Run
    // values, shortcut, Programs and Features entry); the files are not touched. True only when a
    // stale record was found and all five removals succeeded; reason tells why it was stale.
    static bool clearStaleInstallationStateIfInvalid(
        InstallScope scope, QString* reason = nullptr, QString* error = nullptr);

    // The scope of an installation folder; never Unknown. See resolveInstallScope.
    static InstallScope resolveInstallScopeForPath(
        const QString& path, bool elevated, InstallScope explicitScope, QString* reason = nullptr);
    // The same for the current process's elevation and no explicit scope.
    static InstallScope detectScopeForInstallPath(const QString& path);
    // The found records that pass installationStateLooksUsable, machine-wide first.
    static QList<InstallationState> readUsableInstallationStates();
    // The first usable record that belongs to the folder, else readInstallationState(Unknown).
    static InstallationState readInstallationStateForInstallPath(const QString& path);
};

} // namespace UpdateCore

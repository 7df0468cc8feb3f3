#pragma once

#include "checkedinstallroot.h"
#include "installationstate.h"

#include <QList>
#include <QString>

namespace UpdateCore {

struct InstallScopeResolutionInput {
    QString installPath; // the folder to judge
    QList<InstallationState> usableStates; // the usable records to match against
    bool elevated = false;
    InstallScope explicitScope = InstallScope::Unknown; // Unknown: none forced
};

struct InstallScopeResolution {
    InstallScope scope = InstallScope::Unknown;
    QString reason;
    bool definitive = false; // decided by an explicit scope or a persisted record
};

// The scope of an installation folder: an explicit scope, else a usable record of the same
// root, else the folder's location (machine or user folders), else the elevation.
InstallScopeResolution resolveInstallScope(const InstallScopeResolutionInput& input);

// Whether a record still describes a real, safe installation that may be updated; reason
// receives the first failing check.
bool installationStateLooksUsable(const InstallationState& state, QString* reason = nullptr);
// The same for a record whose root the caller has checked already (the root the record names),
// which is not resolved again.
bool installationStateLooksUsable(
    const InstallationState& state, const CheckedInstallRoot& checkedRoot, QString* reason = nullptr);

// The scope and the usable records of installation folders, read from the registry.
class InstallScopeResolver {
public:
    InstallScopeResolver() = delete;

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

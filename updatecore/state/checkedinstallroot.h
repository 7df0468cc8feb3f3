#pragma once

#include <platform/fileidentity.h>

#include <QString>

namespace UpdateCore {

// An installation root that passed the gate (validateInstallRootForMutation): its identity path,
// and the folder it named then as an object. Only check() makes one, so the lock, the installer,
// finalization and rollback take it instead of resolving the root's text again.
class CheckedInstallRoot {
public:
    CheckedInstallRoot() = default;

    // The gate, once; the output is written only on success.
    static bool check(const QString& path, CheckedInstallRoot* root, QString* error = nullptr);

    bool isChecked() const { return !identityPath.isEmpty(); }
    // The resolved physical path, "/" separated.
    const QString& path() const { return identityPath; }
    // The folder at the root when it was checked; not known when there was none yet.
    const Platform::FileIdentity& folder() const { return checkedFolder; }

    // Whether the root still names what was checked: the same folder, never a link; a root that
    // did not exist may since have become a real folder. The reason when it does not.
    bool stillInPlace(QString* error = nullptr) const;

private:
    QString identityPath;
    Platform::FileIdentity checkedFolder;
};

} // namespace UpdateCore

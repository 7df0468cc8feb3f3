#pragma once

#include <QString>

namespace UpdateCore {

// The physical identity of an installation root. Two path texts name the same installation
// when their identity paths are equal ignoring case. Paths use "/" separators.
struct InstallRootIdentity {
    QString requestedPath;
    QString normalizedPath;
    QString physicalPath;
    QString identityPath;
    QString existingAncestorPath;
    QString existingAncestorPhysicalPath;
    bool targetExists = false;
    bool reparsePointSeen = false;
};

// Resolves a root's physical identity and refuses roots that are unsafe to modify. The output
// is written only on success.
bool resolveInstallRootIdentity(const QString& path, InstallRootIdentity* identity = nullptr, QString* error = nullptr);

// The gate before any change under a root: resolveInstallRootIdentity plus "an existing root
// is a folder".
bool validateInstallRootForMutation(
    const QString& path, InstallRootIdentity* identity = nullptr, QString* error = nullptr);

// The identity path of a root, or the path as an absolute cleaned path when it is refused.
QString installRootIdentityPath(const QString& path);

// Whether two paths name the same installation root.
bool installRootIdentityMatches(const QString& first, const QString& second);

} // namespace UpdateCore

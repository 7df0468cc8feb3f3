#pragma once

#include "installationstate.h"

#include <QString>

namespace UpdateCore {

// The install marker: ".Zentrova/install.marker.json" in an installation root, which tells the
// uninstaller from inside the root what is installed there. Rewritten in place; its
// "install_id" survives every rewrite. Neither the folder nor the file is used through a link.
bool writeInstallMarker(const InstallationState& state, const QString& mainExeSha256, const QString& uninstallerPath,
    const QString& uninstallerSha256, QString* error = nullptr);

// The "install_id" and "install_path" of the marker in a folder (read without following a link);
// false when there is no readable marker.
bool readInstallMarkerIdentity(const QString& folder, QString* installId, QString* installPath);

// Deletes the marker and then its folder when that is empty; nothing is reported.
void clearInstallMarker(const QString& installRoot);

} // namespace UpdateCore

#pragma once

#include "checkedinstallroot.h"

#include <QString>

#include <functional>

// The two ways of moving a backup folder back into place; each returns true when the backup now
// sits at the target. Empty means the built-in operation.
struct RollbackHooks {
    // MoveFileEx of the backup onto the installation root, replacing what exists.
    std::function<bool(const QString& source, const QString& target)> move;
    // Rename of the backup, inside its parent folder, to the installation root's folder name.
    std::function<bool(const QString& source, const QString& target)> rename;
};

// Puts the previous installation back from the backup folder that the package installer left
// beside the installation root: the partial installation goes, then the backup is moved into
// place, or else its contents are copied into a new installation folder (the backup then stays).
// Only files are restored. False with one error text when the previous installation is not back.
// The root is the one the update checked and replaced.
bool rollbackUpdatedInstallation(const UpdateCore::CheckedInstallRoot& root, const QString& backupPath,
    QString* error = nullptr, const RollbackHooks& hooks = {});

/*
 * Ties an install path that passed validation to the identity of the folder found there, so later
 * steps can ask whether the path still leads to the same folder. check() records path and identity
 * together, and stillInPlace() reads the identity again and compares.
 */
#include "checkedinstallroot.h"

#include "installrootidentity.h"
#include "operationerror.h"
#include "updatejournal.h"

#include <platform/fileops.h>

#include <QDir>

namespace UpdateCore {

bool CheckedInstallRoot::check(const QString& path, CheckedInstallRoot* root, QString* error)
{
    InstallRootIdentity identity;
    if (!validateInstallRootForMutation(path, &identity, error))
        return false;
    CheckedInstallRoot checked;
    checked.identityPath = identity.identityPath;
    checked.checkedFolder = folderIdentity(identity.identityPath);
    // The gate saw a folder, yet its identity cannot be read now. Recorded as not known, it would
    // let stillInPlace() accept whatever folder turned up later.
    if (identity.targetExists && !checked.checkedFolder.known)
        return fail(error,
            QStringLiteral("The install folder %1 changed while it was checked.")
                .arg(QDir::toNativeSeparators(identity.identityPath)));
    if (root)
        *root = checked;
    return true;
}

bool CheckedInstallRoot::stillInPlace(QString* error) const
{
    if (!isChecked())
        return fail(error, QStringLiteral("The install path is not safe for automatic replacement."));
    const Platform::FileIdentity now = folderIdentity(identityPath);
    // With no folder recorded, a path that is still missing passes too; an entry that exists but
    // yields no identity does not.
    const bool inPlace = checkedFolder.known
        ? now == checkedFolder
        : now.known || Platform::entryKind(identityPath.toStdWString()) == Platform::EntryKind::Missing;
    if (inPlace)
        return true;
    return fail(error,
        QStringLiteral("The install folder %1 is no longer the folder that was checked.")
            .arg(QDir::toNativeSeparators(identityPath)));
}

} // namespace UpdateCore

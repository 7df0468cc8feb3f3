/*
 * Puts a backed-up installation back at the install root, trying the cheapest way first.
 * rollbackUpdatedInstallation checks its inputs, clears the root, tries a move and then a rename,
 * and recreates the root and copies the backup entry by entry when both fail. The checks come
 * before the removal, so a missing backup does not cost what is left at the root. The helpers turn
 * platform error codes into true or false, and fail carries the text of a failure to the caller.
 */
#include "installationrollback.h"

#include "operationerror.h"
#include "treeremoval.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/nofollowfiles.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {

using UpdateCore::fail;

std::wstring wide(const QString& path)
{
    return path.toStdWString();
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Any platform error becomes false, which sends the rollback on to the rename rather than ending
// it.
bool defaultMove(const QString& source, const QString& target)
{
    return Platform::moveFile(wide(native(source)), wide(native(target)), Platform::MoveFlag::ReplaceExisting)
        == Platform::Error::Success;
}

bool defaultRename(const QString& source, const QString& target)
{
    return Platform::renameEntry(wide(source), wide(target)) == Platform::Error::Success;
}

// Hidden and system marks go with a copied entry as CopyFile keeps them.
void copyAttributes(const QString& source, const QString& target)
{
    uint32_t attributes = 0;
    // Unreadable attributes are passed over: a lost hidden mark does not fail a restore whose
    // contents were copied.
    if (Platform::getFileAttributes(wide(source), &attributes) != Platform::Error::Success)
        return;
    // Only these two marks are carried over: a hidden, read-only entry gives a target that is set
    // hidden. With neither mark the target is not touched.
    const uint32_t kept = attributes & (Platform::FileAttribute::Hidden | Platform::FileAttribute::System);
    if (kept)
        Platform::setFileAttributes(wide(target), kept);
}

// The copy calls this for the parent of each file, so it relies on a folder that already exists
// counting as success.
bool createFolder(const QString& path)
{
    return Platform::createFolderNoFollow(wide(path)) == Platform::Error::Success;
}

// Copies the backup's entries into the recreated root. Links are recreated as links, never
// followed; a FIFO, socket or device is refused by the copy instead of being read.
bool copyBackupContents(const QString& backupPath, const QString& installRoot, QString* error)
{
    const QDir backup(backupPath);
    const QDir root(installRoot);
    // Hidden and System are needed for a full restore, as Qt leaves out such entries, broken links
    // among them, by default. Without FollowSymlinks the iterator does not descend into linked
    // folders.
    QDirIterator it(backupPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        // With backup /opt/app.old and root /opt/app, the entry /opt/app.old/bin/tool gets the
        // target /opt/app/bin/tool.
        const QString target = root.filePath(backup.relativeFilePath(entry));
        const Platform::EntryKind kind = Platform::entryKind(wide(entry));
        if (kind == Platform::EntryKind::Directory) {
            if (!createFolder(target))
                return fail(error, QStringLiteral("Failed to create directory: %1").arg(native(target)));
            copyAttributes(entry, target);
            continue;
        }

        const QString source = QFileInfo(entry).absoluteFilePath();
        // An entry can vanish between the listing and this point; the copy then fails as a whole
        // instead of leaving a gap unreported.
        if (kind == Platform::EntryKind::Missing)
            return fail(error, QStringLiteral("Source file was not found: %1").arg(native(source)));
        const QString parent = QFileInfo(target).absolutePath();
        if (!createFolder(parent))
            return fail(error, QStringLiteral("Failed to create directory: %1").arg(native(parent)));
        // An entry already at the target is deleted first, so the copy or the new link starts from
        // a free name.
        if (Platform::entryKind(wide(target)) != Platform::EntryKind::Missing
            && Platform::deleteFile(wide(target)) != Platform::Error::Success)
            return fail(error, QStringLiteral("Failed to replace file: %1").arg(native(target)));
        const uint32_t copied = Platform::isLink(kind) ? Platform::copyLink(wide(source), wide(target))
                                                       : Platform::copyFile(wide(source), wide(target), false);
        if (copied != Platform::Error::Success)
            return fail(error, QStringLiteral("Failed to copy file from %1 to %2").arg(native(source), native(target)));
        if (!Platform::isLink(kind))
            copyAttributes(source, target);
    }
    return true;
}

} // namespace

bool rollbackUpdatedInstallation(
    const UpdateCore::CheckedInstallRoot& root, const QString& backupPath, QString* error, const RollbackHooks& hooks)
{
    if (error)
        error->clear();
    if (!root.isChecked())
        return fail(error, QStringLiteral("The install path is not safe for automatic replacement."));
    const QString& installRoot = root.path();
    // The blank test is needed beside exists(): QDir takes an empty path as the working directory,
    // which would pass as a backup.
    if (backupPath.trimmed().isEmpty() || !QDir(backupPath).exists())
        return fail(error, QStringLiteral("The previous installation backup is not available."));

    // A link at the root goes as itself: what it points to is not the installation.
    const Platform::EntryKind rootKind = Platform::entryKind(wide(installRoot));
    if ((rootKind == Platform::EntryKind::Directory || rootKind == Platform::EntryKind::DirectoryLink)
        && !UpdateCore::removeTreeNoFollow(installRoot))
        return fail(error, QStringLiteral("Failed to remove the partially updated installation."));

    const auto move = hooks.move ? hooks.move : defaultMove;
    const auto rename = hooks.rename ? hooks.rename : defaultRename;
    const QFileInfo backupInfo(backupPath);
    const QDir backupParent = backupInfo.absoluteDir();
    // The rename runs only if the move fails. Its target is built in the backup's parent, so it
    // reaches the root only when both are siblings: /opt/app.old becomes /opt/app.
    if (move(backupPath, installRoot)
        || rename(
            backupParent.filePath(backupInfo.fileName()), backupParent.filePath(QFileInfo(installRoot).fileName())))
        return true;

    UpdateCore::UpdateLogger::log(
        QStringLiteral("service rollback warning: backup rename restore failed, attempting copy-based restore"));
    // The root was removed above, so the copy needs a new one. Copying only reads the backup,
    // which stays whole if a later step fails.
    if (!createFolder(installRoot))
        return fail(error,
            QStringLiteral("Failed to recreate the install directory while restoring the previous installation."));
    QString copyError;
    if (!copyBackupContents(backupPath, installRoot, &copyError))
        return fail(error,
            copyError.isEmpty() ? QStringLiteral("Failed to restore the previous installation from the backup copy.")
                                : copyError);
    UpdateCore::UpdateLogger::log(
        QStringLiteral("service rollback restored the previous installation by copying backup contents"));
    return true;
}

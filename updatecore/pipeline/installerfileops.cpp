/*
 * Places, moves and restores the folder trees of an installation, one entry at a time where a
 * single rename will not do. Copying and moving share one walk, TreePlacement, which differs only
 * in whether the source may be given up; for a move, readyStagedTreeForMove runs first and its
 * result tells the walk which folders to try as one rename. Rollback goes the other way:
 * restoreBackupAfterFailedReplacement clears the installation folder, renames the backup into
 * place and copies it only if that fails. The long loops process Qt events before they ask their
 * cancel hook, so a caller's objects may get events in the middle of an operation.
 */
#include "installerfileops.h"

#include "operationerror.h"
#include "pathtext.h"
#include "treeremoval.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/treemove.h>
#include <platform/volumes.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace UpdateCore::InstallerFileOps {
namespace {

// Hidden and system entries have to be asked for, as Qt leaves them out of a listing otherwise and
// they would be missing from the placed or restored tree.
constexpr QDir::Filters kFullEntryFilter = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
constexpr int kBusyRetrySliceMs = 100;

Platform::EntryKind kindOf(const QString& path)
{
    return Platform::entryKind(path.toStdWString());
}

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

QString normalizePath(const QString& path)
{
    return absoluteUntrimmedPathText(path);
}

bool removeFileForce(const QString& path)
{
    // FILE_ATTRIBUTE_NORMAL: clears read-only (owner-writable, never through a link).
    Platform::setFileAttributes(native(path), Platform::FileAttribute::Normal);
    // Only the deletion decides the result; whether the attributes could be cleared is not looked
    // at.
    return Platform::deleteFile(native(path)) == Platform::Error::Success;
}

namespace {

uint32_t moveDirectory(const QString& source, const QString& target)
{
    // Checked before any rename, so with a missing source nothing at the target is touched.
    if (kindOf(source) == Platform::EntryKind::Missing)
        return Platform::Error::Success;
    if (Platform::moveFile(native(source), native(target), Platform::MoveFlag::ReplaceExisting)
        == Platform::Error::Success)
        return Platform::Error::Success;
    const QFileInfo sourceInfo(source);
    const QString sibling = sourceInfo.absolutePath() + QLatin1Char('/') + QFileInfo(target).fileName();
    return Platform::renameEntry(native(sourceInfo.absoluteFilePath()), native(sibling));
}

} // namespace

bool renameDirectory(const QString& source, const QString& target)
{
    return moveDirectory(source, target) == Platform::Error::Success;
}

// Only a sharing violation is tried again; any other error is returned after the first attempt.
// The wait is cut into slices of 100 ms, the last one shortened to fit: a time-out of 250 sleeps
// 100, 100 and 50 ms with an attempt after each, four attempts in all. Time spent on events or in
// the rename itself does not count towards the time-out.
uint32_t renameDirectoryWhileBusy(const QString& source, const QString& target, const BusyRetry& retry)
{
    uint32_t result = moveDirectory(source, target);
    if (result != Platform::Error::SharingViolation || retry.timeoutMs <= 0 || Platform::isVolumeRoot(native(source)))
        return result;
    UpdateLogger::log(QStringLiteral("folder in use, rename tried again | folder=%1 | timeout_ms=%2")
                          .arg(QDir::toNativeSeparators(source), QString::number(retry.timeoutMs)));
    // The slept time is counted rather than read from a clock, so that a test's sleep hook decides it.
    for (int waitedMs = 0; result == Platform::Error::SharingViolation && waitedMs < retry.timeoutMs;) {
        // A stop request queued to this thread reaches the cancel hook here.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Asked before the sleep, so a cancel costs no further slice; result still holds the
        // sharing violation.
        if (retry.cancel && retry.cancel())
            break;
        const int slice = std::min(kBusyRetrySliceMs, retry.timeoutMs - waitedMs);
        if (retry.sleep)
            retry.sleep(slice);
        else
            QThread::msleep(static_cast<unsigned long>(slice));
        waitedMs += slice;
        result = moveDirectory(source, target);
    }
    return result;
}

QString withSystemCause(const QString& sentence, uint32_t code)
{
    // A code the system has no text for is given by its number, so the cause is never blank.
    QString cause = QString::fromStdWString(Platform::systemMessage(code)).trimmed();
    if (cause.isEmpty())
        cause = QStringLiteral("Windows error %1.").arg(code);
    return sentence.endsWith(QLatin1Char('.')) ? sentence + QLatin1Char('\n') + cause
                                               : sentence + QStringLiteral(": ") + cause;
}

namespace {

// The copy of one file over whatever is at the target; with moveSource the source may be given up.
bool placeFile(const QString& source, const QString& target, bool moveSource, QString* error)
{
    // The result is not checked here: without the parent folder the copy below fails and reports
    // its own cause.
    QDir().mkpath(QFileInfo(target).absolutePath());
    // The old entry is deleted rather than written over, so a link at the target is replaced
    // itself and the file it points to keeps its contents.
    if (kindOf(target) != Platform::EntryKind::Missing && !removeFileForce(target))
        return fail(error, QStringLiteral("Failed to replace file: %1").arg(target));
    const uint32_t result = moveSource ? Platform::copyOrMoveFile(native(source), native(target), true)
                                       : Platform::copyFile(native(source), native(target), true);
    if (result != Platform::Error::Success)
        return fail(
            error, withSystemCause(QStringLiteral("Failed to copy file from %1 to %2").arg(source, target), result));
    return true;
}

// One walk of a source tree into a target, in the source's own order, a folder before its entries.
class TreePlacement {
public:
    // The cancel hook and the folder map are kept as references, so both must outlive the
    // placement; placeDirectoryContents uses it only within its own call.
    TreePlacement(const QString& sourceRoot, const QString& targetRoot, const std::function<bool()>& cancel,
        bool moveFiles, const WholeFolders& wholeFolders, QString* error)
        : m_source(sourceRoot)
        , m_target(targetRoot)
        , m_cancel(cancel)
        , m_moveFiles(moveFiles)
        , m_wholeFolders(wholeFolders)
        , m_error(error)
        , m_crashAfter(Platform::Faults::crashPointCount(L"files-copied"))
    {
    }

    bool placeEntriesOf(const QString& folder)
    {
        // The names are read in full before the first entry is placed, so entries that a move
        // takes out of the folder do not disturb the loop.
        const QStringList names = QDir(folder).entryList(kFullEntryFilter, QDir::NoSort);
        for (const QString& name : names) {
            if (!placeEntry(folder + QLatin1Char('/') + name))
                return false;
        }
        return true;
    }

private:
    // Places one entry, calling placeEntriesOf for a folder's contents, so the two recurse down
    // the tree. The first failure or cancel ends the whole walk, and nothing placed until then is
    // undone: the target is left partly filled and, for a move, the source partly emptied.
    bool placeEntry(const QString& entry)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (m_cancel && m_cancel())
            return fail(m_error, kCancelledOperationError);
        const QString relative = m_source.relativeFilePath(entry);
        const QString destination = m_target.filePath(relative);
        const Platform::EntryKind kind = kindOf(entry);
        if (kind == Platform::EntryKind::Directory) {
            // Tried before mkpath, which would create the very destination that the rename needs
            // to be absent.
            if (m_moveFiles && moveWholeFolder(entry, relative, destination))
                return true;
            if (!QDir().mkpath(destination))
                return fail(m_error, QStringLiteral("Failed to create directory: %1").arg(destination));
            return placeEntriesOf(entry);
        }
        if (kind == Platform::EntryKind::File) {
            if (!placeFile(entry, destination, m_moveFiles, m_error))
                return false;
            countFiles(1);
        } else if (kind != Platform::EntryKind::Missing) {
            // Links are neither copied nor entered; FIFOs, sockets and devices are never opened.
            // Each one left out is named, so a missing file of an update can be traced.
            UpdateLogger::log(
                QStringLiteral("%1 not copied: %2")
                    .arg(Platform::isLink(kind) ? QStringLiteral("link") : QStringLiteral("special file"), relative));
        }
        return true;
    }

    // A folder readied as movable whole goes by one rename when nothing is at its destination yet;
    // otherwise (or when the rename is refused) its entries are placed one by one.
    bool moveWholeFolder(const QString& entry, const QString& relative, const QString& destination)
    {
        // The lookup is by the exact text of the relative path; a folder not found under it is
        // simply placed entry by entry.
        const auto found = m_wholeFolders.constFind(relative);
        if (found == m_wholeFolders.constEnd()
            || Platform::renameEntry(native(entry), native(destination)) != Platform::Error::Success)
            return false;
        countFiles(found.value());
        return true;
    }

    // A folder moved whole adds all its files in one step, so the count can jump past the crash
    // point. Comparing the values before and after still hits it exactly once: with a point of 5,
    // going from 3 to 7 triggers it and going on from 7 does not. A point of 0 turns it off.
    void countFiles(quint64 files)
    {
        const quint64 before = m_placed;
        m_placed += files;
        if (m_crashAfter != 0 && before < m_crashAfter && m_placed >= m_crashAfter)
            Platform::Faults::crashPoint(L"files-copied");
    }

    const QDir m_source;
    const QDir m_target;
    const std::function<bool()>& m_cancel;
    const bool m_moveFiles;
    const WholeFolders& m_wholeFolders;
    QString* m_error;
    const quint64 m_crashAfter;
    quint64 m_placed = 0;
};

bool placeDirectoryContents(const QString& sourceRoot, const QString& targetRoot, const std::function<bool()>& cancel,
    bool moveFiles, const WholeFolders& wholeFolders, QString* error)
{
    TreePlacement placement(sourceRoot, targetRoot, cancel, moveFiles, wholeFolders, error);
    // The walk starts from the absolute path, so the entries it builds are absolute too and
    // relativeFilePath only has to take the root off.
    return placement.placeEntriesOf(QDir(sourceRoot).absolutePath());
}

} // namespace

bool copyFileWithOverwrite(const QString& source, const QString& target, QString* error)
{
    return placeFile(source, target, false, error);
}

bool copyDirectoryContents(
    const QString& sourceRoot, const QString& targetRoot, const std::function<bool()>& cancel, QString* error)
{
    return placeDirectoryContents(sourceRoot, targetRoot, cancel, false, {}, error);
}

WholeFolders readyStagedTreeForMove(
    const QString& sourceRoot, const QString& targetRoot, qint64* fileBytes, qint64* copiedBytes)
{
    std::vector<Platform::MovableFolder> folders;
    WholeFolders whole;
    // Larger than any qint64, so a total that was never filled in is turned into -1 by the range
    // check in known.
    constexpr uint64_t kNotWalked = std::numeric_limits<uint64_t>::max();
    uint64_t bytes = kNotWalked;
    uint64_t copied = kNotWalked;
    const uint32_t readied
        = Platform::readyTreeForMove(native(sourceRoot), native(targetRoot), &folders, &bytes, &copied);
    const auto known = [&](uint64_t value) {
        return readied == Platform::Error::Success && value <= uint64_t(std::numeric_limits<qint64>::max())
            ? qint64(value)
            : qint64(-1);
    };
    if (fileBytes)
        *fileBytes = known(bytes);
    if (copiedBytes)
        *copiedBytes = known(copied);
    // The map stays empty when readying failed. The tree can still be handed to
    // moveDirectoryContents, which then tries no folder as a whole.
    if (readied != Platform::Error::Success)
        return whole;
    // The file count is kept with each folder because the walk does not look inside one it
    // renames, yet has to count its files.
    for (const Platform::MovableFolder& folder : folders)
        whole.insert(QString::fromStdWString(folder.relativePath), folder.files);
    return whole;
}

bool moveDirectoryContents(const QString& sourceRoot, const QString& targetRoot, const std::function<bool()>& cancel,
    QString* error, const WholeFolders& wholeFolders)
{
    return placeDirectoryContents(sourceRoot, targetRoot, cancel, true, wholeFolders, error);
}

bool restoreBackupAfterFailedReplacement(
    const QString& backupPath, const QString& installPath, QString* error, const BusyRetry& retry)
{
    // Gives the messages below a place to go when the caller passed no error text.
    QString ignored;
    QString& text = error ? *error : ignored;
    text.clear();
    // Tested before the installation folder is touched; otherwise what is left of it would be
    // removed with nothing to put in its place.
    if (backupPath.trimmed().isEmpty() || kindOf(backupPath) == Platform::EntryKind::Missing) {
        text = QStringLiteral("The previous installation backup is unavailable.");
        return false;
    }
    // The partly replaced folder has to go first, as the rename needs its target to be absent. A
    // link to a folder is removed too, without following it.
    const Platform::EntryKind installKind = kindOf(installPath);
    if ((installKind == Platform::EntryKind::Directory || installKind == Platform::EntryKind::DirectoryLink)
        && !removeTreeNoFollow(installPath)) {
        text = QStringLiteral("Failed to remove the partially replaced installation before rollback.");
        return false;
    }
    if (renameDirectoryWhileBusy(backupPath, installPath, retry) == Platform::Error::Success)
        return true;

    // The copy only reads the backup, so a failure partway leaves the backup complete although the
    // installation folder is not.
    UpdateLogger::log(QStringLiteral("rollback warning: backup rename restore failed, attempting copy-based restore"));
    if (!QDir().mkpath(installPath)) {
        text = QStringLiteral("Failed to recreate the install directory while restoring the previous installation.");
        return false;
    }
    const QDir backup(backupPath);
    const QDir install(installPath);
    // Without the FollowSymlinks flag the iterator does not enter linked folders.
    QDirIterator walk(backupPath, kFullEntryFilter, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        const QString destination = install.filePath(backup.relativeFilePath(entry));
        const Platform::EntryKind kind = kindOf(entry);
        QString entryError;
        bool ok = true;
        // Folders are created in their own right, so empty ones are restored as well.
        if (kind == Platform::EntryKind::Directory) {
            ok = QDir().mkpath(destination);
            if (!ok)
                entryError = QStringLiteral("Failed to create directory: %1").arg(destination);
        } else if (kind == Platform::EntryKind::File) {
            ok = copyFileWithOverwrite(entry, destination, &entryError);
        }
        if (!ok) {
            text = entryError.isEmpty()
                ? QStringLiteral("Failed to restore the previous installation from the backup copy.")
                : entryError;
            return false;
        }
    }
    UpdateLogger::log(QStringLiteral("rollback restored previous installation by copying backup contents"));
    return true;
}

// Backslashes are turned first, so that cleanPath sees the separators on every platform. For
// example ".\bin\plugins\..\app.exe" becomes "bin/app.exe" and gives "bin" and "app.exe". A
// leading ".." has nothing to cancel and stays as a segment: "../x" gives ".." and "x".
QStringList splitPath(const QString& relativePath)
{
    QString path = relativePath.trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    path = QDir::cleanPath(path);
    if (path == QLatin1String("."))
        return {};
    while (path.startsWith(QLatin1String("./")))
        path.remove(0, 2);
    if (path.isEmpty())
        return {};
    // Skipping empty parts keeps a leading slash from adding an empty first segment.
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace UpdateCore::InstallerFileOps

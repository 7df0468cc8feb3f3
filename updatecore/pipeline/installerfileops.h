#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

namespace UpdateCore {

// Reported unchanged by every installer step that notices a cancellation.
inline const QString kCancelledOperationError = QStringLiteral("Installation was cancelled.");

// The file operations of an in-place package installation. None of them follows a link: links
// are removed as links and never copied or entered.
namespace InstallerFileOps {

// Absolute, "/"-separated and cleaned; empty stays empty.
QString normalizePath(const QString& path);

// Clears the file's attributes and deletes it (a link as a link); true when it is gone.
bool removeFileForce(const QString& path);

// Moves a folder to a new name that must not exist yet; true when moved or when the source is
// missing.
bool renameDirectory(const QString& source, const QString& target);

// How long a folder rename refused because something holds the folder ("in use", 32: a program
// running from it, a scanner or an indexer) is tried again. Without a time-out it is tried once.
struct BusyRetry {
    int timeoutMs = 0;
    std::function<void(int ms)> sleep; // empty: a real sleep
    std::function<bool()> cancel; // ends the retries early, leaving the last refusal
};
inline constexpr int kBusyRenameTimeoutMs = 5000;

// renameDirectory with the Windows error of the last attempt (0 when moved), tried again while
// the folder is in use until the retry's time-out. A mount point is never tried again: nothing
// that ends makes it movable.
uint32_t renameDirectoryWhileBusy(const QString& source, const QString& target, const BusyRetry& retry);

// The sentence followed by the system's message for a Windows error: after a line break when
// the sentence ends with a full stop, else after ": ".
QString withSystemCause(const QString& sentence, uint32_t code);

// Unlike most operations, the two copies leave the error text alone unless they fail.
bool copyFileWithOverwrite(const QString& source, const QString& target, QString* error = nullptr);
bool copyDirectoryContents(const QString& sourceRoot, const QString& targetRoot, const std::function<bool()>& cancel,
    QString* error = nullptr);
// Folders of a source tree that move whole (relative path → the files in them), from
// readyStagedTreeForMove.
using WholeFolders = QHash<QString, quint64>;
// Readies a tree that will be given up for moving into targetRoot (see Platform::readyTreeForMove)
// and names the folders whose one rename gives what their copy gives. Nothing may change the tree
// until it is moved. fileBytes, when given, receives the size of the tree's regular files, and
// copiedBytes the size of those that are copied rather than moved; each -1 when the tree was not
// walked.
WholeFolders readyStagedTreeForMove(
    const QString& sourceRoot, const QString& targetRoot, qint64* fileBytes = nullptr, qint64* copiedBytes = nullptr);
// The same walk with the same result in the target, for a source that is given up: a folder of
// wholeFolders is moved by one rename when nothing is at its destination, each other file is moved
// where a rename gives what its copy would (see Platform::copyOrMoveFile) and copied otherwise.
// Other folders, links and special files are left in the source.
bool moveDirectoryContents(const QString& sourceRoot, const QString& targetRoot, const std::function<bool()>& cancel,
    QString* error = nullptr, const WholeFolders& wholeFolders = {});

// Puts the backup back at the installation folder, by rename (tried again while in use, as retry
// says) or else by copy (the backup then stays); the error text is cleared first.
bool restoreBackupAfterFailedReplacement(
    const QString& backupPath, const QString& installPath, QString* error, const BusyRetry& retry = {});

// The segments of a relative path; "." and "" have none.
QStringList splitPath(const QString& relativePath);

} // namespace InstallerFileOps
} // namespace UpdateCore

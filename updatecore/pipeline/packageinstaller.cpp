#include "packageinstaller.h"

#include "applicationcloser.h"
#include "embeddedpayloads.h"
#include "hashverifier.h"
#include "installationstate.h"
#include "installedexecutable.h"
#include "installerfileops.h"
#include "installmarker.h"
#include "installregistry.h"
#include "installscoperesolution.h"
#include "runtimepaths.h"
#include "semanticversion.h"
#include "treeremoval.h"
#include "updatejournal.h"
#include "updatelogger.h"
#include "userdatapreservation.h"
#include "zipextractor.h"

#include <platform/faults.h>
#include <platform/fileops.h>
#include <platform/volumes.h>
#include <product/layoutrules.h>
#include <product/productnames.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QTimer>

#include <limits>

namespace UpdateCore {

using namespace InstallerFileOps;

namespace {

constexpr qint64 kFreeSpaceMargin = 67108864; // 64 MiB
constexpr qint64 kMaxBytes = std::numeric_limits<qint64>::max();

// One folder name from manifest text: separators, drive colons and other characters that
// cannot stand in a Windows file name become "_", so "..\\x" or "a/b" never leave the base.
QString folderNameText(const QString& text)
{
    QString name = text;
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    }
    return name;
}

bool hasAnyEntry(const QString& folder)
{
    return !QDir(folder)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort)
                .isEmpty();
}

bool isFolder(const QString& path)
{
    return Platform::entryKind(path.toStdWString()) == Platform::EntryKind::Directory;
}

bool cancelled(const std::function<bool()>& cancel)
{
    return cancel && cancel();
}

// The folder itself when it exists, else its nearest existing ancestor: what a volume is asked about.
QString existingProbe(const QString& cleaned)
{
    const QFileInfo info(cleaned);
    QString probe = info.exists() ? info.absoluteFilePath() : info.absolutePath();
    if (probe.isEmpty())
        probe = info.absoluteFilePath();
    while (!QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).absolutePath();
        if (parent.isEmpty() || parent == probe)
            break;
        probe = parent;
    }
    return probe;
}

bool ensureInstallLocationHasSpace(const QString& path, qint64 neededBytes, QString* error)
{
    QString cleaned = path.trimmed();
    cleaned.replace(QLatin1Char('\\'), QLatin1Char('/'));
    cleaned = QDir::cleanPath(cleaned);
    if (cleaned.isEmpty())
        return true;
    uint64_t bytes = 0;
    if (Platform::diskFreeSpace(existingProbe(cleaned).toStdWString(), &bytes) != 0)
        return true; // the volume cannot be asked: nothing to judge by
    const auto bounded = [](uint64_t value) { return qint64(qMin<uint64_t>(value, uint64_t(kMaxBytes))); };
    const qint64 available = bounded(bytes);
    // A sum past what any volume holds stays there, so a huge claim is refused rather than wrapped around.
    const qint64 required
        = bounded(Platform::addBytesSaturating(uint64_t(qMax<qint64>(neededBytes, 0)), kFreeSpaceMargin));
    if (available >= required)
        return true;
    if (error) {
        const QLocale locale;
        *error = QStringLiteral("There is not enough free space in the selected install location.\n\nFolder: %1\n"
                                "Available: %2\nNeeded: %3\n\nFree up space or choose another install folder and try "
                                "again.")
                     .arg(QDir::toNativeSeparators(path),
                         locale.formattedDataSize(available, 2, QLocale::DataSizeIecFormat),
                         locale.formattedDataSize(required, 2, QLocale::DataSizeIecFormat));
    }
    return false;
}

// The backup is the root's sibling "<name>.backup.<stamp>": a root whose name leaves no room for that on its
// volume could never be backed up, so it is refused before anything changes.
bool backupNameFits(const QString& root, QString* error)
{
    const QFileInfo rootInfo(root);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QLatin1String(Product::kSiblingStampFormat));
    const qsizetype needed
        = (rootInfo.fileName() + QString::fromWCharArray(Product::kBackupSiblingInfix) + stamp).toUtf8().size();
    uint64_t longest = 0;
    if (Platform::maximumNameLength(rootInfo.absolutePath().toStdWString(), &longest) != 0
        || uint64_t(needed) <= longest)
        return true;
    *error = QStringLiteral("The installation folder's name is too long for its backup: the backup beside %1 would "
                            "need a name of %2 bytes, and its volume allows at most %3.")
                 .arg(QDir::toNativeSeparators(root))
                 .arg(needed)
                 .arg(longest);
    return false;
}

Platform::VolumePlace placeOf(const QString& folder)
{
    Platform::VolumePlace place;
    Platform::volumePlace(existingProbe(QDir::cleanPath(folder)).toStdWString(), &place);
    return place;
}

// What the update will still write, summed by the device that holds it (two mounts of one device share its
// free space): each device must hold its sum plus the margin, which is kept once per device for the journal,
// the record, the log and the product's own writes. Sums stay at their limit rather than overflow. The
// refusal names the first folder given for the device.
class SpaceNeeds {
public:
    void add(const QString& folder, qint64 bytes)
    {
        const uint64_t device = placeOf(folder).device;
        const uint64_t added = uint64_t(qMax<qint64>(bytes, 0));
        for (Need& need : m_needs) {
            if (need.device == device) {
                need.bytes = Platform::addBytesSaturating(need.bytes, added);
                return;
            }
        }
        m_needs.append({ device, folder, added });
    }

    // Whether a rename moves entries from one folder to the other, as the moves judge it: only within one mount
    // of one device. Otherwise the moved tree is copied and takes its room a second time.
    static bool movesByRename(const QString& first, const QString& second) { return placeOf(first) == placeOf(second); }

    bool fit(QString* error) const
    {
        for (const Need& need : m_needs) {
            if (!ensureInstallLocationHasSpace(
                    need.folder, qint64(qMin<uint64_t>(need.bytes, uint64_t(kMaxBytes))), error))
                return false;
        }
        return true;
    }

private:
    struct Need {
        uint64_t device = 0;
        QString folder;
        uint64_t bytes = 0;
    };

    QList<Need> m_needs;
};

quint64 blockSizeOf(const QString& folder)
{
    uint64_t blockSize = 1;
    Platform::volumeBlockSize(existingProbe(QDir::cleanPath(folder)).toStdWString(), &blockSize);
    return blockSize;
}

// Links are not copied, so what they lead to takes no room; each file takes whole blocks.
qint64 stagedFileBytes(const QString& packageRoot, quint64 blockSize)
{
    uint64_t bytes = 0;
    QDirIterator files(packageRoot, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        const uint64_t length = uint64_t(qMax<qint64>(files.fileInfo().size(), 0));
        bytes = Platform::addBytesSaturating(bytes, Platform::bytesInBlocks(length, length, blockSize));
    }
    return qint64(qMin<uint64_t>(bytes, uint64_t(kMaxBytes)));
}

} // namespace

PackageInstaller::PackageInstaller(QObject* parent)
    : QObject(parent)
{
}

// What the stages of one execute() share: the folders, the backup and its journal.
struct PackageInstaller::Replacement {
    QString root;
    QString staging;
    QString packageRoot;
    WholeFolders wholeFolders; // staged folders that move into the root by one rename
    QString backup;
    bool backupMade = false; // the installation was renamed to the backup
    bool journaled = false; // the update journal names the backup
    UpdateJournal journal;
    QString restoreError;
};

bool PackageInstaller::execute(const Context& context, QString* error)
{
    QString ignored;
    QString& text = error ? *error : ignored;
    lastBackupPath.clear();
    text.clear();

    Replacement run;
    if (!checkInstallRoot(context, &run.root, &text))
        return false;
    if (cancelled(context.cancel)) {
        text = kCancelledOperationError;
        return false;
    }
    if (!stagePackage(context, run.root, &run.staging, &run.packageRoot, &run.wholeFolders, &text))
        return false;
    if (context.staged)
        context.staged();
    // Up to the backup, a stop leaves the staged tree to the next run's leftover clean-up, so that the
    // service stops at once instead of deleting the whole package first.
    if (cancelled(context.cancel)) {
        text = kCancelledOperationError;
        return false;
    }
    if (!closeRunningApplication(context, run.root, run.staging, &text))
        return false;
    if (!backUpInstallation(context, run, &text))
        return false;
    if (!replaceFiles(context, run, &text))
        return false;
    if (!keepUserData(run, &text))
        return false;

    removeTreeNoFollow(run.staging);
    emit statusMessage(QStringLiteral("files replaced"));
    UpdateLogger::log(QStringLiteral("files replaced"));
    return true;
}

// The root the caller checked, refused when it no longer names the checked folder, when a fresh
// install would land among files, or when an update finds no usable installation there.
bool PackageInstaller::checkInstallRoot(const Context& context, QString* root, QString* error) const
{
    QString& text = *error;
    if (!context.installRoot.stillInPlace(&text))
        return false;
    *root = context.installRoot.path();
    const QString mainExe = context.manifest.mainExe;

    if (!context.requireExistingInstallation) {
        if (isFolder(*root) && hasAnyEntry(*root)) {
            text = QStringLiteral("The selected install folder already contains files or folders.\n\nChoose a new or "
                                  "empty dedicated folder for Zentrova and try again.");
            return false;
        }
    } else {
        const QString installedExe
            = !context.runningExecutablePath.isEmpty() && QFileInfo::exists(context.runningExecutablePath)
            ? normalizePath(context.runningExecutablePath)
            : normalizePath(QDir(*root).filePath(mainExe));
        if (!mainExe.trimmed().isEmpty()
            && QFileInfo(installedExe).fileName().compare(mainExe, Qt::CaseInsensitive) != 0) {
            text = QStringLiteral("The existing installation does not contain the expected Zentrova executable, so a "
                                  "safe in-place update cannot continue.");
            return false;
        }
        InstallationState record;
        record.found = true;
        record.installPath = *root;
        record.mainExePath = installedExe;
        QString why;
        if (!installationStateLooksUsable(record, context.installRoot, &why)) {
            text = why.isEmpty() ? QStringLiteral("The existing Zentrova installation is missing or incomplete, so a "
                                                  "safe in-place update cannot continue.")
                                 : QStringLiteral("%1\n\nA safe in-place update cannot continue.").arg(why);
            return false;
        }
        if (!backupNameFits(*root, &text))
            return false;
    }
    return true;
}

// Unpacks the package into a fresh staging folder and proves it: the main executable is there with
// the manifest's hash, and the root's volume has room for the files. On failure the staging folder
// is gone, except after a stop, which leaves it to the next run.
bool PackageInstaller::stagePackage(const Context& context, const QString& root, QString* staging, QString* packageRoot,
    WholeFolders* wholeFolders, QString* error)
{
    const QString mainExe = context.manifest.mainExe;
    const QString stagingBase = !context.stagingRoot.trimmed().isEmpty()
        ? normalizePath(context.stagingRoot)
        : scopedUpdaterRuntimePaths(InstallRegistry::detectScopeForInstallPath(root), QString()).stagingDirectory;
    QDir().mkpath(stagingBase);
    *staging = freshStampedPath(stagingBase,
        folderNameText(context.manifest.appName) + QLatin1Char('-') + folderNameText(context.manifest.version)
            + QLatin1Char('-'));
    const auto removeStaging = [&] { removeTreeNoFollow(*staging); };

    emit statusMessage(QStringLiteral("staging package"));
    UpdateLogger::log(QStringLiteral("staging package: %1").arg(*staging));
    // The sizes the archive lists are judged before it is unpacked, so a small archive that
    // unpacks to far more never fills the volume: the staged tree on the staging volume, and on the
    // root's the uninstaller written afterwards and, where staging lies on another volume, the
    // tree's copy. The user data is counted below, once the package's own files are known.
    const quint64 rootBlockSize = blockSizeOf(root);
    const qint64 uninstaller = qint64(Platform::bytesInBlocks(
        uint64_t(qMax<qint64>(uninstallerSize(), 0)), uint64_t(qMax<qint64>(uninstallerSize(), 0)), rootBlockSize));
    bool outOfSpace = false;
    const auto checkUnpackedSize = [&](qint64 unpackedBytes, QString* sizeError) {
        SpaceNeeds needs;
        needs.add(root, uninstaller);
        if (!SpaceNeeds::movesByRename(root, stagingBase))
            needs.add(root, unpackedBytes);
        needs.add(stagingBase, unpackedBytes);
        outOfSpace = !needs.fit(sizeError);
        return !outOfSpace;
    };
    // The listed tree is counted in whole blocks, of the larger kind where staging and the root differ.
    const quint64 unpackBlockSize = qMax(blockSizeOf(stagingBase), rootBlockSize);
    if (!extractToStaging(context.packagePath, *staging, context.cancel, error, checkUnpackedSize, unpackBlockSize)) {
        // A stop leaves the half-extracted tree to the next run's leftover clean-up.
        if (cancelled(context.cancel))
            return false;
        UpdateLogger::log(outOfSpace ? QStringLiteral("update failed: install location is out of space")
                                     : QStringLiteral("update failed: staging extraction failed"));
        removeStaging();
        return false;
    }

    QString stagedExeName;
    *packageRoot = locatePackageRoot(*staging, mainExe, &stagedExeName);
    if (packageRoot->isEmpty()) {
        removeStaging();
        *error = QStringLiteral("The extracted package does not contain %1.").arg(mainExe);
        UpdateLogger::log(QStringLiteral("update failed: staged main executable missing"));
        return false;
    }
    if (!HashVerifier::verify(QDir(*packageRoot).filePath(stagedExeName), context.manifest.mainExeSha256)) {
        removeStaging();
        *error = QStringLiteral("The staged executable failed SHA256 verification.");
        UpdateLogger::log(QStringLiteral("hash verified failed: staged main executable"));
        return false;
    }
    UpdateLogger::log(QStringLiteral("hash verified: staged main executable"));

    // The run records the manifest's version for what is installed: it must be the package's own, or a
    // later genuine update would be refused as a downgrade (or a stale one accepted).
    const QString stagedVersion = componentFileVersion(QDir(*packageRoot).filePath(stagedExeName));
    if (!SemanticVersion::equal(stagedVersion, context.manifest.version)) {
        removeStaging();
        *error = QStringLiteral("The staged executable's file version (%1) does not match the version the update "
                                "manifest names (%2).")
                     .arg(stagedVersion.isEmpty() ? QStringLiteral("none") : stagedVersion, context.manifest.version);
        UpdateLogger::log(QStringLiteral("update failed: staged main executable version mismatch | file_version=%1 | "
                                         "manifest_version=%2")
                              .arg(stagedVersion, context.manifest.version));
        return false;
    }

    // The staged files are readied for the move while the product still runs, so that its closed
    // time is spent on renames only; the same walk sums the files that are copied instead, which
    // take their room a second time. The root's volume must also hold the user data the backup
    // gives back and the uninstaller, all known before the product is closed.
    qint64 copiedBytes = -1;
    *wholeFolders = readyStagedTreeForMove(*packageRoot, root, nullptr, &copiedBytes);
    if (copiedBytes < 0)
        copiedBytes = stagedFileBytes(*packageRoot, rootBlockSize);
    quint64 userDataBytes = 0;
    if (context.requireExistingInstallation && isFolder(root)
        && !preservedUserDataBytes(root, *packageRoot, rootBlockSize, &userDataBytes, error)) {
        removeStaging();
        UpdateLogger::log(QStringLiteral("update failed: user data could not be read"));
        return false;
    }
    SpaceNeeds needs;
    needs.add(root, copiedBytes);
    needs.add(root, qint64(qMin<quint64>(userDataBytes, quint64(kMaxBytes))));
    needs.add(root, uninstaller);
    if (!needs.fit(error)) {
        removeStaging();
        UpdateLogger::log(QStringLiteral("update failed: install location is out of space"));
        return false;
    }
    return true;
}

// The product must be closed before its files are renamed; a failure leaves the installation
// untouched and deletes the staging folder.
bool PackageInstaller::closeRunningApplication(
    const Context& context, const QString& root, const QString& staging, QString* error)
{
    if (!context.requireExistingInstallation || !context.closeRunningApp)
        return true;
    emit statusMessage(QStringLiteral("closing running app"));
    const QString executable
        = !context.runningExecutablePath.isEmpty() && QFileInfo::exists(context.runningExecutablePath)
        ? normalizePath(context.runningExecutablePath)
        : QDir(root).filePath(context.manifest.mainExe);
    if (!closeApplicationProcesses(executable, QFileInfo(executable).fileName(), context.gracefulCloseTimeoutMs,
            context.allowForceTerminate, context.cancel, error)) {
        if (!cancelled(context.cancel))
            removeTreeNoFollow(staging);
        UpdateLogger::log(QStringLiteral("update failed: close running app failed"));
        return false;
    }
    return true;
}

// An update renames the installation to a sibling backup, which later failures put back. The
// journal names the backup before the rename, so a crash from here on is recovered by the next run.
bool PackageInstaller::backUpInstallation(const Context& context, Replacement& run, QString* error)
{
    // Only the folder that was checked goes to the backup, however long the staging took.
    if (!context.installRoot.stillInPlace(error)) {
        removeTreeNoFollow(run.staging);
        UpdateLogger::log(QStringLiteral("update failed: install folder changed before the backup"));
        return false;
    }
    run.backup = freshRootSibling(run.root, Product::kBackupSiblingInfix);
    run.backupMade = isFolder(run.root) && context.requireExistingInstallation;
    run.journaled = run.backupMade && context.previousRecord.found;
    run.journal.stage = kJournalReplacing;
    run.journal.root = run.root;
    run.journal.backup = run.backup;
    run.journal.staging = run.staging;
    run.journal.previous = context.previousRecord;
    // The root keeps its identity through the rename, so the backup's is known before it exists.
    run.journal.backupIdentity = folderIdentity(run.root);
    QString markedPath;
    readInstallMarkerIdentity(run.root, &run.journal.installation, &markedPath);
    if (run.journaled && !writeUpdateJournal(run.journal, error)) {
        removeUpdateJournal(run.journal.previous.scope);
        removeTreeNoFollow(run.staging);
        UpdateLogger::log(QStringLiteral("update failed: update journal could not be written"));
        return false;
    }
    if (run.journaled)
        Platform::Faults::crashPoint(L"journal-written");
    if (!run.backupMade)
        return true;
    // A program that runs from the folder for a moment (an uninstaller refused the lock, a scanner)
    // holds it: the rename is tried again for a while before the update gives up.
    BusyRetry retry = busyRetry();
    retry.cancel = context.cancel;
    if (const uint32_t renamed = renameDirectoryWhileBusy(run.root, run.backup, retry)) {
        if (run.journaled)
            removeUpdateJournal(run.journal.previous.scope);
        if (cancelled(context.cancel)) {
            // As before the backup: the staged tree is left to the next run.
            *error = kCancelledOperationError;
            return false;
        }
        removeTreeNoFollow(run.staging);
        const QString failed = QStringLiteral("Failed to create backup before replacing installation files.");
        if (Platform::isVolumeRoot(run.root.toStdWString())) {
            *error = failed
                + QStringLiteral("\nThe installation folder %1 is the mount point of another volume, which cannot be "
                                 "moved to a backup.")
                      .arg(QDir::toNativeSeparators(run.root));
        } else {
            *error = withSystemCause(failed, renamed);
        }
        UpdateLogger::log(QStringLiteral("update failed: backup creation failed"));
        return false;
    }
    lastBackupPath = run.backup;
    Platform::Faults::crashPoint(L"backup-renamed");
    emit statusMessage(QStringLiteral("backup created"));
    UpdateLogger::log(QStringLiteral("backup created: %1").arg(run.backup));
    return true;
}

// Moves the staged files into the emptied root. Any failure puts the backup back; a stop does so
// by renames and leaves the partial tree and the staging folder for the next run.
bool PackageInstaller::replaceFiles(const Context& context, Replacement& run, QString* error)
{
    QString& text = *error;
    if (cancelled(context.cancel)) {
        if (run.backupMade && !restoreBackup(run)) {
            UpdateLogger::log(QStringLiteral("rollback failed: %1").arg(run.restoreError));
            removeTreeNoFollow(run.staging);
            text = QStringLiteral("Installation was cancelled, but the previous installation could not be restored "
                                  "safely.\n%1")
                       .arg(run.restoreError);
            return false;
        }
        removeTreeNoFollow(run.staging);
        text = kCancelledOperationError;
        return false;
    }

    if (!QDir().mkpath(run.root)) {
        if (run.backupMade && !restoreBackup(run)) {
            UpdateLogger::log(QStringLiteral("rollback failed: %1").arg(run.restoreError));
            removeTreeNoFollow(run.staging);
            text = QStringLiteral("Failed to create install directory: %1\nRollback failed: %2")
                       .arg(run.root, run.restoreError);
            return false;
        }
        removeTreeNoFollow(run.staging);
        text = QStringLiteral("Failed to create install directory: %1").arg(run.root);
        UpdateLogger::log(QStringLiteral("update failed: install directory creation failed"));
        return false;
    }
    // The new root is named by its identity before anything is placed in it, so that a recovery
    // moves aside and deletes only this very folder.
    if (run.journaled) {
        run.journal.rootIdentity = folderIdentity(run.root);
        if (!writeUpdateJournal(run.journal, &text)) {
            if (!restoreBackup(run))
                text = QStringLiteral("%1\nRollback failed: %2").arg(text, run.restoreError);
            removeTreeNoFollow(run.staging);
            UpdateLogger::log(QStringLiteral("update failed: update journal could not be written"));
            return false;
        }
    }

    // The staged files are not needed afterwards: on one volume they are moved, not copied.
    if (!moveDirectoryContents(run.packageRoot, run.root, context.cancel, &text, run.wholeFolders)) {
        UpdateLogger::log(QStringLiteral("rollback started"));
        const QString reason
            = text.trimmed().isEmpty() ? QStringLiteral("Failed to replace installation files.") : text.trimmed();
        const bool stopped = cancelled(context.cancel);
        if (run.backupMade && !(stopped ? restoreBackupAfterStop(run) : restoreBackup(run))) {
            removeTreeNoFollow(run.staging);
            UpdateLogger::log(QStringLiteral("rollback failed"));
            text = QStringLiteral("%1\nRollback failed: %2").arg(reason, run.restoreError);
            UpdateLogger::log(QStringLiteral("update failed: file replacement failed"));
            return false;
        }
        UpdateLogger::log(QStringLiteral("rollback completed"));
        if (stopped)
            return false;
        removeTreeNoFollow(run.staging);
        UpdateLogger::log(QStringLiteral("update failed: file replacement failed"));
        return false;
    }

    if (run.backupMade && cancelled(context.cancel)) {
        UpdateLogger::log(QStringLiteral("rollback started"));
        if (!restoreBackupAfterStop(run)) {
            UpdateLogger::log(QStringLiteral("rollback failed: %1").arg(run.restoreError));
            text = QStringLiteral("Installation was cancelled, but the previous installation could not be restored "
                                  "safely.\n%1")
                       .arg(run.restoreError);
            return false;
        }
        UpdateLogger::log(QStringLiteral("rollback completed"));
        text = kCancelledOperationError;
        return false;
    }
    return true;
}

// The user's data in the installation folder (the supported mutable files) comes over from the
// backup; without it the update would lose them, so a failure puts the whole backup back.
bool PackageInstaller::keepUserData(Replacement& run, QString* error)
{
    if (!run.backupMade)
        return true;
    if (!applyMutableInstallPolicyFromBackup(run.backup, run.root, error)) {
        UpdateLogger::log(QStringLiteral("rollback started"));
        const QString reason = error->trimmed().isEmpty()
            ? QStringLiteral("Failed to preserve supported mutable files after replacement.")
            : error->trimmed();
        const bool restored = restoreBackup(run);
        removeTreeNoFollow(run.staging);
        UpdateLogger::log(restored ? QStringLiteral("rollback completed") : QStringLiteral("rollback failed"));
        if (!restored)
            *error = QStringLiteral("%1\nRollback failed: %2").arg(reason, run.restoreError);
        UpdateLogger::log(QStringLiteral("update failed: mutable data preservation failed"));
        return false;
    }
    Platform::Faults::crashPoint(L"user-data-restored");
    return true;
}

// Puts the backup back at the root; true when it is back (lastBackupPath is then cleared and the
// journal, which has nothing left to recover, deleted).
bool PackageInstaller::restoreBackup(Replacement& run)
{
    // No cancel hook: the previous installation coming back matters more than a prompt stop, and
    // the retries end within their bound.
    if (!restoreBackupAfterFailedReplacement(run.backup, run.root, &run.restoreError, busyRetry()))
        return false;
    lastBackupPath.clear();
    if (run.journaled)
        removeUpdateJournal(run.journal.previous.scope);
    return true;
}

// After a stop the backup goes back by two renames only, quick enough for a stopping service; the
// journal names the partial tree moved aside, so the next run deletes it and the staging folder.
bool PackageInstaller::restoreBackupAfterStop(Replacement& run)
{
    if (!run.journaled)
        return restoreBackup(run);
    run.journal.partial = freshRootSibling(run.root, Product::kPartialSiblingInfix);
    run.journal.partialIdentity = folderIdentity(run.root);
    if (!writeUpdateJournal(run.journal, &run.restoreError) || !renameDirectory(run.root, run.journal.partial)
        || !renameDirectory(run.backup, run.root)) {
        run.journal.partial.clear();
        run.journal.partialIdentity = {};
        return restoreBackup(run);
    }
    lastBackupPath.clear();
    run.journal.stage = kJournalRestored;
    run.journal.rootIdentity = run.journal.backupIdentity;
    writeUpdateJournal(run.journal);
    return true;
}

bool PackageInstaller::extractToStaging(const QString& zipPath, const QString& stagingFolder,
    const std::function<bool()>& cancel, QString* error,
    const std::function<bool(qint64 unpackedBytes, QString* error)>& checkUnpackedSize, quint64 blockSize)
{
    ZipExtractor extractor;
    extractor.checkUnpackedSize = checkUnpackedSize;
    extractor.unpackedBlockSize = blockSize;
    QEventLoop loop;
    bool succeeded = false;
    QString extractionError;
    connect(&extractor, &ZipExtractor::progress, this, &PackageInstaller::extractProgress);
    connect(&extractor, &ZipExtractor::extractingFile, this, &PackageInstaller::extractingFile);
    connect(&extractor, &ZipExtractor::finished, &loop, [&] {
        succeeded = true;
        loop.quit();
    });
    connect(&extractor, &ZipExtractor::errorOccurred, &loop, [&](const QString& message) {
        extractionError = message;
        loop.quit();
    });
    QTimer cancelTimer;
    if (cancel) {
        cancelTimer.setInterval(100);
        connect(&cancelTimer, &QTimer::timeout, &loop, [&] {
            if (!cancel())
                return;
            extractionError = kCancelledOperationError;
            cancelTimer.stop();
            extractor.cancel();
        });
        cancelTimer.start();
    }
    QTimer::singleShot(0, &loop, [&] { extractor.extract(zipPath, stagingFolder); });
    loop.exec();
    cancelTimer.stop();
    if (!succeeded && error) {
        *error = extractionError.isEmpty() ? QStringLiteral("Failed to extract package to staging directory.")
                                           : extractionError;
    }
    return succeeded;
}

QString PackageInstaller::locatePackageRoot(
    const QString& stagingFolder, const QString& exeName, QString* foundName) const
{
    // Names compare literally (ignoring case), never as wildcard patterns.
    const auto isExe = [&](const QFileInfo& info) {
        return info.fileName().compare(exeName, Qt::CaseInsensitive) == 0
            && Platform::entryKind(info.absoluteFilePath().toStdWString()) == Platform::EntryKind::File;
    };
    const QFileInfoList direct
        = QDir(stagingFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo& info : direct) {
        if (isExe(info)) {
            if (foundName)
                *foundName = info.fileName();
            return stagingFolder;
        }
    }
    QDirIterator walk(stagingFolder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        if (isExe(walk.fileInfo())) {
            if (foundName)
                *foundName = walk.fileInfo().fileName();
            return walk.fileInfo().absolutePath();
        }
    }
    return QString();
}

BusyRetry PackageInstaller::busyRetry() const
{
    BusyRetry retry;
    retry.timeoutMs = busyRenameTimeoutMs;
    retry.sleep = busyRenameSleep;
    return retry;
}

qint64 PackageInstaller::uninstallerSize() const
{
    if (uninstallerBytes)
        return uninstallerBytes();
    return supportBinaryBytes(
        EmbeddedPayload::Uninstaller, supportBinaryPath(QString::fromWCharArray(Product::kUninstallerExecutableName)));
}

} // namespace UpdateCore

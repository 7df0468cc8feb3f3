#include "forceupdateworker.h"

#include "forcedupdatedecision.h"
#include "hashverifier.h"
#include "installationlookup.h"
#include "installedexecutable.h"
#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "installscoperesolution.h"
#include "packagedownloader.h"
#include "packageinstaller.h"
#include "programsandfeatures.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "semanticversion.h"
#include "serviceinstallation.h"
#include "treeremoval.h"
#include "uninstallerprovisioning.h"
#include "updatejournal.h"
#include "updatelogger.h"
#include "updaterecovery.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <utility>

using namespace UpdateCore;

namespace {

const QString kUpdateFailedTitle = QStringLiteral("Zentrova update failed");

// (2 x zip size + 256 MiB), at least 1 GiB, in KiB; 0 when the size is unknown.
qint64 estimatedInstallSizeKiB(qint64 zipSize)
{
    if (zipSize <= 0)
        return 0;
    return std::max<qint64>(2 * zipSize + 268435456LL, 1073741824LL) / 1024;
}

// The journals a run looks at: its installation's scope, or with no installation found the scope
// it was asked for, else both.
QList<UpdateCore::InstallScope> journalScopes(
    const UpdateCore::InstallationState& record, UpdateCore::InstallScope preferred)
{
    using UpdateCore::InstallScope;
    if (record.found && record.scope != InstallScope::Unknown)
        return { record.scope };
    if (preferred != InstallScope::Unknown)
        return { preferred };
    return { InstallScope::LocalMachine, InstallScope::CurrentUser };
}

// Staging folders of earlier runs, which a stop or a crash leaves behind; runs of one scope share
// the folder, and the install lock keeps them apart.
void removeLeftoverStaging(const QString& base, const std::function<bool()>& stop)
{
    if (Platform::entryKind(base.toStdWString()) != Platform::EntryKind::Directory)
        return;
    std::vector<Platform::FolderEntry> entries;
    Platform::listFolder(base.toStdWString(), Platform::ListFilter::Hidden | Platform::ListFilter::System, &entries);
    for (const Platform::FolderEntry& entry : entries)
        removeTreeNoFollow(QDir(base).filePath(QString::fromStdWString(entry.name)), stop);
}

// Finalization is done: from here on the next run only removes the backup.
// False when the journal still says "replacing": the backup must then stay, as a half-removed
// backup would be put back.
bool markUpdateComplete(UpdateCore::InstallScope scope)
{
    UpdateCore::UpdateJournal journal;
    QString error;
    if (UpdateCore::readUpdateJournal(scope, &journal, &error)) {
        journal.stage = UpdateCore::kJournalComplete;
        if (UpdateCore::writeUpdateJournal(journal, &error)) {
            Platform::Faults::crashPoint(L"journal-complete");
            return true;
        }
    }
    // Without a journal an interrupted removal leaves a backup that nothing restores.
    UpdateCore::UpdateLogger::log(QStringLiteral("update warning: %1").arg(error));
    return UpdateCore::removeUpdateJournal(scope);
}

} // namespace

// What one run carries from stage to stage.
struct ForceUpdateRun {
    explicit ForceUpdateRun(std::function<bool()> stopTest)
        : stopping(std::move(stopTest))
    {
    }

    const std::function<bool()> stopping;
    // Held from before the decision until the run returns, so it is released after finishRun().
    InstallOperationLock lock;
    // The installation root as the lock checked it: the installer, finalization and rollback act on
    // this, not on the record's text again.
    CheckedInstallRoot root;
    InstallationState record; // the installation, with this run's check time once decided
    ScopedUpdaterRuntimePaths layout; // its runtime folders, built once it is found
    InstallationState previous; // the installation as found, for putting its record back
    QDateTime checkTime;
    AppManifest manifest;
    QString packagePath;
    QString backupPath; // the installer's backup of the files it replaced
    InstallationState updated; // the record that describes the new version
    qint64 estimatedSizeKiB = 0;
    qint64 previousEstimatedSizeKiB = 0; // the previous entry's, which a rollback puts back
    // What finalization got to, for its rollback.
    QString finalizationError;
    bool markerWritten = false;
    bool recordWriteAttempted = false;
    bool backupRemovable = false;
    bool upToDate = false; // the manifest asks for no update
};

namespace {

// True when a stop is pending, which is then logged: the run ends there.
bool endsForStop(const ForceUpdateRun& run)
{
    if (!run.stopping())
        return false;
    UpdateLogger::log(kServiceStoppingError);
    return true;
}

// A hive that cannot be read is no missing installation: the run ends before it writes anything,
// and a run after the hive is mended finds the installation.
bool installationUnreadable(const QString& readError)
{
    if (readError.isEmpty())
        return false;
    UpdateLogger::log(QStringLiteral("installation state cannot be read - %1").arg(readError));
    return true;
}

// An installation whose record is not usable is not updated; a record that no longer matches the
// disk is cleared, so that the next run does not try again.
bool installationIsUsable(const InstallationState& record, const CheckedInstallRoot& root)
{
    QString unusableReason;
    if (installationStateLooksUsable(record, root, &unusableReason))
        return true;
    UpdateLogger::log(QStringLiteral("installation state is not usable for force update - %1").arg(unusableReason));
    QString staleReason;
    QString staleError;
    const QString scopeText = InstallRegistry::scopeToString(record.scope);
    if (InstallRegistry::clearStaleInstallationStateIfInvalid(record.scope, &staleReason, &staleError))
        UpdateLogger::log(
            QStringLiteral("stale installation state cleared | scope=%1 | reason=%2").arg(scopeText, staleReason));
    else if (!staleError.isEmpty())
        UpdateLogger::log(
            QStringLiteral("stale installation state cleanup failed | scope=%1 | error=%2").arg(scopeText, staleError));
    return false;
}

// Compares the installed version with the manifest's; an invalid installed version counts as 0.0.0.
// upToDate tells a version that needs no update from an invalid configuration.
bool updateIsRequired(const InstallationState& record, const AppManifest& manifest, bool* upToDate)
{
    QString installedVersion = record.installedVersion.trimmed();
    if (!SemanticVersion::isValid(installedVersion)) {
        installedVersion = QStringLiteral("0.0.0");
        UpdateLogger::log(QStringLiteral("installed version missing or invalid; falling back to 0.0.0"));
    }
    UpdateLogger::log(QStringLiteral("installed version: %1").arg(installedVersion));
    UpdateLogger::log(QStringLiteral("package version: %1").arg(manifest.version));
    UpdateLogger::log(QStringLiteral("force update version: %1").arg(manifest.forceUpdateVersion));

    QString decisionError;
    const int decision
        = determineForceUpdateDecision(installedVersion, manifest.version, manifest.forceUpdateVersion, &decisionError);
    if (decision == ForceUpdateDecision::Invalid) {
        UpdateLogger::log(QStringLiteral("update failed: invalid force update configuration - %1").arg(decisionError));
        return false;
    }
    if (decision == ForceUpdateDecision::NotRequired) {
        UpdateLogger::log(QStringLiteral("update not required"));
        *upToDate = true;
        return false;
    }
    UpdateLogger::log(QStringLiteral("update required"));
    return true;
}

// Notices go to the user when the manifest asks for them; a stopping service does not wait for
// the notifier.
void noticeUnlessStopping(
    const ForceUpdateRun& run, const QString& type, const QString& title, const QString& message, bool suppressPopup)
{
    if (run.manifest.notifyUser && !run.stopping())
        ForceUpdateWorker::sendNotification(type, title, message, suppressPopup, run.layout.updaterHome);
}

// A failed download or install: tracked first, so the request can go out while the notifier is
// waited for, then shown when the manifest asks for notices and no stop is pending.
void reportUpdateFailure(const ForceUpdateRun& run, const QString& failureCode, const QString& message)
{
    TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
        ForceUpdateWorker::forceUpdateTrackingContext(run.record, run.manifest, QString()), failureCode);
    noticeUnlessStopping(run, QStringLiteral("error"), kUpdateFailedTitle, message, false);
}

PackageInstaller::Context installContext(const ForceUpdateRun& run)
{
    PackageInstaller::Context context;
    context.manifest = run.manifest;
    context.packagePath = run.packagePath;
    context.installRoot = run.root;
    context.runningExecutablePath = run.record.mainExePath;
    context.stagingRoot = run.layout.stagingDirectory;
    context.requireExistingInstallation = true;
    context.closeRunningApp = run.manifest.closeRunningApp;
    context.allowForceTerminate = run.manifest.allowForceTerminate;
    context.gracefulCloseTimeoutMs = run.manifest.gracefulCloseTimeoutMs;
    context.cancel = run.stopping;
    context.previousRecord = run.previous;
    // The package goes as soon as it is unpacked, before its pages are written back for nothing.
    // No writeback is started here: it would slow the renames while the product is closed.
    context.staged = [packagePath = run.packagePath] { QFile::remove(packagePath); };
    return context;
}

void clearIncompleteRecord(InstallScope scope)
{
    QString clearError;
    if (!InstallRegistry::clearInstallationState(scope, &clearError))
        UpdateLogger::log(
            QStringLiteral("update warning: failed to clear incomplete registry state - %1").arg(clearError));
}

// The files are back: the record goes back to the previous version, as a failed write may have
// stored some values already. False when it could not be written back.
bool restorePreviousRecord(const ForceUpdateRun& run)
{
    InstallationState restored = run.previous;
    restored.lastUpdateCheck = run.checkTime;
    QString restoreError;
    if (!InstallRegistry::writeInstallationState(restored, &restoreError)) {
        UpdateLogger::log(
            QStringLiteral("update warning: failed to restore previous registry state - %1").arg(restoreError));
        return false;
    }
    QString entryError;
    if (!refreshProgramsAndFeatures(restored, restored.installedVersion,
            QDir(restored.installPath).filePath(QStringLiteral("uninstall.exe")), restored.mainExePath,
            run.previousEstimatedSizeKiB, &entryError))
        UpdateLogger::log(
            QStringLiteral("update warning: failed to restore Programs & Features metadata - %1").arg(entryError));
    return true;
}

// The previous files are back but not their record (the hive is busy or will not take it). The
// record is not cleared: it may still be the previous one, as a failed write may have stored
// nothing, and without it the next run would not find the installation. The journal stays as the
// record of the repair, which the next run carries out once the hive takes it.
void leaveRecordRepairToNextRun(const ForceUpdateRun& run)
{
    UpdateJournal journal;
    QString journalError;
    if (readUpdateJournal(run.record.scope, &journal, &journalError)) {
        journal.stage = kJournalRestored;
        journal.partial.clear();
        journal.partialIdentity = {};
        journal.rootIdentity = folderIdentity(run.root.path());
        if (writeUpdateJournal(journal, &journalError)) {
            UpdateLogger::log(
                QStringLiteral("update warning: previous registry state left to the next run | journal=%1")
                    .arg(QDir::toNativeSeparators(updateJournalPath(run.record.scope))));
            return;
        }
    }
    // The journal stays as it was, still naming this update for the next run's recovery.
    UpdateLogger::log(QStringLiteral("update warning: %1").arg(journalError));
}

// The files could not be put back: nothing may describe the half-updated root as installed. The
// journal stays, so the next run puts the backup back and writes the previous record.
void clearUpdatedInstallation(const ForceUpdateRun& run)
{
    if (run.markerWritten)
        clearInstallMarker(run.updated.installPath);
    clearIncompleteRecord(run.updated.scope);
    QString entryError;
    if (!unregisterProgramsAndFeatures(programsAndFeaturesDisplayName(run.updated), run.updated.scope, &entryError))
        UpdateLogger::log(
            QStringLiteral("update warning: failed to clear incomplete uninstall metadata - %1").arg(entryError));
}

// A stop or a failure leaves the backup to the next run, which the journal tells. The journal says
// first that the removal begins: a partly removed backup can no longer be put back.
void removeUpdateBackup(const ForceUpdateRun& run)
{
    UpdateJournal journal;
    QString journalError;
    if (readUpdateJournal(run.record.scope, &journal, &journalError)) {
        journal.stage = kJournalRemoving;
        if (!writeUpdateJournal(journal, &journalError)) {
            UpdateLogger::log(QStringLiteral("update warning: %1").arg(journalError));
            return;
        }
    }
    const uint32_t crashAfter = Platform::Faults::crashPointCount(L"backup-removal");
    std::atomic<uint32_t> visited = 0; // the removal asks from several threads
    const auto stopRemoval = [&] {
        if (++visited == crashAfter)
            Platform::Faults::crashPoint(L"backup-removal");
        return run.stopping();
    };
    TreeRemovalFailure failure;
    if (removeUpdateBackupTree(run.backupPath, stopRemoval, &failure))
        removeUpdateJournal(run.record.scope);
    else
        logBackupCleanupFailure(run.backupPath, failure);
}

} // namespace

void ForceUpdateWorker::runForceUpdateCheck()
{
    if (running || isStopRequested())
        return;
    running = true;

    // The run's state holds the install lock: it outlives finishRun() and is released last, when
    // the run returns.
    ForceUpdateRun run(stopTest());
    bool updated = false;
    if (lockAndRecover(run) && decideUpdate(run) && downloadPackage(run) && installPackage(run)) {
        updated = finalizeUpdate(run);
        if (updated)
            reportUpdateSuccess(run);
        else
            rollBackFinalization(run);
    }
    lastRunSucceeded = updated || run.upToDate;
    finishRun();
}

// Finds the installation, puts right what an interrupted update left, and takes the install lock
// of a usable installation.
bool ForceUpdateWorker::lockAndRecover(ForceUpdateRun& run)
{
    QString readError;
    run.record = resolveInstallationForCurrentProcess(Product::kServiceExecutableName, preferredScope, &readError);
    run.layout = configureUpdaterRuntimePaths(run.record);
    publishServiceReadiness(run.record, run.layout, launchMode());
    UpdateLogger::log(
        QStringLiteral("force update check started | preferred_scope=%1 | resolved_scope=%2")
            .arg(InstallRegistry::scopeToString(preferredScope), InstallRegistry::scopeToString(run.record.scope)));
    if (installationUnreadable(readError) || !recoverInterruptedUpdates(run))
        return false;
    if (!run.record.found) {
        UpdateLogger::log(QStringLiteral("installation state not found"));
        return false;
    }

    QString lockError;
    if (!run.lock.acquire(
            run.record.installPath, run.record.scope, QStringLiteral("update-service"), &lockError, &run.root)) {
        UpdateLogger::log(QStringLiteral("update skipped: %1").arg(lockError));
        return false;
    }
    removeLeftoverStaging(run.layout.stagingDirectory, run.stopping);
    removeLeftoverBackups(run.record.scope, run.root, run.stopping);
    return !endsForStop(run) && installationIsUsable(run.record, run.root);
}

// Before anything reads the record for a decision: what an interrupted update left is put right,
// under the install lock of the root its journal names, and the record is read again after it.
bool ForceUpdateWorker::recoverInterruptedUpdates(ForceUpdateRun& run)
{
    bool recovered = false;
    for (const InstallScope scope : journalScopes(run.record, preferredScope)) {
        bool carriedOut = false;
        QString recoveryError;
        if (!recoverInterruptedUpdate(scope, &carriedOut, &recoveryError, rollbackHooks, run.stopping)) {
            if (!endsForStop(run))
                UpdateLogger::log(QStringLiteral("interrupted update recovery failed | scope=%1 | error=%2")
                                      .arg(InstallRegistry::scopeToString(scope), recoveryError));
            return false;
        }
        recovered = recovered || carriedOut;
    }
    if (recovered) {
        QString readError;
        run.record = resolveInstallationForCurrentProcess(Product::kServiceExecutableName, preferredScope, &readError);
        run.layout = configureUpdaterRuntimePaths(run.record);
        return !installationUnreadable(readError);
    }
    return true;
}

// Records the check, fetches the manifest and compares versions; a required update is tracked and
// announced to the user.
bool ForceUpdateWorker::decideUpdate(ForceUpdateRun& run)
{
    run.previous = run.record;
    run.checkTime = QDateTime::currentDateTimeUtc();
    InstallRegistry::updateLastUpdateCheck(run.record.scope, run.checkTime);
    run.record.lastUpdateCheck = run.checkTime;

    if (endsForStop(run) || !fetchManifest(run) || !updateIsRequired(run.record, run.manifest, &run.upToDate))
        return false;

    TrackingService::track(QStringLiteral("force-update-start"), TrackingResult::Started,
        forceUpdateTrackingContext(run.record, run.manifest, run.record.installedVersion), QString());
    if (endsForStop(run))
        return false;
    noticeUnlessStopping(run, QStringLiteral("info"), QStringLiteral("Zentrova update"),
        QStringLiteral("A required platform update has started. Please save your work; Zentrova may close "
                       "automatically."),
        true);
    return true;
}

// Downloads the manifest, has the security gate validate it and parses it; only a complete manifest
// goes on to the decision.
bool ForceUpdateWorker::fetchManifest(ForceUpdateRun& run)
{
    QString finalUrl;
    QString manifestError;
    const QByteArray manifestBytes = downloadManifest(&finalUrl, &manifestError);
    if (manifestBytes.isEmpty()) {
        UpdateLogger::log(QStringLiteral("update failed: manifest download failed - %1").arg(manifestError));
        return false;
    }
    UpdateLogger::log(QStringLiteral("manifest downloaded"));

    QString validationError;
    if (!securityManager.validateManifest(manifestBytes, QUrl(finalUrl), validationError, &run.manifest)) {
        UpdateLogger::log(QStringLiteral("update failed: manifest validation failed - %1").arg(validationError));
        return false;
    }
    if (!run.manifest.isComplete()) {
        UpdateLogger::log(QStringLiteral("update failed: parsed manifest is incomplete"));
        return false;
    }
    return true;
}

// Downloads and verifies the package; a failure that is no stop is tracked and shown.
bool ForceUpdateWorker::downloadPackage(ForceUpdateRun& run)
{
    PackageDownloader downloader;
    downloader.cacheDirectory = run.layout.cacheDirectory;
    // The pauses between attempts end early on a stop; the downloader checks it before each attempt.
    downloader.pauseBetweenAttempts = packageDownloadPauseHook
        ? packageDownloadPauseHook
        : [stopping = run.stopping](unsigned long ms) { interruptibleSleep(static_cast<int>(ms), stopping); };
    // What other programs left unwritten on the volume is written while the download runs, not
    // by the flush that must precede "complete".
    Platform::startVolumeFlush(run.record.installPath.toStdWString());
    QString downloadError;
    if (downloader.download(run.manifest, &run.packagePath, &downloadError, run.stopping))
        return true;
    if (!run.packagePath.isEmpty())
        QFile::remove(run.packagePath);
    // A download that a stop ended is no failure: it is logged as the stop it is.
    if (endsForStop(run))
        return false;
    UpdateLogger::log(QStringLiteral("update failed: %1").arg(downloadError));
    reportUpdateFailure(run, packageDownloadFailureCode(downloadError),
        QStringLiteral("The required update package could not be downloaded or verified."));
    return false;
}

// Gives the user time to save, then replaces the installation's files; the package goes either way.
bool ForceUpdateWorker::installPackage(ForceUpdateRun& run)
{
    const PackageInstaller::Context context = installContext(run);
    if (!waitForUserSave(run)) {
        QFile::remove(run.packagePath);
        UpdateLogger::log(kServiceStoppingError);
        return false;
    }

    PackageInstaller installer;
    QString installError;
    const bool installed = installer.execute(context, &installError);
    QFile::remove(run.packagePath);
    if (installed) {
        run.backupPath = installer.lastBackupPath;
        return true;
    }
    // A stop is no failure: the installer rolled back by renames and the journal leaves the
    // deletions to the next run.
    if (endsForStop(run))
        return false;
    UpdateLogger::log(QStringLiteral("update failed: %1").arg(installError));
    // The installer's own restore failed and left its backup: put the previous files back here.
    if (!installer.lastBackupPath.isEmpty()) {
        QString rollbackError;
        if (rollbackUpdatedInstallation(run.root, installer.lastBackupPath, &rollbackError, rollbackHooks)) {
            removeUpdateJournal(run.record.scope);
            UpdateLogger::log(QStringLiteral("update rollback completed"));
        } else {
            UpdateLogger::log(QStringLiteral("update rollback failed: %1").arg(rollbackError));
        }
    }
    reportUpdateFailure(run, QStringLiteral("install_failed"), installError);
    return false;
}

// The grace period the manifest gives the user to save before the running application is closed;
// false when a stop came first.
bool ForceUpdateWorker::waitForUserSave(const ForceUpdateRun& run)
{
    if (run.stopping())
        return false;
    if (!run.manifest.notifyUser || !run.manifest.closeRunningApp)
        return true;
    const int graceMs = run.manifest.userSaveGracePeriodMs;
    UpdateLogger::log(QStringLiteral("waiting %1 ms before closing the running app").arg(graceMs));
    return graceSleepHook ? graceSleepHook(graceMs, run.stopping) : interruptibleSleep(graceMs, run.stopping);
}

// Describes the new version: the record to write, then every piece written in turn; when all are
// written the journal says so, which lets the backup go.
bool ForceUpdateWorker::finalizeUpdate(ForceUpdateRun& run)
{
    const QDateTime installedAt = QDateTime::currentDateTimeUtc();
    run.estimatedSizeKiB = estimatedInstallSizeKiB(run.manifest.zipSize);
    run.previousEstimatedSizeKiB = programsAndFeaturesEstimatedSizeKiB(run.record);
    run.updated = run.record;
    run.updated.installedVersion = run.manifest.version;
    run.updated.mainExePath = QDir(run.record.installPath).filePath(run.manifest.mainExe);
    run.updated.lastSuccessfulUpdate = installedAt;
    run.updated.updaterInstalled = true;

    run.finalizationError = writeUpdatedInstallation(run);
    if (!run.finalizationError.isEmpty())
        return false;
    run.backupRemovable = markUpdateComplete(run.record.scope);
    return true;
}

// Verifies the new executable, then writes the uninstaller, the marker, the record and the
// Programs and Features entry; the first failure ends it with its error (empty when all is written).
QString ForceUpdateWorker::writeUpdatedInstallation(ForceUpdateRun& run)
{
    const InstallationState& updated = run.updated;
    const QString& root = run.root.path();
    const QString installedMainExe = QDir(root).filePath(run.manifest.mainExe);
    if (!securityManager.verifyInstalledExecutable(installedMainExe, run.manifest.mainExe, run.manifest.mainExeSha256))
        return QStringLiteral("Installed executable verification failed after the update was applied.");
    const QString mainExeSha256 = HashVerifier::computeSha256(installedMainExe);
    if (mainExeSha256.isEmpty())
        return QStringLiteral("Failed to compute the installed executable hash after update.");

    UninstallerProvisioningResult uninstaller;
    QString provisionError;
    if (!provisionTrustedUninstaller(root, &uninstaller, &provisionError, QString()))
        return QStringLiteral("Failed to provision the trusted uninstaller after update.\n%1").arg(provisionError);

    QString markerError;
    run.markerWritten = writeInstallMarker(
        updated, mainExeSha256, uninstaller.uninstallerPath, uninstaller.uninstallerSha256, &markerError);
    if (!run.markerWritten)
        return QStringLiteral("Failed to refresh the installation marker after update.\n%1").arg(markerError);

    QString registryError;
    run.recordWriteAttempted = true;
    if (!InstallRegistry::writeInstallationState(updated, &registryError))
        return QStringLiteral("Failed to refresh the installation registry state after update.\n%1").arg(registryError);
    Platform::Faults::crashPoint(L"record-written");

    QString entryError;
    if (!refreshProgramsAndFeatures(updated, updated.installedVersion, uninstaller.uninstallerPath, updated.mainExePath,
            run.estimatedSizeKiB, &entryError))
        return QStringLiteral("Failed to refresh the Programs & Features metadata after update.\n%1").arg(entryError);

    // Nothing may say "complete", which lets the backup go, before the placed files, the user's
    // data, the uninstaller and the marker are on the disk: the volume is flushed once, far
    // cheaper than a flush per file of the tree (each costs a flush of the disk's cache). The
    // head start during the download leaves it less to write.
    const uint32_t flushed = flushVolumeHook ? flushVolumeHook(root) : Platform::flushVolume(root.toStdWString());
    if (flushed != 0)
        return QStringLiteral("Failed to flush the updated installation to disk.\n%1")
            .arg(QString::fromStdWString(Platform::systemMessage(flushed)));
    Platform::Faults::crashPoint(L"installation-flushed");
    return QString();
}

// Finalization failed: the previous files go back, and with them the previous record; if the files
// cannot go back, what describes the new version is cleared instead.
void ForceUpdateWorker::rollBackFinalization(ForceUpdateRun& run)
{
    UpdateLogger::log(QStringLiteral("update failed during finalization: %1").arg(run.finalizationError));
    QString rollbackError;
    const bool rolledBack = rollbackUpdatedInstallation(run.root, run.backupPath, &rollbackError, rollbackHooks);
    if (rolledBack) {
        if (!run.recordWriteAttempted || restorePreviousRecord(run))
            removeUpdateJournal(run.record.scope);
        else
            leaveRecordRepairToNextRun(run);
        UpdateLogger::log(QStringLiteral("update rollback completed"));
    } else {
        UpdateLogger::log(QStringLiteral("update rollback failed: %1").arg(rollbackError));
        clearUpdatedInstallation(run);
    }
    noticeUnlessStopping(run, QStringLiteral("error"), kUpdateFailedTitle,
        rolledBack ? QStringLiteral("The update could not be finalized safely, so the previous version was restored.")
                   : QStringLiteral("The update could not be finalized safely, and rollback also failed.\n%1")
                         .arg(rollbackError),
        false);
    TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
        forceUpdateTrackingContext(run.updated, run.manifest, run.updated.installedVersion),
        QStringLiteral("finalization_failed"));
}

// The update is in place: the backup goes, readiness is republished, and the success is tracked
// and shown.
void ForceUpdateWorker::reportUpdateSuccess(ForceUpdateRun& run)
{
    if (!run.backupPath.isEmpty() && run.backupRemovable)
        removeUpdateBackup(run);
    refreshUpdaterReadiness(run.updated, run.layout);
    UpdateLogger::log(QStringLiteral("update successful"));
    TrackingService::track(QStringLiteral("force-update-success"), TrackingResult::Success,
        forceUpdateTrackingContext(run.updated, run.manifest, run.updated.installedVersion), QString());
    // Finalization runs to its end; a stop that came meanwhile only spares the notifier's waits.
    if (endsForStop(run))
        return;
    if (run.manifest.notifyUser) {
        sendNotification(QStringLiteral("success"), QStringLiteral("Zentrova updated"),
            QStringLiteral("The required update was installed successfully."), true, run.layout.updaterHome);
        if (run.manifest.restartRequired)
            sendNotification(QStringLiteral("restart"), QStringLiteral("Restart required"),
                QStringLiteral("Please restart Zentrova to finish applying the update."), true, run.layout.updaterHome);
    }
}

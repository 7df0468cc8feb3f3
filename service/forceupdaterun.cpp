#include "forceupdateworker.h"

#include "forcedupdatedecision.h"
#include "hashverifier.h"
#include "installationlookup.h"
#include "installedexecutable.h"
#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "installrootidentity.h"
#include "installscoperesolution.h"
#include "packagedownloader.h"
#include "packageinstaller.h"
#include "programsandfeatures.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "semanticversion.h"
#include "serviceinstallation.h"
#include "uninstallerprovisioning.h"
#include "updatejournal.h"
#include "updatelogger.h"
#include "updaterecovery.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace {

const QString kUpdateFailedTitle = QStringLiteral("Zentrova update failed");

// (2 x zip size + 256 MiB), at least 1 GiB, in KiB; 0 when the size is unknown.
qint64 estimatedInstallSizeKiB(qint64 zipSize)
{
    if (zipSize <= 0)
        return 0;
    return std::max<qint64>(2 * zipSize + 268435456LL, 1073741824LL) / 1024;
}

bool manifestIsComplete(const AppManifest& manifest)
{
    return !manifest.appName.isEmpty() && !manifest.version.isEmpty() && !manifest.zipUrl.isEmpty()
        && !manifest.zipSha256.isEmpty() && !manifest.mainExe.isEmpty() && !manifest.installerSha256.isEmpty()
        && !manifest.mainExeSha256.isEmpty() && manifest.zipSize > 0;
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
void removeLeftoverStaging(const UpdateCore::InstallationState& record, const std::function<bool()>& stop)
{
    const QString base = UpdateCore::scopedUpdaterRuntimePaths(record.scope, record.updaterHome).stagingDirectory;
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

void ForceUpdateWorker::runForceUpdateCheck()
{
    using namespace UpdateCore;
    if (running || isStopRequested())
        return;
    running = true;

    const std::function<bool()> stopping = stopTest();
    const auto log = [](const QString& line) { UpdateLogger::log(line); };
    // The lock outlives finishRun(): it is released last, when the run returns.
    InstallOperationLock lock;
    const auto finish = [this]() { finishRun(); };
    const auto stoppedHere = [&]() {
        if (!stopping())
            return false;
        log(kServiceStoppingError);
        finish();
        return true;
    };

    InstallationState record
        = resolveInstallationForCurrentProcess(Product::kServiceExecutableName, preferredScope);
    configureUpdaterRuntimePaths(record);
    publishServiceReadiness(record, launchMode());
    log(QStringLiteral("force update check started | preferred_scope=%1 | resolved_scope=%2")
            .arg(InstallRegistry::scopeToString(preferredScope), InstallRegistry::scopeToString(record.scope)));
    // Before anything reads the record for a decision: what an interrupted update left is put
    // right, under the install lock of the root its journal names.
    bool recovered = false;
    for (const InstallScope scope : journalScopes(record, preferredScope)) {
        bool carriedOut = false;
        QString recoveryError;
        if (!recoverInterruptedUpdate(scope, &carriedOut, &recoveryError, rollbackHooks, stopping)) {
            if (stoppedHere())
                return;
            log(QStringLiteral("interrupted update recovery failed | scope=%1 | error=%2")
                    .arg(InstallRegistry::scopeToString(scope), recoveryError));
            return finish();
        }
        recovered = recovered || carriedOut;
    }
    if (recovered) {
        record = resolveInstallationForCurrentProcess(Product::kServiceExecutableName, preferredScope);
        configureUpdaterRuntimePaths(record);
    }
    if (!record.found) {
        log(QStringLiteral("installation state not found"));
        return finish();
    }

    QString lockError;
    if (!lock.acquire(record.installPath, record.scope, QStringLiteral("update-service"), &lockError)) {
        log(QStringLiteral("update skipped: %1").arg(lockError));
        return finish();
    }

    removeLeftoverStaging(record, stopping);
    if (stoppedHere())
        return;
    QString unusableReason;
    if (!installationStateLooksUsable(record, &unusableReason)) {
        log(QStringLiteral("installation state is not usable for force update - %1").arg(unusableReason));
        QString staleReason;
        QString staleError;
        const QString scopeText = InstallRegistry::scopeToString(record.scope);
        if (InstallRegistry::clearStaleInstallationStateIfInvalid(record.scope, &staleReason, &staleError))
            log(QStringLiteral("stale installation state cleared | scope=%1 | reason=%2").arg(scopeText, staleReason));
        else if (!staleError.isEmpty())
            log(QStringLiteral("stale installation state cleanup failed | scope=%1 | error=%2")
                    .arg(scopeText, staleError));
        return finish();
    }

    const InstallationState previous = record;
    const QDateTime checkTime = QDateTime::currentDateTimeUtc();
    InstallRegistry::updateLastUpdateCheck(record.scope, checkTime);
    record.lastUpdateCheck = checkTime;

    if (stoppedHere())
        return;

    QString finalUrl;
    QString manifestError;
    const QByteArray manifestBytes = downloadManifest(&finalUrl, &manifestError);
    if (manifestBytes.isEmpty()) {
        log(QStringLiteral("update failed: manifest download failed - %1").arg(manifestError));
        return finish();
    }
    log(QStringLiteral("manifest downloaded"));

    QString validationError;
    if (!securityManager.validateManifest(manifestBytes, QUrl(finalUrl), validationError)) {
        log(QStringLiteral("update failed: manifest validation failed - %1").arg(validationError));
        return finish();
    }

    AppManifest manifest;
    {
        ManifestParser parser;
        manifest = parser.parse(manifestBytes);
    }
    if (!manifestIsComplete(manifest)) {
        log(QStringLiteral("update failed: parsed manifest is incomplete"));
        return finish();
    }

    QString installedVersion = record.installedVersion.trimmed();
    if (!SemanticVersion::isValid(installedVersion)) {
        installedVersion = QStringLiteral("0.0.0");
        log(QStringLiteral("installed version missing or invalid; falling back to 0.0.0"));
    }
    log(QStringLiteral("installed version: %1").arg(installedVersion));
    log(QStringLiteral("package version: %1").arg(manifest.version));
    log(QStringLiteral("force update version: %1").arg(manifest.forceUpdateVersion));

    QString decisionError;
    const int decision
        = determineForceUpdateDecision(installedVersion, manifest.version, manifest.forceUpdateVersion, &decisionError);
    if (decision == ForceUpdateDecision::Invalid) {
        log(QStringLiteral("update failed: invalid force update configuration - %1").arg(decisionError));
        return finish();
    }
    if (decision == ForceUpdateDecision::NotRequired) {
        log(QStringLiteral("update not required"));
        return finish();
    }
    log(QStringLiteral("update required"));

    TrackingService::track(QStringLiteral("force-update-start"), TrackingResult::Started,
        forceUpdateTrackingContext(record, manifest, record.installedVersion), QString());

    if (stoppedHere())
        return;

    if (manifest.notifyUser && !stopping())
        sendNotification(QStringLiteral("info"), QStringLiteral("Zentrova update"),
            QStringLiteral("A required platform update has started. Please save your work; Zentrova may close "
                           "automatically."),
            true);

    QString packagePath;
    {
        PackageDownloader downloader;
        // The pauses between attempts end early on a stop; the downloader checks it before each attempt.
        downloader.pauseBetweenAttempts = packageDownloadPauseHook
            ? packageDownloadPauseHook
            : [stopping](unsigned long ms) { interruptibleSleep(static_cast<int>(ms), stopping); };
        QString downloadError;
        if (!downloader.download(manifest, &packagePath, &downloadError, stopping)) {
            log(QStringLiteral("update failed: %1").arg(downloadError));
            if (!packagePath.isEmpty())
                QFile::remove(packagePath);
            if (stopping())
                return finish();
            TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
                forceUpdateTrackingContext(record, manifest, QString()), packageDownloadFailureCode(downloadError));
            if (manifest.notifyUser && !stopping())
                sendNotification(QStringLiteral("error"), kUpdateFailedTitle,
                    QStringLiteral("The required update package could not be downloaded or verified."), false);
            return finish();
        }
    }

    PackageInstaller installer;
    PackageInstaller::Context context;
    context.manifest = manifest;
    context.packagePath = packagePath;
    context.installPath = record.installPath;
    context.runningExecutablePath = record.mainExePath;
    context.stagingRoot = scopedUpdaterRuntimePaths(record.scope, record.updaterHome).stagingDirectory;
    context.requireExistingInstallation = true;
    context.closeRunningApp = manifest.closeRunningApp;
    context.allowForceTerminate = manifest.allowForceTerminate;
    context.gracefulCloseTimeoutMs = manifest.gracefulCloseTimeoutMs;
    context.cancel = stopping;
    context.previousRecord = previous;

    if (stopping()) {
        QFile::remove(packagePath);
        log(kServiceStoppingError);
        return finish();
    }

    if (manifest.notifyUser && manifest.closeRunningApp) {
        log(QStringLiteral("waiting %1 ms before closing the running app").arg(manifest.userSaveGracePeriodMs));
        const bool waited = graceSleepHook ? graceSleepHook(manifest.userSaveGracePeriodMs, stopping)
                                           : interruptibleSleep(manifest.userSaveGracePeriodMs, stopping);
        if (!waited) {
            QFile::remove(packagePath);
            log(kServiceStoppingError);
            return finish();
        }
    }

    QString installError;
    const bool installed = installer.execute(context, &installError);
    QFile::remove(packagePath);
    if (!installed) {
        // A stop is no failure: the installer rolled back by renames and the journal leaves the
        // deletions to the next run.
        if (stopping()) {
            log(kServiceStoppingError);
            return finish();
        }
        log(QStringLiteral("update failed: %1").arg(installError));
        // The installer's own restore failed and left its backup: put the previous files back here.
        if (!installer.lastBackupPath.isEmpty()) {
            QString rollbackError;
            if (rollbackUpdatedInstallation(
                    record.installPath, installer.lastBackupPath, &rollbackError, rollbackHooks)) {
                removeUpdateJournal(record.scope);
                log(QStringLiteral("update rollback completed"));
            } else {
                log(QStringLiteral("update rollback failed: %1").arg(rollbackError));
            }
        }
        TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
            forceUpdateTrackingContext(record, manifest, QString()), QStringLiteral("install_failed"));
        if (manifest.notifyUser && !stopping())
            sendNotification(QStringLiteral("error"), kUpdateFailedTitle, installError, false);
        return finish();
    }

    const QDateTime installedAt = QDateTime::currentDateTimeUtc();
    const QString backupPath = installer.lastBackupPath;
    const QString installedMainExe = QDir(record.installPath).filePath(manifest.mainExe);
    const qint64 estimatedSizeKiB = estimatedInstallSizeKiB(manifest.zipSize);
    InstallationState updated = record;
    updated.installedVersion = manifest.version;
    updated.mainExePath = installedMainExe;
    updated.lastSuccessfulUpdate = installedAt;
    updated.updaterInstalled = true;

    QString finalizationError;
    bool markerWritten = false;
    bool registryAttempted = false;
    UninstallerProvisioningResult uninstaller;
    if (!securityManager.verifyInstalledExecutable(installedMainExe, manifest.mainExe, manifest.mainExeSha256))
        finalizationError = QStringLiteral("Installed executable verification failed after the update was applied.");
    QString mainExeSha256;
    if (finalizationError.isEmpty()) {
        mainExeSha256 = HashVerifier::computeSha256(installedMainExe);
        if (mainExeSha256.isEmpty())
            finalizationError = QStringLiteral("Failed to compute the installed executable hash after update.");
    }
    if (finalizationError.isEmpty()) {
        QString provisionError;
        if (!provisionTrustedUninstaller(updated.installPath, &uninstaller, &provisionError, QString()))
            finalizationError
                = QStringLiteral("Failed to provision the trusted uninstaller after update.\n%1").arg(provisionError);
    }
    if (finalizationError.isEmpty()) {
        QString markerError;
        markerWritten = writeInstallMarker(
            updated, mainExeSha256, uninstaller.uninstallerPath, uninstaller.uninstallerSha256, &markerError);
        if (!markerWritten)
            finalizationError
                = QStringLiteral("Failed to refresh the installation marker after update.\n%1").arg(markerError);
    }
    if (finalizationError.isEmpty()) {
        QString registryError;
        registryAttempted = true;
        if (!InstallRegistry::writeInstallationState(updated, &registryError))
            finalizationError = QStringLiteral("Failed to refresh the installation registry state after update.\n%1")
                                    .arg(registryError);
        else
            Platform::Faults::crashPoint(L"record-written");
    }
    if (finalizationError.isEmpty()) {
        QString entryError;
        if (!refreshProgramsAndFeatures(updated, updated.installedVersion, uninstaller.uninstallerPath,
                installedMainExe, estimatedSizeKiB, &entryError))
            finalizationError = QStringLiteral("Failed to refresh the Programs & Features metadata after update.\n%1")
                                    .arg(entryError);
    }
    const bool backupRemovable = finalizationError.isEmpty() && markUpdateComplete(record.scope);

    if (!finalizationError.isEmpty()) {
        log(QStringLiteral("update failed during finalization: %1").arg(finalizationError));
        QString rollbackError;
        const bool rolledBack
            = rollbackUpdatedInstallation(updated.installPath, backupPath, &rollbackError, rollbackHooks);
        if (rolledBack) {
            // A failed record write may have stored some values already, so the previous record goes back
            // whenever the write was attempted.
            if (registryAttempted) {
                InstallationState restored = previous;
                restored.lastUpdateCheck = checkTime;
                QString restoreError;
                if (InstallRegistry::writeInstallationState(restored, &restoreError)) {
                    QString entryError;
                    if (!refreshProgramsAndFeatures(restored, restored.installedVersion,
                            QDir(restored.installPath).filePath(QStringLiteral("uninstall.exe")), restored.mainExePath,
                            estimatedSizeKiB, &entryError))
                        log(QStringLiteral("update warning: failed to restore Programs & Features metadata - %1")
                                .arg(entryError));
                } else {
                    log(QStringLiteral("update warning: failed to restore previous registry state - %1")
                            .arg(restoreError));
                    QString clearError;
                    if (!InstallRegistry::clearInstallationState(updated.scope, &clearError))
                        log(QStringLiteral("update warning: failed to clear incomplete registry state - %1")
                                .arg(clearError));
                }
            }
            removeUpdateJournal(record.scope);
            log(QStringLiteral("update rollback completed"));
        } else {
            // The journal stays: the next run puts the backup back and writes the previous record.
            log(QStringLiteral("update rollback failed: %1").arg(rollbackError));
            if (markerWritten)
                clearInstallMarker(updated.installPath);
            QString clearError;
            if (!InstallRegistry::clearInstallationState(updated.scope, &clearError))
                log(QStringLiteral("update warning: failed to clear incomplete registry state - %1").arg(clearError));
            QString entryError;
            if (!unregisterProgramsAndFeatures(programsAndFeaturesDisplayName(updated), updated.scope, &entryError))
                log(QStringLiteral("update warning: failed to clear incomplete uninstall metadata - %1")
                        .arg(entryError));
        }
        if (manifest.notifyUser && !stopping())
            sendNotification(QStringLiteral("error"), kUpdateFailedTitle,
                rolledBack
                    ? QStringLiteral("The update could not be finalized safely, so the previous version was restored.")
                    : QStringLiteral("The update could not be finalized safely, and rollback also failed.\n%1")
                          .arg(rollbackError),
                false);
        TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
            forceUpdateTrackingContext(updated, manifest, updated.installedVersion),
            QStringLiteral("finalization_failed"));
        return finish();
    }

    if (!backupPath.isEmpty() && backupRemovable) {
        // A stop or a failure leaves the backup to the next run, which the journal tells.
        const uint32_t crashAfter = Platform::Faults::crashPointCount(L"backup-removal");
        uint32_t visited = 0;
        const auto stopRemoval = [&] {
            if (++visited == crashAfter)
                Platform::Faults::crashPoint(L"backup-removal");
            return stopping();
        };
        if (removeTreeNoFollow(backupPath, stopRemoval))
            removeUpdateJournal(record.scope);
        else
            log(QStringLiteral("update warning: backup cleanup failed - %1").arg(QDir::toNativeSeparators(backupPath)));
    }
    refreshUpdaterReadiness(updated);
    log(QStringLiteral("update successful"));
    TrackingService::track(QStringLiteral("force-update-success"), TrackingResult::Success,
        forceUpdateTrackingContext(updated, manifest, updated.installedVersion), QString());
    // Finalization runs to its end; a stop that came meanwhile only spares the notifier's waits.
    if (stopping()) {
        log(kServiceStoppingError);
        return finish();
    }
    if (manifest.notifyUser) {
        sendNotification(QStringLiteral("success"), QStringLiteral("Zentrova updated"),
            QStringLiteral("The required update was installed successfully."), true);
        if (manifest.restartRequired)
            sendNotification(QStringLiteral("restart"), QStringLiteral("Restart required"),
                QStringLiteral("Please restart Zentrova to finish applying the update."), true);
    }
    finish();
}

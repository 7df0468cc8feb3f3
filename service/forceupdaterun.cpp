#include "forceupdateworker.h"

#include "forcedupdatedecision.h"
#include "hashverifier.h"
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
#include "updatelogger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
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

bool sameVersion(const QString& fileVersion, const QString& installedVersion)
{
    bool ok = false;
    return UpdateCore::SemanticVersion::compare(fileVersion, installedVersion.trimmed(), &ok) == 0 && ok;
}

// The main executable's path inside another root (a backup) of the same installation.
QString mainExecutableUnder(const QString& root, const UpdateCore::InstallationState& record)
{
    const QString relative = QDir(record.installPath).relativeFilePath(record.mainExePath);
    if (relative.isEmpty() || relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return QDir(root).filePath(QFileInfo(record.mainExePath).fileName());
    return QDir(root).filePath(relative);
}

} // namespace

// A crash or power loss during the install can leave the root missing, empty or partly copied
// next to its backup; the backup then still holds the recorded version, which is put back before
// the record is judged.
void ForceUpdateWorker::restoreInterruptedUpdate(const UpdateCore::InstallationState& record)
{
    const QString root = QDir::cleanPath(QDir::fromNativeSeparators(record.installPath.trimmed()));
    if (root.isEmpty() || record.installedVersion.trimmed().isEmpty())
        return;
    // The restore replaces the root, so it must be a root that may be changed at all.
    if (!UpdateCore::validateInstallRootForMutation(root))
        return;
    const QFileInfo rootInfo(root);
    const QRegularExpression backupName(
        QLatin1Char('^') + QRegularExpression::escape(rootInfo.fileName()) + QStringLiteral("\\.backup\\.(\\d{17})$"),
        QRegularExpression::CaseInsensitiveOption);

    const QString rootExecutable = mainExecutableUnder(root, record);
    const bool rootIntact = QDir(root).exists() && !QDir(root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System)
        && QFileInfo(rootExecutable).isFile()
        && sameVersion(UpdateCore::componentFileVersion(rootExecutable), record.installedVersion);
    if (rootIntact)
        return;

    QString newestStamp;
    QString newestBackup;
    const QFileInfoList siblings
        = rootInfo.absoluteDir().entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& sibling : siblings) {
        const QRegularExpressionMatch match = backupName.match(sibling.fileName());
        if (!match.hasMatch() || sibling.isSymLink() || match.captured(1) <= newestStamp)
            continue;
        const QString executable = mainExecutableUnder(sibling.absoluteFilePath(), record);
        if (!UpdateCore::validateInstalledExecutableFile(executable)
            || !sameVersion(UpdateCore::componentFileVersion(executable), record.installedVersion))
            continue;
        newestStamp = match.captured(1);
        newestBackup = sibling.absoluteFilePath();
    }
    if (newestBackup.isEmpty())
        return;

    QString error;
    if (rollbackUpdatedInstallation(root, newestBackup, &error, rollbackHooks))
        UpdateCore::UpdateLogger::log(QStringLiteral("interrupted update restored from backup | backup=%1")
                                          .arg(QDir::toNativeSeparators(newestBackup)));
    else
        UpdateCore::UpdateLogger::log(QStringLiteral("interrupted update restore failed | backup=%1 | error=%2")
                                          .arg(QDir::toNativeSeparators(newestBackup), error));
}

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

    InstallationState record = resolveInstallationStateForCurrentProcess(preferredScope);
    configureUpdaterRuntimePaths(record);
    publishServiceReadiness(record, launchMode());
    log(QStringLiteral("force update check started | preferred_scope=%1 | resolved_scope=%2")
            .arg(InstallRegistry::scopeToString(preferredScope), InstallRegistry::scopeToString(record.scope)));
    if (!record.found) {
        log(QStringLiteral("installation state not found"));
        return finish();
    }

    QString lockError;
    if (!lock.acquire(record.installPath, record.scope, QStringLiteral("update-service"), &lockError)) {
        log(QStringLiteral("update skipped: %1").arg(lockError));
        return finish();
    }

    restoreInterruptedUpdate(record);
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

    if (manifest.notifyUser)
        sendNotification(QStringLiteral("info"), QStringLiteral("Zentrova update"),
            QStringLiteral("A required platform update has started. Please save your work; Zentrova may close "
                           "automatically."),
            true);

    QString packagePath;
    {
        PackageDownloader downloader;
        // The pauses between attempts end early on a stop; the downloader checks it before each attempt.
        downloader.sleepHook = packageDownloadPauseHook ? packageDownloadPauseHook : [stopping](unsigned long ms) {
            interruptibleSleep(static_cast<int>(ms), stopping);
        };
        QString downloadError;
        if (!downloader.download(manifest, &packagePath, &downloadError, stopping)) {
            log(QStringLiteral("update failed: %1").arg(downloadError));
            if (!packagePath.isEmpty())
                QFile::remove(packagePath);
            if (stopping())
                return finish();
            TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
                forceUpdateTrackingContext(record, manifest, QString()), packageDownloadFailureCode(downloadError));
            if (manifest.notifyUser)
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
        log(QStringLiteral("update failed: %1").arg(installError));
        // The installer's own restore failed and left its backup: put the previous files back here.
        if (!installer.lastBackupPath.isEmpty()) {
            QString rollbackError;
            if (rollbackUpdatedInstallation(
                    record.installPath, installer.lastBackupPath, &rollbackError, rollbackHooks))
                log(QStringLiteral("update rollback completed"));
            else
                log(QStringLiteral("update rollback failed: %1").arg(rollbackError));
        }
        if (stopping())
            return finish();
        TrackingService::track(QStringLiteral("force-update-failed"), TrackingResult::Failed,
            forceUpdateTrackingContext(record, manifest, QString()), QStringLiteral("install_failed"));
        if (manifest.notifyUser)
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
    }
    if (finalizationError.isEmpty()) {
        QString entryError;
        if (!refreshProgramsAndFeatures(updated, updated.installedVersion, uninstaller.uninstallerPath,
                installedMainExe, estimatedSizeKiB, &entryError))
            finalizationError = QStringLiteral("Failed to refresh the Programs & Features metadata after update.\n%1")
                                    .arg(entryError);
    }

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
            log(QStringLiteral("update rollback completed"));
        } else {
            log(QStringLiteral("update rollback failed: %1").arg(rollbackError));
            if (markerWritten)
                clearInstallMarker(updated.installPath);
            QString clearError;
            if (!InstallRegistry::clearInstallationState(updated.scope, &clearError))
                log(QStringLiteral("update warning: failed to clear incomplete registry state - %1").arg(clearError));
            QString entryError;
            if (!unregisterProgramsAndFeatures(updated.product, updated.scope, &entryError))
                log(QStringLiteral("update warning: failed to clear incomplete uninstall metadata - %1")
                        .arg(entryError));
        }
        if (manifest.notifyUser)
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

    if (!backupPath.isEmpty() && !QDir(backupPath).removeRecursively())
        log(QStringLiteral("update warning: backup cleanup failed - %1").arg(QDir::toNativeSeparators(backupPath)));
    refreshUpdaterReadiness(updated);
    log(QStringLiteral("update successful"));
    TrackingService::track(QStringLiteral("force-update-success"), TrackingResult::Success,
        forceUpdateTrackingContext(updated, manifest, updated.installedVersion), QString());
    if (manifest.notifyUser) {
        sendNotification(QStringLiteral("success"), QStringLiteral("Zentrova updated"),
            QStringLiteral("The required update was installed successfully."), true);
        if (manifest.restartRequired)
            sendNotification(QStringLiteral("restart"), QStringLiteral("Restart required"),
                QStringLiteral("Please restart Zentrova to finish applying the update."), true);
    }
    finish();
}

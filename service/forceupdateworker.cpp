/*
 * Supplies the steps that a forced-update run shares: the stop test, the manifest download,
 * messages to the notifier, the tracking data and the end of the run. A stop can come from the
 * worker's own flag or from the process-wide atomic one, and isStopRequested joins both into the
 * single answer that the download and the readiness refresh go by. Since stop() only raises a
 * flag, it is finishRun that turns a pending stop into quitting the application, once the run's
 * work is over.
 */
#include "forceupdateworker.h"

#include "installedexecutable.h"
#include "installregistry.h"
#include "manifestdownloader.h"
#include "notifierclient.h"
#include "runtimelayout.h"
#include "securitymanager.h"
#include "serviceinstallation.h"
#include "servicesettings.h"
#include "updatelogger.h"

#include <platform/faults.h>

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

std::atomic_bool g_serviceStopRequested { false };

namespace {

// 6 * 60 * 60 * 1000 is 21,600,000 ms, well inside the range of int.
constexpr int kRunIntervalMs = 6 * 60 * 60 * 1000;
constexpr int kNotificationTimeoutMs = 3000;
constexpr int kReadinessRefreshTimeoutMs = 1500;

// A notifier that cannot be reached is no failure of the run: it is only logged, the error in
// place of %1 of failureLine.
void sendToNotifier(const UpdateCore::NotifierMessage& message, int builtInTimeoutMs, const QString& failureLine,
    const QString& updaterHome)
{
    // With the hook set, its result is used as it is and the machine's "notifierSend" time-out is
    // not consulted.
    const int timeoutMs = ForceUpdateWorker::notifierTimeoutHook
        ? ForceUpdateWorker::notifierTimeoutHook(builtInTimeoutMs)
        : Platform::machineTimeoutMs("notifierSend", builtInTimeoutMs);
    QString error;
    if (!UpdateCore::NotifierClient::sendMessage(message, &error, timeoutMs, updaterHome))
        UpdateCore::UpdateLogger::log(failureLine.arg(error));
}

} // namespace

ForceUpdateWorker::ForceUpdateWorker(QObject* parent)
    : QObject(parent)
{
    runTimer.setInterval(kRunIntervalMs);
    // Only wires the timer up. Until someone starts it, no run happens by itself.
    connect(&runTimer, &QTimer::timeout, this, &ForceUpdateWorker::runForceUpdateCheck);
}

bool ForceUpdateWorker::isStopRequested() const
{
    // Relaxed order is enough because the flag stands alone: no other data is published through
    // it.
    return stopRequested || g_serviceStopRequested.load(std::memory_order_relaxed);
}

std::function<bool()> ForceUpdateWorker::stopTest() const
{
    // The function captures this, not a copy of the flags, so it sees a stop made later but must
    // not be called after the worker is gone.
    return [this]() { return isStopRequested(); };
}

void ForceUpdateWorker::stop()
{
    // A plain bool, so this belongs on the worker's own thread; another thread raises
    // g_serviceStopRequested instead.
    stopRequested = true;
    runTimer.stop();
}

void ForceUpdateWorker::finishRun()
{
    // Cleared before the quit, so that a quitHook already finds the worker idle.
    running = false;
    if (quitAfterRun || isStopRequested()) {
        if (quitHook)
            quitHook();
        else
            QCoreApplication::quit();
    }
}

void ForceUpdateWorker::sendNotification(
    const QString& type, const QString& title, const QString& message, bool suppressPopup, const QString& updaterHome)
{
    UpdateCore::NotifierMessage notice;
    notice.type = type;
    notice.title = title;
    notice.message = message;
    notice.suppressPopup = suppressPopup;
    sendToNotifier(notice, kNotificationTimeoutMs, QStringLiteral("notifier unavailable: %1"), updaterHome);
}

QString ForceUpdateWorker::launchMode() const
{
    // Any scope but CurrentUser, Unknown included, counts as "service".
    return preferredScope == UpdateCore::InstallScope::CurrentUser ? QStringLiteral("background")
                                                                   : QStringLiteral("service");
}

void ForceUpdateWorker::refreshUpdaterReadiness(
    const UpdateCore::InstallationState& record, const UpdateCore::ScopedUpdaterRuntimePaths& layout)
{
    // Published before the stop check, so a stop skips only the notifier's refresh and not this
    // program's own record.
    publishServiceReadiness(record, layout, launchMode());
    // A stopping service does not wait for the notifier.
    if (isStopRequested())
        return;
    UpdateCore::NotifierMessage refresh;
    refresh.type = QStringLiteral("refresh-readiness");
    sendToNotifier(refresh, kReadinessRefreshTimeoutMs,
        QStringLiteral("update warning: notifier readiness refresh request failed - %1"), layout.updaterHome);
}

UpdateCore::TrackingContext ForceUpdateWorker::forceUpdateTrackingContext(
    const UpdateCore::InstallationState& record, const AppManifest& manifest, const QString& versionOverride)
{
    UpdateCore::TrackingContext context;
    context.installerVersion = UpdateCore::componentFileVersion(QCoreApplication::applicationFilePath());
    // The order is the priority. With a blank override and a manifest version of " 2.4.0 ", the
    // loop stops at the second candidate and reports "2.4.0"; if all four are blank, the version
    // keeps its default.
    for (const QString& candidate :
        { versionOverride, manifest.version, manifest.forceUpdateVersion, record.installedVersion }) {
        if (!candidate.trimmed().isEmpty()) {
            context.version = candidate.trimmed();
            break;
        }
    }
    return context;
}

QString ForceUpdateWorker::packageDownloadFailureCode(const QString& error)
{
    // The code is chosen from the wording alone, in any letter case: "SHA256 differs" gives
    // verification_failed, "Connection timed out" gives download_failed. Rewording an error text
    // can therefore change the code reported.
    const QString lowered = error.toLower();
    for (const char* word : { "sha256", "hash", "size mismatch", "verification" })
        if (lowered.contains(QLatin1String(word)))
            return QStringLiteral("verification_failed");
    return QStringLiteral("download_failed");
}

bool ForceUpdateWorker::interruptibleSleep(int durationMs, const std::function<bool()>& stopTest)
{
    return UpdateCore::sleepUnlessStopped(durationMs, stopTest);
}

QByteArray ForceUpdateWorker::downloadManifest(QString* finalUrl, QString* error)
{
    UpdateCore::ManifestDownloader downloader;
    downloader.pauseHook = pauseHook;
    downloader.transferTimeoutHook = transferTimeoutHook;
    downloader.attemptDeadlineHook = attemptDeadlineHook;
    // Read once per call, so that the URL logged, downloaded and named in a refusal is the same
    // one.
    const ManifestUrlSetting setting = manifestUrlSetting();
    logManifestUrlSetting(setting);
    const QByteArray body = downloader.download(QUrl(setting.url), stopTest(), kServiceStoppingError, finalUrl, error);
    // A refused URL is named with its source: the check's text alone does not say which value to fix.
    if (body.isEmpty() && error) {
        // An empty refusal means the URL itself was acceptable, and the downloader's own error
        // text stays.
        if (const QString refusal = manifestUrlRefusal(setting); !refusal.isEmpty())
            *error = refusal;
    }
    return body;
}

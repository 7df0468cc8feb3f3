#include "forceupdateworker.h"

#include "installedexecutable.h"
#include "installregistry.h"
#include "notifierclient.h"
#include "operationerror.h"
#include "packagedownloader.h"
#include "runtimelayout.h"
#include "securitymanager.h"
#include "serviceinstallation.h"
#include "servicesettings.h"
#include "updatelogger.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>

std::atomic_bool g_serviceStopRequested { false };

using UpdateCore::setError;

namespace {

constexpr int kRunIntervalMs = 6 * 60 * 60 * 1000;
constexpr int kNotificationTimeoutMs = 3000;
constexpr int kReadinessRefreshTimeoutMs = 1500;

constexpr int kManifestAttempts = 4;
constexpr int kRetryPausesMs[] = { 750, 1500, 3000 };
constexpr int kManifestTransferTimeoutMs = 15000;
// However the server paces its bytes, one attempt holds the install lock no longer than this.
constexpr int kManifestAttemptDeadlineMs = 60000;
constexpr int kStopPollMs = 100;
constexpr int kSleepSliceMs = 100;
// The manifest size limit of the security gate; one byte more is kept so that it still refuses.
constexpr qint64 kManifestLimitBytes = 32768;
constexpr qint64 kManifestKeptBytes = kManifestLimitBytes + 1;

bool isSuccessStatus(int status)
{
    return status == 0 || (status >= 200 && status <= 299);
}

} // namespace

ForceUpdateWorker::ForceUpdateWorker(QObject* parent)
    : QObject(parent)
{
    runTimer.setInterval(kRunIntervalMs);
    connect(&runTimer, &QTimer::timeout, this, &ForceUpdateWorker::runForceUpdateCheck);
}

bool ForceUpdateWorker::isStopRequested() const
{
    return stopRequested || g_serviceStopRequested.load(std::memory_order_relaxed);
}

std::function<bool()> ForceUpdateWorker::stopTest() const
{
    return [this]() { return isStopRequested(); };
}

void ForceUpdateWorker::stop()
{
    stopRequested = true;
    runTimer.stop();
}

void ForceUpdateWorker::finishRun()
{
    running = false;
    if (quitAfterRun || isStopRequested()) {
        if (quitHook)
            quitHook();
        else
            QCoreApplication::quit();
    }
}

void ForceUpdateWorker::sendNotification(
    const QString& type, const QString& title, const QString& message, bool suppressPopup)
{
    UpdateCore::NotifierMessage notice;
    notice.type = type;
    notice.title = title;
    notice.message = message;
    notice.suppressPopup = suppressPopup;
    QString error;
    if (!UpdateCore::NotifierClient::sendMessage(notice, &error, kNotificationTimeoutMs))
        UpdateCore::UpdateLogger::log(QStringLiteral("notifier unavailable: %1").arg(error));
}

QString ForceUpdateWorker::launchMode() const
{
    return preferredScope == UpdateCore::InstallScope::CurrentUser ? QStringLiteral("background")
                                                                   : QStringLiteral("service");
}

void ForceUpdateWorker::refreshUpdaterReadiness(const UpdateCore::InstallationState& record)
{
    publishServiceReadiness(record, launchMode());
    // A stopping service does not wait for the notifier.
    if (isStopRequested())
        return;
    UpdateCore::NotifierMessage refresh;
    refresh.type = QStringLiteral("refresh-readiness");
    QString error;
    if (!UpdateCore::NotifierClient::sendMessage(refresh, &error, kReadinessRefreshTimeoutMs))
        UpdateCore::UpdateLogger::log(
            QStringLiteral("update warning: notifier readiness refresh request failed - %1").arg(error));
}

UpdateCore::TrackingContext ForceUpdateWorker::forceUpdateTrackingContext(
    const UpdateCore::InstallationState& record, const AppManifest& manifest, const QString& versionOverride)
{
    UpdateCore::TrackingContext context;
    context.installerVersion = UpdateCore::componentFileVersion(QCoreApplication::applicationFilePath());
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
    const QString lowered = error.toLower();
    for (const char* word : { "sha256", "hash", "size mismatch", "verification" })
        if (lowered.contains(QLatin1String(word)))
            return QStringLiteral("verification_failed");
    return QStringLiteral("download_failed");
}

bool ForceUpdateWorker::interruptibleSleep(int durationMs, const std::function<bool()>& stopTest)
{
    int remaining = std::max(durationMs, 0);
    while (remaining > 0) {
        if (stopTest && stopTest())
            return false;
        const int slice = std::min(kSleepSliceMs, remaining);
        QThread::msleep(static_cast<unsigned long>(slice));
        remaining -= slice;
    }
    return !stopTest || !stopTest();
}

bool ForceUpdateWorker::isCompleteAfterRemoteClose(
    QNetworkReply::NetworkError error, int httpStatus, const QByteArray& contentLength, qint64 bodySize)
{
    if (error != QNetworkReply::RemoteHostClosedError || bodySize <= 0 || !isSuccessStatus(httpStatus))
        return false;
    bool ok = false;
    const qint64 declared = contentLength.trimmed().toLongLong(&ok);
    return ok && declared > 0 && declared == bodySize;
}

QByteArray ForceUpdateWorker::downloadManifest(QString* finalUrl, QString* error)
{
    if (finalUrl)
        finalUrl->clear();
    if (error)
        error->clear();

    QNetworkAccessManager manager;
    const QUrl url(manifestUrlSetting());
    {
        Security::SecurityManager checker;
        QString checkError;
        if (!checker.isTrustedUpdateUrl(url, url, checkError)) {
            const QString text = checkError.isEmpty() ? QStringLiteral("The manifest URL is not trusted.") : checkError;
            UpdateCore::UpdateLogger::log(QStringLiteral("manifest request blocked: %1").arg(text));
            setError(error, text);
            return QByteArray();
        }
    }

    const std::function<bool()> stopping = stopTest();
    for (int attempt = 1; attempt <= kManifestAttempts; ++attempt) {
        if (stopping()) {
            setError(error, kServiceStoppingError);
            return QByteArray();
        }

        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("ZentrovaKestrad/1.0"));
        request.setTransferTimeout(transferTimeoutHook ? transferTimeoutHook() : kManifestTransferTimeoutMs);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        UpdateCore::setClientHeaders(request);
        QNetworkReply* reply = manager.get(request);
        UpdateCore::boundReadBuffer(reply);

        QByteArray body;
        bool cancelled = false; // aborted for a stop
        bool oversized = false; // aborted for the size limit, never retried
        bool announcedOversized = false; // a 2xx reply whose Content-Length is over the limit
        const auto replyStatus
            = [reply]() { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&]() {
            bool ok = false;
            const qint64 declared = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
            announcedOversized = isSuccessStatus(replyStatus()) && ok && declared > kManifestLimitBytes;
        });
        // Bytes past what is kept are read and dropped, so a huge reply never piles up in memory.
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&]() {
            const QByteArray chunk = reply->readAll();
            body.append(chunk.left(kManifestKeptBytes - body.size()));
            if (!oversized && body.size() > kManifestLimitBytes && isSuccessStatus(replyStatus())) {
                oversized = true;
                reply->abort();
            }
        });
        QTimer stopTimer;
        stopTimer.setInterval(kStopPollMs);
        QObject::connect(&stopTimer, &QTimer::timeout, &loop, [&]() {
            if (!stopping())
                return;
            cancelled = true;
            stopTimer.stop();
            reply->abort();
        });
        stopTimer.start();
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&]() { reply->abort(); });
        deadline.start(attemptDeadlineHook ? attemptDeadlineHook() : kManifestAttemptDeadlineMs);
        if (!reply->isFinished())
            loop.exec();
        stopTimer.stop();
        deadline.stop();

        if (cancelled || stopping()) {
            reply->deleteLater();
            setError(error, kServiceStoppingError);
            return QByteArray();
        }

        if (!oversized && reply->isOpen())
            body.append(reply->readAll().left(kManifestKeptBytes - body.size()));
        QNetworkReply::NetworkError replyError = reply->error();
        QString replyErrorText = reply->errorString();
        if (replyError == QNetworkReply::OperationCanceledError && !oversized) {
            // The transfer time-out or the attempt's deadline ended it: a time-out is retried.
            replyError = QNetworkReply::TimeoutError;
            replyErrorText = QStringLiteral("The manifest request timed out.");
        }
        const bool acceptedAfterClose
            = isCompleteAfterRemoteClose(replyError, replyStatus(), reply->rawHeader("Content-Length"), body.size());

        if (oversized || replyError == QNetworkReply::NoError || acceptedAfterClose) {
            if (finalUrl)
                *finalUrl = reply->url().toString();
            if (acceptedAfterClose)
                UpdateCore::UpdateLogger::log(
                    QStringLiteral("manifest download completed after remote close; proceeding with validation"));
            reply->deleteLater();
            return body;
        }

        reply->deleteLater();
        if (announcedOversized) {
            // More than the limit was announced but the reply broke off first: no retry either.
            setError(
                error, QStringLiteral("The manifest is larger than the allowed %1 bytes.").arg(kManifestLimitBytes));
            return QByteArray();
        }
        if (attempt == kManifestAttempts || UpdateCore::isUnrecoverableNetworkError(replyError)) {
            setError(error, replyErrorText);
            return QByteArray();
        }

        UpdateCore::UpdateLogger::log(QStringLiteral("manifest download retry %1/%2: %3")
                                          .arg(QString::number(attempt), QString::number(kManifestAttempts),
                                              replyErrorText));
        manager.clearConnectionCache();
        const int pause = kRetryPausesMs[attempt - 1];
        const bool slept = pauseHook ? pauseHook(pause, stopping) : interruptibleSleep(pause, stopping);
        if (!slept) {
            setError(error, kServiceStoppingError);
            return QByteArray();
        }
    }
    return QByteArray();
}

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

int httpStatusOf(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A notifier that cannot be reached is no failure of the run: it is only logged, the error in
// place of %1 of failureLine.
void sendToNotifier(const UpdateCore::NotifierMessage& message, int timeoutMs, const QString& failureLine)
{
    QString error;
    if (!UpdateCore::NotifierClient::sendMessage(message, &error, timeoutMs))
        UpdateCore::UpdateLogger::log(failureLine.arg(error));
}

void keepManifestBytes(QByteArray* body, const QByteArray& chunk)
{
    body->append(chunk.left(kManifestKeptBytes - body->size()));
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
    sendToNotifier(notice, kNotificationTimeoutMs, QStringLiteral("notifier unavailable: %1"));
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
    sendToNotifier(refresh, kReadinessRefreshTimeoutMs,
        QStringLiteral("update warning: notifier readiness refresh request failed - %1"));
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

// What one manifest request brought back.
struct ManifestAttempt {
    QByteArray body; // at most kManifestKeptBytes
    QString finalUrl; // where a delivered body came from after redirects
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool cancelled = false; // ended for a stop
    bool oversized = false; // aborted for the size limit, never retried
    bool announcedOversized = false; // a 2xx reply whose Content-Length is over the limit
    bool acceptedAfterClose = false; // whole, though the server closed the connection
    bool delivered = false; // a body to hand on to validation
};

QByteArray ForceUpdateWorker::downloadManifest(QString* finalUrl, QString* error)
{
    if (finalUrl)
        finalUrl->clear();
    if (error)
        error->clear();
    const auto fail = [error](const QString& text) {
        setError(error, text);
        return QByteArray();
    };

    QNetworkAccessManager manager;
    const QUrl url(manifestUrlSetting());
    QString trustError;
    if (!manifestUrlIsTrusted(url, &trustError))
        return fail(trustError);

    const std::function<bool()> stopping = stopTest();
    for (int attempt = 1; attempt <= kManifestAttempts; ++attempt) {
        if (stopping())
            return fail(kServiceStoppingError);
        const ManifestAttempt outcome = requestManifest(manager, url, stopping);
        if (outcome.cancelled)
            return fail(kServiceStoppingError);
        if (outcome.delivered) {
            if (finalUrl)
                *finalUrl = outcome.finalUrl;
            if (outcome.acceptedAfterClose)
                UpdateCore::UpdateLogger::log(
                    QStringLiteral("manifest download completed after remote close; proceeding with validation"));
            return outcome.body;
        }
        QString finalError;
        if (!mayRetryManifest(outcome, attempt, &finalError))
            return fail(finalError);
        if (!pauseBeforeManifestRetry(manager, outcome, attempt, stopping))
            return fail(kServiceStoppingError);
    }
    return QByteArray();
}

bool ForceUpdateWorker::manifestUrlIsTrusted(const QUrl& url, QString* error)
{
    Security::SecurityManager checker;
    QString checkError;
    if (checker.isTrustedUpdateUrl(url, url, checkError))
        return true;
    const QString text = checkError.isEmpty() ? QStringLiteral("The manifest URL is not trusted.") : checkError;
    UpdateCore::UpdateLogger::log(QStringLiteral("manifest request blocked: %1").arg(text));
    setError(error, text);
    return false;
}

QNetworkRequest ForceUpdateWorker::manifestRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("ZentrovaKestrad/1.0"));
    request.setTransferTimeout(transferTimeoutHook ? transferTimeoutHook() : kManifestTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    UpdateCore::setClientHeaders(request);
    return request;
}

ManifestAttempt ForceUpdateWorker::requestManifest(
    QNetworkAccessManager& manager, const QUrl& url, const std::function<bool()>& stopping) const
{
    QNetworkReply* reply = manager.get(manifestRequest(url));
    UpdateCore::boundReadBuffer(reply);
    ManifestAttempt outcome;
    receiveManifest(reply, &outcome, stopping);
    if (outcome.cancelled || stopping())
        outcome.cancelled = true;
    else
        readManifestOutcome(reply, &outcome);
    reply->deleteLater();
    return outcome;
}

void ForceUpdateWorker::receiveManifest(
    QNetworkReply* reply, ManifestAttempt* outcome, const std::function<bool()>& stopping) const
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&]() {
        bool ok = false;
        const qint64 declared = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        outcome->announcedOversized = isSuccessStatus(httpStatusOf(reply)) && ok && declared > kManifestLimitBytes;
    });
    // Bytes past what is kept are read and dropped, so a huge reply never piles up in memory.
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&]() {
        keepManifestBytes(&outcome->body, reply->readAll());
        if (!outcome->oversized && outcome->body.size() > kManifestLimitBytes && isSuccessStatus(httpStatusOf(reply))) {
            outcome->oversized = true;
            reply->abort();
        }
    });
    QTimer stopTimer;
    stopTimer.setInterval(kStopPollMs);
    QObject::connect(&stopTimer, &QTimer::timeout, &loop, [&]() {
        if (!stopping())
            return;
        outcome->cancelled = true;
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
}

void ForceUpdateWorker::readManifestOutcome(QNetworkReply* reply, ManifestAttempt* outcome)
{
    if (!outcome->oversized && reply->isOpen())
        keepManifestBytes(&outcome->body, reply->readAll());
    outcome->error = reply->error();
    outcome->errorText = reply->errorString();
    if (outcome->error == QNetworkReply::OperationCanceledError && !outcome->oversized) {
        // The transfer time-out or the attempt's deadline ended it: a time-out is retried.
        outcome->error = QNetworkReply::TimeoutError;
        outcome->errorText = QStringLiteral("The manifest request timed out.");
    }
    outcome->acceptedAfterClose = isCompleteAfterRemoteClose(
        outcome->error, httpStatusOf(reply), reply->rawHeader("Content-Length"), outcome->body.size());
    outcome->delivered = outcome->oversized || outcome->error == QNetworkReply::NoError || outcome->acceptedAfterClose;
    if (outcome->delivered)
        outcome->finalUrl = reply->url().toString();
}

bool ForceUpdateWorker::mayRetryManifest(const ManifestAttempt& outcome, int attempt, QString* error)
{
    if (outcome.announcedOversized) {
        // More than the limit was announced but the reply broke off first: no retry either.
        *error = QStringLiteral("The manifest is larger than the allowed %1 bytes.").arg(kManifestLimitBytes);
        return false;
    }
    if (attempt == kManifestAttempts || UpdateCore::isUnrecoverableNetworkError(outcome.error)) {
        *error = outcome.errorText;
        return false;
    }
    return true;
}

bool ForceUpdateWorker::pauseBeforeManifestRetry(QNetworkAccessManager& manager, const ManifestAttempt& outcome,
    int attempt, const std::function<bool()>& stopping) const
{
    UpdateCore::UpdateLogger::log(
        QStringLiteral("manifest download retry %1/%2: %3")
            .arg(QString::number(attempt), QString::number(kManifestAttempts), outcome.errorText));
    manager.clearConnectionCache();
    const int pause = kRetryPausesMs[attempt - 1];
    return pauseHook ? pauseHook(pause, stopping) : interruptibleSleep(pause, stopping);
}

#include "manifestdownloader.h"

#include "downloadrequest.h"
#include "operationerror.h"
#include "securitymanager.h"
#include "updatelogger.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace UpdateCore {
namespace {

constexpr int kManifestAttempts = 4;
constexpr int kTransferTimeoutMs = 15000;
// However the server paces its bytes, one attempt holds the install lock no longer than this.
constexpr int kAttemptDeadlineMs = 60000;
constexpr int kStopPollMs = 100;
// One byte more than the security gate's limit is kept, so that it still refuses.
constexpr qint64 kKeptBytes = Security::kMaxManifestBytes + 1;

const DownloadRetryRule& retryRule()
{
    static const DownloadRetryRule rule(kManifestAttempts, QStringLiteral("manifest download retry"), true);
    return rule;
}

void keepManifestBytes(QByteArray* body, const QByteArray& chunk)
{
    body->append(chunk.left(kKeptBytes - body->size()));
}

bool isStopped(const std::function<bool()>& stopping)
{
    return stopping && stopping();
}

} // namespace

// What one manifest request brought back.
struct ManifestDownloader::Attempt {
    QByteArray body; // at most kKeptBytes
    QString finalUrl; // where a delivered body came from after redirects
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool cancelled = false; // ended for a stop
    bool oversized = false; // aborted for the size limit, never retried
    bool announcedOversized = false; // a 2xx reply whose Content-Length is over the limit
    bool acceptedAfterClose = false; // whole, though the server closed the connection
    bool delivered = false; // a body to hand on to validation
};

bool ManifestDownloader::isCompleteAfterRemoteClose(
    QNetworkReply::NetworkError error, int httpStatus, const QByteArray& contentLength, qint64 bodySize)
{
    bool ok = false;
    const qint64 declared = contentLength.trimmed().toLongLong(&ok);
    return ok && DownloadRetryRule::closedAfterWholeBody(error, httpStatus, bodySize, declared);
}

QByteArray ManifestDownloader::download(const QUrl& url, const std::function<bool()>& stopping,
    const QString& stoppedError, QString* finalUrl, QString* error) const
{
    if (finalUrl)
        finalUrl->clear();
    if (error)
        error->clear();

    QNetworkAccessManager manager;
    if (!isTrustedDownloadUrl(url, QStringLiteral("The manifest URL is not trusted."),
            QStringLiteral("manifest request blocked: %1"), error))
        return QByteArray();

    QByteArray body;
    bool stopped = false;
    const auto attempt = [&](int number, QString* retryReason) {
        const Attempt outcome = request(manager, url, stopping);
        if (outcome.cancelled) {
            stopped = true;
            return DownloadRetryRule::Attempt::Finished;
        }
        if (outcome.delivered) {
            if (finalUrl)
                *finalUrl = outcome.finalUrl;
            if (outcome.acceptedAfterClose)
                UpdateLogger::log(
                    QStringLiteral("manifest download completed after remote close; proceeding with validation"));
            body = outcome.body;
            return DownloadRetryRule::Attempt::Finished;
        }
        QString finalError;
        if (!mayRetry(outcome, number, &finalError)) {
            setError(error, finalError);
            return DownloadRetryRule::Attempt::Finished;
        }
        *retryReason = outcome.errorText;
        return DownloadRetryRule::Attempt::Retry;
    };
    if (!retryRule().run(attempt, manager, pauseHook, stopping) || stopped) {
        setError(error, stoppedError);
        return QByteArray();
    }
    return body;
}

ManifestDownloader::Attempt ManifestDownloader::request(
    QNetworkAccessManager& manager, const QUrl& url, const std::function<bool()>& stopping) const
{
    QNetworkReply* reply = manager.get(downloadRequest(
        url, QStringLiteral("ZentrovaKestrad/1.0"), transferTimeoutHook ? transferTimeoutHook() : kTransferTimeoutMs));
    boundReadBuffer(reply);
    Attempt outcome;
    receive(reply, &outcome, stopping);
    if (outcome.cancelled || isStopped(stopping))
        outcome.cancelled = true;
    else
        readOutcome(reply, &outcome);
    reply->deleteLater();
    return outcome;
}

void ManifestDownloader::receive(QNetworkReply* reply, Attempt* outcome, const std::function<bool()>& stopping) const
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&]() {
        bool ok = false;
        const qint64 declared = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        outcome->announcedOversized
            = isSuccessStatus(httpStatusOf(reply)) && ok && declared > Security::kMaxManifestBytes;
    });
    // Bytes past what is kept are read and dropped, so a huge reply never piles up in memory.
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&]() {
        keepManifestBytes(&outcome->body, reply->readAll());
        if (!outcome->oversized && outcome->body.size() > Security::kMaxManifestBytes
            && isSuccessStatus(httpStatusOf(reply))) {
            outcome->oversized = true;
            reply->abort();
        }
    });
    QTimer stopTimer;
    stopTimer.setInterval(kStopPollMs);
    QObject::connect(&stopTimer, &QTimer::timeout, &loop, [&]() {
        if (!isStopped(stopping))
            return;
        outcome->cancelled = true;
        stopTimer.stop();
        reply->abort();
    });
    stopTimer.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&]() { reply->abort(); });
    deadline.start(attemptDeadlineHook ? attemptDeadlineHook() : kAttemptDeadlineMs);
    if (!reply->isFinished())
        loop.exec();
    stopTimer.stop();
    deadline.stop();
}

void ManifestDownloader::readOutcome(QNetworkReply* reply, Attempt* outcome)
{
    if (!outcome->oversized && reply->isOpen())
        keepManifestBytes(&outcome->body, reply->readAll());
    // The transfer time-out or the attempt's deadline ended it: a time-out is retried.
    const DownloadRetryRule::End end
        = DownloadRetryRule::replyEnd(reply, outcome->oversized, QStringLiteral("The manifest request timed out."));
    outcome->error = end.error;
    outcome->errorText = end.text;
    outcome->acceptedAfterClose = isCompleteAfterRemoteClose(
        outcome->error, httpStatusOf(reply), reply->rawHeader("Content-Length"), outcome->body.size());
    outcome->delivered = outcome->oversized || outcome->error == QNetworkReply::NoError || outcome->acceptedAfterClose;
    if (outcome->delivered)
        outcome->finalUrl = reply->url().toString();
}

bool ManifestDownloader::mayRetry(const Attempt& outcome, int attempt, QString* error)
{
    if (outcome.announcedOversized) {
        // More than the limit was announced but the reply broke off first: no retry either.
        *error = QStringLiteral("The manifest is larger than the allowed %1 bytes.")
                     .arg(QString::number(Security::kMaxManifestBytes));
        return false;
    }
    if (!retryRule().retries(outcome.error, attempt)) {
        *error = outcome.errorText;
        return false;
    }
    return true;
}

} // namespace UpdateCore

/*
 * Fetches the manifest bytes and hands them on unvalidated, after checking the URL and within a
 * bounded number of attempts. download() drives the loop: each pass calls request(), which runs
 * one size-limited transfer and sums it up in an Attempt, and mayRetry() decides whether a failed
 * one is worth repeating. A stop, a delivered body and a final failure all end the loop the same
 * way, so local variables captured by the attempt tell them apart afterwards. Calls share nothing
 * but the test hooks and one constant retry rule.
 */
#include "manifestdownloader.h"

#include "boundedtransfer.h"
#include "downloadrequest.h"
#include "operationerror.h"
#include "securitymanager.h"
#include "updatelogger.h"

#include <QUrl>

namespace UpdateCore {
namespace {

constexpr int kManifestAttempts = 4;
constexpr int kTransferTimeoutMs = 15000;
// One byte more than the security gate's limit is kept, so that it still refuses.
constexpr qint64 kKeptBytes = Security::kMaxManifestBytes + 1;

const DownloadRetryRule& retryRule()
{
    // true makes the pauses between attempts watch the stop test, so a stop need not wait for a
    // pause to end.
    static const DownloadRetryRule rule(kManifestAttempts, QStringLiteral("manifest download retry"), true);
    return rule;
}

// Only a success reply counts, since the length of an error page says nothing about the manifest.
// A missing or non-numeric Content-Length leaves ok false and so announces nothing.
bool declaresMoreThanTheLimit(const BoundedTransfer::Head& head)
{
    bool ok = false;
    const qint64 declared = head.contentLength.toLongLong(&ok);
    return isSuccessStatus(head.status) && ok && declared > Security::kMaxManifestBytes;
}

} // namespace

// What one manifest request brought back.
struct ManifestDownloader::Attempt {
    QByteArray body; // at most kKeptBytes
    QString finalUrl; // where a delivered body came from after redirects
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool cancelled = false; // ended for a stop
    bool announcedOversized = false; // a 2xx reply whose Content-Length is over the limit
    bool acceptedAfterClose = false; // whole, though the server closed the connection
    bool delivered = false; // a body to hand on to validation
};

bool ManifestDownloader::isCompleteAfterRemoteClose(
    QNetworkReply::NetworkError error, int httpStatus, const QByteArray& contentLength, qint64 bodySize)
{
    // Without a readable Content-Length there is nothing to compare the body with, so such a reply
    // is not taken as whole.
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

    if (!isTrustedDownloadUrl(url, QStringLiteral("The manifest URL is not trusted."),
            QStringLiteral("manifest request blocked: %1"), error))
        return QByteArray();

    QByteArray body;
    bool stopped = false;
    const auto attempt = [&](int number, QString* retryReason) {
        const Attempt outcome = request(url, stopping);
        // Finished only ends the loop; without this flag a stop during the request would look like
        // a delivered empty body.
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
    // A stop before an attempt or in a pause shows in the result of run(), one during a request in
    // stopped.
    if (!retryRule().run(attempt, pauseHook, stopping) || stopped) {
        setError(error, stoppedError);
        return QByteArray();
    }
    return body;
}

ManifestDownloader::Attempt ManifestDownloader::request(const QUrl& url, const std::function<bool()>& stopping) const
{
    BoundedTransfer::Request request;
    request.url = url;
    request.userAgent = "ZentrovaKestrad/1.0";
    request.headers = downloadHeaders();
    request.stallTimeoutMs = transferTimeoutHook ? transferTimeoutHook() : kTransferTimeoutMs;
    request.stallText = QStringLiteral("The manifest request timed out.");
    request.deadlineMs
        = attemptDeadlineHook ? attemptDeadlineHook() : BoundedTransfer::deadlineFor(Security::kMaxManifestBytes);
    if (minimumRateWindowHook)
        request.minimumRateWindowMs = minimumRateWindowHook();

    Attempt outcome;
    bool oversized = false; // stopped at the size limit, handed on so that validation refuses it
    int status = 0;
    BoundedTransfer transfer;
    transfer.bodyStart = [&](const BoundedTransfer::Head& head) {
        status = head.status;
        return true;
    };
    // The count appended never takes the body past kKeptBytes. With a limit of L and L - 10 bytes
    // held, a chunk of 100 adds 11, which makes L + 1: a success reply ends there, while an error
    // page is read on and its further bytes are dropped.
    transfer.body = [&](const char* data, qint64 size) {
        outcome.body.append(data, qMin(size, kKeptBytes - outcome.body.size()));
        oversized = outcome.body.size() > Security::kMaxManifestBytes && isSuccessStatus(status);
        return !oversized;
    };
    const BoundedTransfer::End end = transfer.run(request, stopping);
    if (end.stopped) {
        outcome.cancelled = true;
        return outcome;
    }
    // Returning false above cuts the transfer on our side, so whatever error that leaves must not
    // turn the oversized body into a failed attempt.
    outcome.error = oversized ? QNetworkReply::NoError : end.error;
    outcome.errorText = end.text;
    outcome.announcedOversized = declaresMoreThanTheLimit(end.head);
    outcome.acceptedAfterClose
        = isCompleteAfterRemoteClose(outcome.error, end.head.status, end.head.contentLength, outcome.body.size());
    outcome.delivered = outcome.error == QNetworkReply::NoError || outcome.acceptedAfterClose;
    if (outcome.delivered)
        outcome.finalUrl = end.finalUrl;
    return outcome;
}

// Asked only about an attempt neither stopped nor delivered; error is written only when the answer
// is no.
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

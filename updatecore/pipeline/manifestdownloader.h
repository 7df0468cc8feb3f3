#pragma once

#include "downloadretry.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <functional>

class QUrl;

namespace UpdateCore {

// Fetches the update manifest over HTTPS with up to four attempts under the download retry rule,
// accepts a reply the server cut off after sending it whole, and ends early on a stop.
class ManifestDownloader {
public:
    // Nothing is requested unless url passes the security gate's update URL rule. A non-empty
    // result is the body, and finalUrl names where it came from after redirects; an empty result
    // is a failure described by error (empty only for an empty body), stoppedError after a stop.
    // A body over the manifest size limit is cut after one byte more than the limit and handed
    // on, so validation refuses it. stopping is polled before each attempt, every 100 ms of a
    // request and every 100 ms of a pause. An attempt also ends when the server sends below the
    // minimum rate, or runs past the time the size limit takes at that rate, or sends more than
    // the bound before the body; each is retried.
    QByteArray download(const QUrl& url, const std::function<bool()>& stopping, const QString& stoppedError,
        QString* finalUrl, QString* error) const;

    // A reply that the server closed after sending it whole: a non-empty body, a 2xx or no status,
    // and a Content-Length above 0 equal to the body size.
    static bool isCompleteAfterRemoteClose(
        QNetworkReply::NetworkError error, int httpStatus, const QByteArray& contentLength, qint64 bodySize);

    // Test hooks; empty means the built-in behaviour.
    DownloadRetryRule::PauseHook pauseHook; // between attempts
    std::function<int()> transferTimeoutHook; // ms without progress that end an attempt
    std::function<int()> attemptDeadlineHook; // ms that end an attempt however it progresses
    std::function<int()> minimumRateWindowHook; // ms below the minimum rate that end an attempt

private:
    struct Attempt;

    // One attempt, from the request to its outcome.
    Attempt request(const QUrl& url, const std::function<bool()>& stopping) const;
    // A reply announced over the limit, the last attempt or an error that a retry cannot mend ends
    // the download with error.
    static bool mayRetry(const Attempt& outcome, int attempt, QString* error);
};

} // namespace UpdateCore

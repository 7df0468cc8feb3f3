/*
 * Drives a caller's attempt function in a numbered loop, with pauses growing up to five seconds,
 * until it finishes, the attempts run out or a stop is seen. The loop looks only at the attempt's
 * answer; whether an error deserves another try is asked separately through retries(), which joins
 * the attempt limit with the list of hopeless errors. The rule object holds nothing but its
 * parameters, so a run leaves no state behind for the next.
 */
#include "downloadretry.h"

#include "updatelogger.h"

#include <QThread>

#include <algorithm>
#include <iterator>

namespace UpdateCore {
namespace {

constexpr int kPausesMs[] = { 750, 1500, 3000, 5000 };
constexpr int kSleepSliceMs = 100;

} // namespace

bool isUnrecoverableNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return true;
    // Whatever is not listed, such as a time-out, a failed name lookup or a 5xx reply, counts as
    // passing and may be retried.
    default:
        return false;
    }
}

bool isSuccessStatus(int httpStatus)
{
    return httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299);
}

bool sleepUnlessStopped(int durationMs, const std::function<bool()>& stop)
{
    int remaining = std::max(durationMs, 0);
    while (remaining > 0) {
        if (stop && stop())
            return false;
        // 250 ms are slept as 100, 100 and 50, so the last slice does not overshoot.
        const int slice = std::min(kSleepSliceMs, remaining);
        QThread::msleep(static_cast<unsigned long>(slice));
        remaining -= slice;
    }
    return !stop || !stop();
}

DownloadRetryRule::DownloadRetryRule(int attempts, const QString& retryWords, bool pausesEndOnStop)
    : m_attempts(attempts)
    , m_retryWords(retryWords)
    , m_pausesEndOnStop(pausesEndOnStop)
{
}

int DownloadRetryRule::pauseAfter(int attempt)
{
    // Attempt 1 gives index 0 (750 ms), attempt 4 and later ones index 3 (5,000 ms); 0 or less
    // counts as attempt 1.
    const int index = std::clamp(attempt, 1, int(std::size(kPausesMs))) - 1;
    return kPausesMs[index];
}

bool DownloadRetryRule::retries(QNetworkReply::NetworkError error, int attempt) const
{
    return !isLastAttempt(attempt) && !isUnrecoverableNetworkError(error);
}

bool DownloadRetryRule::run(const std::function<Attempt(int attempt, QString* retryReason)>& attempt,
    const PauseHook& pauseHook, const std::function<bool()>& stop) const
{
    for (int number = 1; number <= m_attempts; ++number) {
        if (stop && stop())
            return false;
        QString reason;
        // True says only that the loop ended without a stop, not that the attempt succeeded, so
        // the caller has to keep the outcome itself.
        if (attempt(number, &reason) == Attempt::Finished || isLastAttempt(number))
            return true;
        UpdateLogger::log(QStringLiteral("%1 %2/%3: %4")
                              .arg(m_retryWords, QString::number(number), QString::number(m_attempts), reason));
        const int pause = pauseAfter(number);
        // With an empty test the pause runs its full length.
        const std::function<bool()> pauseStop = m_pausesEndOnStop ? stop : std::function<bool()>();
        if (!(pauseHook ? pauseHook(pause, pauseStop) : sleepUnlessStopped(pause, pauseStop)))
            return false;
    }
    // Reached only when m_attempts is below 1, so that no attempt was made.
    return true;
}

bool DownloadRetryRule::closedAfterWholeBody(
    QNetworkReply::NetworkError error, int httpStatus, qint64 receivedBytes, qint64 expectedBytes)
{
    // Without the test above 0, an empty body would pass as complete when the expected size is 0
    // too.
    return error == QNetworkReply::RemoteHostClosedError && isSuccessStatus(httpStatus) && receivedBytes > 0
        && receivedBytes == expectedBytes;
}

} // namespace UpdateCore

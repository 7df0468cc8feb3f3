#pragma once

#include <QNetworkReply>
#include <QString>

#include <functional>

namespace UpdateCore {

// Network errors that another attempt cannot cure.
bool isUnrecoverableNetworkError(QNetworkReply::NetworkError error);

// A 2xx status, or none (0).
bool isSuccessStatus(int httpStatus);

// Sleeps in slices of at most 100 ms, polling the stop test before each; false when it stopped
// early or a stop is pending at the end (even for 0 ms), true otherwise. Negative counts as 0; an
// empty stop test only sleeps.
bool sleepUnlessStopped(int durationMs, const std::function<bool()>& stop);

// The one rule by which every download of the updater tries again: which endings are retried,
// how many attempts, the pause after each and whether a stop ends the pause. The manifest and the
// package download differ only in the parameters.
class DownloadRetryRule {
public:
    // Spends one pause; false when a stop ended it.
    using PauseHook = std::function<bool(int milliseconds, const std::function<bool()>& stop)>;

    // What one attempt tells the rule.
    enum class Attempt { Finished, Retry };

    // retryWords lead the line logged before each retry, "<retryWords> N/attempts: reason";
    // pausesEndOnStop lets a stop end a pause at once, otherwise the stop is seen before the next
    // attempt.
    DownloadRetryRule(int attempts, const QString& retryWords, bool pausesEndOnStop);

    int attempts() const { return m_attempts; }

    // The pause after a failed attempt n: 750, 1,500 and 3,000 ms, then 5,000 ms.
    static int pauseAfter(int attempt);

    // Whether an attempt that ended with error may be followed by another.
    bool retries(QNetworkReply::NetworkError error, int attempt) const;
    bool isLastAttempt(int attempt) const { return attempt >= m_attempts; }

    // Runs attempt 1, 2, ... until one finishes. Before each attempt a stop ends the run; after an
    // attempt asking for a retry with a reason, the reason is logged and the pause is spent, by
    // pauseHook when set (each attempt opens a connection of its own). False only for a stop
    // before an attempt or during a pause; an attempt that asks for a retry on the last attempt
    // ends the run as finished.
    bool run(const std::function<Attempt(int attempt, QString* retryReason)>& attempt, const PauseHook& pauseHook,
        const std::function<bool()>& stop) const;

    // A reply the server closed after sending it whole counts as complete: RemoteHostClosedError,
    // a 2xx or no status, and a received size above 0 equal to the expected one.
    static bool closedAfterWholeBody(
        QNetworkReply::NetworkError error, int httpStatus, qint64 receivedBytes, qint64 expectedBytes);

private:
    int m_attempts;
    QString m_retryWords;
    bool m_pausesEndOnStop;
};

} // namespace UpdateCore

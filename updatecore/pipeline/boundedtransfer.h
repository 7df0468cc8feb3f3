#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>

namespace UpdateCore {

// One HTTPS GET whose every bound is set before it starts, so that no server, resolver or trust
// folder can hold it or make it grow: HTTPS only (redirects too, a bounded number of them), never
// a proxy, the machine trust store (read on the worker thread, where the stop and the deadline are
// watched), at most kMaxHeaderBytes before each response's body, a minimum average rate over a
// window, a deadline for the whole attempt and a time-out without any byte, both holding during
// the name lookup too. It runs on a worker thread (libcurl) while the calling thread waits in a
// nested event loop, so that thread's other events go on and a stop ends the transfer within
// 100 ms in any state: a lookup that hangs is left behind, never waited for. Its ends are told in the terms of Qt's
// network errors, with Qt's sentences, because the retry rule and the failure texts the run looks into are written in
// them.
class BoundedTransfer {
public:
    static constexpr qint64 kMinimumBytesPerSecond = 1024;
    static constexpr int kMinimumRateWindowMs = 60000;
    static constexpr int kMaxHeaderBytes = 64 * 1024;
    // Time for the connection and the TLS handshake on top of what the body needs.
    static constexpr qint64 kSetUpAllowanceMs = 30000;

    // The time expectedBytes take at the minimum rate, plus the set-up allowance.
    static qint64 deadlineFor(qint64 expectedBytes, qint64 setUpAllowanceMs = kSetUpAllowanceMs);

    struct Request {
        QUrl url;
        QByteArray userAgent;
        QList<QPair<QByteArray, QByteArray>> headers; // sent in this order
        int stallTimeoutMs = 0; // no byte for this long: TimeoutError with stallText
        QString stallText;
        int minimumRateWindowMs = kMinimumRateWindowMs; // below the minimum rate this long: too slow
        qint64 deadlineMs = 0; // the whole attempt, set-up included
    };

    // The final response's start, as far as the updater reads it.
    struct Head {
        int status = 0; // 0: no status line arrived
        QByteArray reason;
        QByteArray contentLength; // raw values; empty when absent
        QByteArray contentRange;
    };

    struct End {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString text; // empty for NoError
        Head head;
        QString finalUrl; // where the final response came from, after redirects
        bool stopped = false; // the stop test ended it
        bool refused = false; // a body callback or abort() ended it
    };

    // Called on the worker thread: bodyStart once with the final response's head before its
    // first body byte, then body with each piece of it. False from either ends the transfer.
    std::function<bool(const Head& head)> bodyStart;
    std::function<bool(const char* data, qint64 size)> body;

    BoundedTransfer();
    ~BoundedTransfer();
    BoundedTransfer(const BoundedTransfer&) = delete;
    BoundedTransfer& operator=(const BoundedTransfer&) = delete;

    // How the calling thread waits for the transfer: processing its other events in a nested
    // loop (a thread with more to do), or watching the stop test alone (a thread of the transfer's
    // own, which must end even while the application object is being destroyed and no event of
    // any thread is delivered any more).
    enum class Wait { WithEvents, WithoutEvents };

    // One transfer; stop is polled every 100 ms on the calling thread.
    End run(const Request& request, const std::function<bool()>& stop, Wait wait = Wait::WithEvents);

    // Ends the running transfer from any thread, as a refusal.
    void abort();
    // Whether a stop or an abort is ending the transfer: a body callback that waits asks this.
    bool ending() const { return m_stop.load() || m_abort.load(); }

    // Test hook: sees every request as a transfer starts it.
    static inline std::function<void(const Request& request)> requestObserver;

    // Texts of the ends that are ours rather than Qt's.
    static QString tooSlowText(int windowMs);
    static QString deadlineText(qint64 deadlineMs);
    static QString headersTooLargeText();

private:
    struct Worker;
    void* m_multi = nullptr; // CURLM*, alive for the transfer object's life
    std::atomic<bool> m_abort { false };
    std::atomic<bool> m_stop { false };
};

} // namespace UpdateCore

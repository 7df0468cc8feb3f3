#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

// Bounds the log lines that clients can cause: at most one line per reason per interval. Lines
// beyond it are counted, and the count goes with the reason's next line or, when none comes,
// into a line of its own once the interval has passed (flush). Safe to use from any thread.
class LogLineLimiter {
public:
    // clock: monotonic milliseconds; empty means a steady clock of its own.
    explicit LogLineLimiter(int intervalMs = 1000, std::function<qint64()> clock = {});

    // Logs the line, with " | left_out=N" when N lines of its reason were left out before it,
    // unless a line of that reason was logged within the interval: then it only counts it.
    void log(const QString& reason, const QString& line);

    // Logs "notifier log lines left out | reason=%1 | count=%2" for each reason whose counted
    // lines have waited an interval.
    void flush();

private:
    struct ReasonState {
        qint64 lastLoggedMs = 0;
        int leftOut = 0;
    };

    qint64 now() const;

    const int m_intervalMs;
    std::function<qint64()> m_clock;
    QElapsedTimer m_timer;
    std::mutex m_mutex;
    QHash<QString, ReasonState> m_reasons;
};

/*
 * Keeps, under one mutex, the last logged time and the count of left-out lines for each reason.
 * Both log and flush decide under the lock and write to the logger after releasing it.
 */
#include "loglinelimiter.h"

#include "updatelogger.h"

using UpdateCore::UpdateLogger;

LogLineLimiter::LogLineLimiter(int intervalMs, std::function<qint64()> clock)
    : m_intervalMs(intervalMs)
    , m_clock(std::move(clock))
{
    m_timer.start();
}

qint64 LogLineLimiter::now() const
{
    return m_clock ? m_clock() : m_timer.elapsed();
}

void LogLineLimiter::log(const QString& reason, const QString& line)
{
    QString text;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const qint64 current = now();
        const auto found = m_reasons.find(reason);
        // With an interval of 1000, lines at 0, 300, 600 and 1000 ms give a line at 0, two
        // counted, and a line at 1000 with left_out=2. A reason's first line has no entry and
        // passes.
        if (found != m_reasons.end() && current - found->lastLoggedMs < m_intervalMs) {
            ++found->leftOut;
            return;
        }
        ReasonState& state = m_reasons[reason];
        text = state.leftOut > 0 ? QStringLiteral("%1 | left_out=%2").arg(line, QString::number(state.leftOut)) : line;
        state.lastLoggedMs = current;
        state.leftOut = 0;
    }
    UpdateLogger::log(text);
}

void LogLineLimiter::flush()
{
    QStringList lines;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const qint64 current = now();
        for (auto it = m_reasons.begin(); it != m_reasons.end(); ++it) {
            if (it->leftOut == 0 || current - it->lastLoggedMs < m_intervalMs)
                continue;
            lines << QStringLiteral("notifier log lines left out | reason=%1 | count=%2")
                         .arg(it.key(), QString::number(it->leftOut));
            // A summary counts as a logged line, so it starts a new interval for its reason.
            it->lastLoggedMs = current;
            it->leftOut = 0;
        }
    }
    for (const QString& line : std::as_const(lines))
        UpdateLogger::log(line);
}

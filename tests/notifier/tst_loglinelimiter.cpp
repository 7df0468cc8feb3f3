#include "loglinelimiter.h"
#include "sandbox.h"
#include "updatelogmessages.h"

#include <QTest>

class LogLineLimiterTest : public QObject {
    Q_OBJECT

private slots:
    // One line per reason per second; the lines left out are counted with the next one, or in
    // a line of their own once a quiet second has passed.
    void oneLinePerReasonPerInterval()
    {
        Sandbox sandbox;
        qint64 now = 5000;
        LogLineLimiter limiter(1000, [&] { return now; });
        limiter.log(QStringLiteral("rejected"), QStringLiteral("rejected 1"));
        for (int i = 2; i <= 4; ++i)
            limiter.log(QStringLiteral("rejected"), QStringLiteral("rejected %1").arg(i));
        limiter.log(QStringLiteral("dropped"), QStringLiteral("dropped 1")); // its own allowance
        now += 999;
        limiter.log(QStringLiteral("rejected"), QStringLiteral("rejected 5"));
        limiter.flush(); // not a second yet since "rejected 1"
        now += 1;
        limiter.log(QStringLiteral("rejected"), QStringLiteral("rejected 6"));
        limiter.log(QStringLiteral("rejected"), QStringLiteral("rejected 7"));
        limiter.flush();
        now += 1000;
        limiter.flush();
        limiter.flush(); // nothing left to report

        QCOMPARE(updateLogMessages(),
            QStringList(
                { QStringLiteral("rejected 1"), QStringLiteral("dropped 1"), QStringLiteral("rejected 6 | left_out=4"),
                    QStringLiteral("notifier log lines left out | reason=rejected | count=1") }));
    }
};

QTEST_GUILESS_MAIN(LogLineLimiterTest)
#include "tst_loglinelimiter.moc"

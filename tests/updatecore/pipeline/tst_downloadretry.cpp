/*
 * Checks when a failed download gets another attempt, how long the pauses between attempts are,
 * what is logged and how a stop ends the run. No network is used: ScriptedRun hands the rule its
 * own attempt, pause and stop functions, and records how the rule calls them. The tests then
 * compare those records and the log lines with the expected rows. Two static decisions, on the
 * error code and on a connection closed after the body, are tested directly on the rule.
 */
#include "downloadretry.h"
#include "sandbox.h"
#include "updatelogmessages.h"

#include <QTest>

using UpdateCore::DownloadRetryRule;

namespace {

// One run of the rule over scripted attempts: attempt n asks for a retry while n <= retries; a stop
// turns true before attempt stopBefore, or inside pause stopInPause.
struct ScriptedRun {
    // Number of leading attempts that ask for a retry; 0 lets the first one finish.
    int retries = 0;
    // Counts from 1; 0 switches this stop off.
    int stopBefore = 0;
    // Counts from 1; 0 matches no pause, since the count is compared after the pause has been
    // recorded.
    int stopInPause = 0;

    QList<int> attemptsMade;
    QList<int> pauses;
    QList<bool> pausesSawStop; // whether each pause was handed a stop test
    bool stopped = false;

    // The records are appended to and never cleared, so each run needs a fresh ScriptedRun.
    bool run(const DownloadRetryRule& rule)
    {
        // The number of attempts made plus one is the number of the next attempt. With stopBefore
        // 3, the stop turns true once two attempts are recorded (2 + 1 >= 3) and stays true from
        // then on.
        const std::function<bool()> stop
            = [this] { return stopped || (stopBefore > 0 && attemptsMade.size() + 1 >= stopBefore); };
        const auto attempt = [this](int number, QString* reason) {
            attemptsMade << number;
            if (number > retries)
                return DownloadRetryRule::Attempt::Finished;
            *reason = QStringLiteral("reason %1").arg(number);
            return DownloadRetryRule::Attempt::Retry;
        };
        // Returns at once, so no test really waits. The result is false only when the rule passed
        // a stop function and that function reports a stop; an empty function means the pause runs
        // its full length and returns true.
        const auto pause = [this](int ms, const std::function<bool()>& pauseStop) {
            pauses << ms;
            pausesSawStop << bool(pauseStop);
            if (pauses.size() == stopInPause)
                stopped = true;
            return !pauseStop || !pauseStop();
        };
        return rule.run(attempt, pause, stop);
    }
};

} // namespace

class TestDownloadRetry : public QObject {
    Q_OBJECT

private slots:
    // Which endings another attempt may follow, for the manifest's four and the package's five.
    void retries_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<bool>("retried");
        // The first four rows keep the error fixed and move only the attempt against the limit:
        // attempt 4 is refused out of four but allowed out of five.
        QTest::newRow("time-out, first of four") << 4 << int(QNetworkReply::TimeoutError) << 1 << true;
        QTest::newRow("time-out, last of four") << 4 << int(QNetworkReply::TimeoutError) << 4 << false;
        QTest::newRow("time-out, fourth of five") << 5 << int(QNetworkReply::TimeoutError) << 4 << true;
        QTest::newRow("time-out, last of five") << 5 << int(QNetworkReply::TimeoutError) << 5 << false;
        QTest::newRow("closed by the server") << 5 << int(QNetworkReply::RemoteHostClosedError) << 1 << true;
        QTest::newRow("503") << 4 << int(QNetworkReply::ServiceUnavailableError) << 3 << true;
        QTest::newRow("connection refused") << 4 << int(QNetworkReply::ConnectionRefusedError) << 1 << true;
        // From here on attempts are still left, so the refusal comes from the kind of error alone.
        QTest::newRow("404") << 5 << int(QNetworkReply::ContentNotFoundError) << 1 << false;
        QTest::newRow("cancelled") << 4 << int(QNetworkReply::OperationCanceledError) << 1 << false;
        QTest::newRow("TLS handshake") << 5 << int(QNetworkReply::SslHandshakeFailedError) << 1 << false;
        QTest::newRow("redirect to http") << 4 << int(QNetworkReply::InsecureRedirectError) << 1 << false;
        QTest::newRow("protocol failure") << 5 << int(QNetworkReply::ProtocolFailure) << 2 << false;
    }
    void retries()
    {
        QFETCH(int, attempts);
        QFETCH(int, error);
        QFETCH(int, attempt);
        QFETCH(bool, retried);
        const DownloadRetryRule rule(attempts, QStringLiteral("retry"), true);
        QCOMPARE(rule.retries(QNetworkReply::NetworkError(error), attempt), retried);
    }

    // The retry lines, the pauses after each failed attempt and the stop, for both downloads'
    // parameters.
    void runsTheAttempts_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("pausesEndOnStop");
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("stopBefore");
        QTest::addColumn<int>("stopInPause");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<QList<int>>("pauses");
        QTest::addColumn<int>("attemptsMade");

        // One pause fewer than attempts, because nothing follows the last one. The pause doubles
        // from 750 to 3000 ms, but the fourth is 5000, not 6000.
        const QList<int> manifestPauses { 750, 1500, 3000 };
        const QList<int> packagePauses { 750, 1500, 3000, 5000 };
        QTest::newRow("manifest, first attempt") << 4 << true << 0 << 0 << 0 << true << QList<int>() << 1;
        // Even the fourth attempt asks for a retry here, yet the run counts as finished: true
        // means that no stop ended it, not that the download succeeded.
        QTest::newRow("manifest, every attempt") << 4 << true << 4 << 0 << 0 << true << manifestPauses << 4;
        QTest::newRow("package, every attempt") << 5 << false << 5 << 0 << 0 << true << packagePauses << 5;
        QTest::newRow("package, third attempt") << 5 << false << 2 << 0 << 0 << true << QList<int>({ 750, 1500 }) << 3;
        QTest::newRow("stop before the first") << 4 << true << 4 << 1 << 0 << false << QList<int>() << 0;
        // The stop is already true during the second pause, but this rule's pauses don't watch it,
        // so 1500 is still recorded and attempt 3 never starts.
        QTest::newRow("stop before the third") << 5 << false << 5 << 3 << 0 << false << QList<int>({ 750, 1500 }) << 2;
        QTest::newRow("manifest, stop in the second pause")
            << 4 << true << 4 << 0 << 2 << false << QList<int>({ 750, 1500 }) << 2;
        // The package's pause runs out; the stop is seen before the next attempt.
        QTest::newRow("package, stop in the second pause")
            << 5 << false << 5 << 0 << 2 << false << QList<int>({ 750, 1500 }) << 2;
    }
    void runsTheAttempts()
    {
        QFETCH(int, attempts);
        QFETCH(bool, pausesEndOnStop);
        QFETCH(int, retries);
        QFETCH(int, stopBefore);
        QFETCH(int, stopInPause);
        QFETCH(bool, finished);
        QFETCH(QList<int>, pauses);
        QFETCH(int, attemptsMade);
        Sandbox sandbox;
        const DownloadRetryRule rule(attempts, QStringLiteral("manifest download retry"), pausesEndOnStop);
        ScriptedRun script;
        script.retries = retries;
        script.stopBefore = stopBefore;
        script.stopInPause = stopInPause;

        QCOMPARE(script.run(rule), finished);
        QCOMPARE(script.pauses, pauses);
        QCOMPARE(script.attemptsMade.size(), attemptsMade);
        // The rule must hand its stop function to every pause or to none, as pausesEndOnStop says.
        QCOMPARE(script.pausesSawStop, QList<bool>(pauses.size(), pausesEndOnStop));
        QStringList lines;
        // One line for each pause, numbered by the attempt that failed and the limit, such as
        // "manifest download retry 1/4: reason 1". A last attempt that asks for a retry adds no
        // line.
        for (int number = 1; number <= pauses.size(); ++number)
            lines << QStringLiteral("manifest download retry %1/%2: reason %1").arg(number).arg(attempts);
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("download retry")), lines);
    }

    // A connection closed by the server still counts as a complete download when the received size
    // equals a non-zero expected size and the status isn't an error. The failing rows each break
    // one of these conditions.
    void closedAfterWholeBody_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("complete");
        const int closed = QNetworkReply::RemoteHostClosedError;
        QTest::newRow("whole") << closed << 200 << qint64(1000) << qint64(1000) << true;
        // Status 0 stands for a reply without a status and doesn't spoil a complete body.
        QTest::newRow("no status") << closed << 0 << qint64(1000) << qint64(1000) << true;
        QTest::newRow("short") << closed << 200 << qint64(999) << qint64(1000) << false;
        // Equal sizes aren't enough: 0 of 0 bytes must not pass as a whole body.
        QTest::newRow("nothing of nothing") << closed << 200 << qint64(0) << qint64(0) << false;
        QTest::newRow("error status") << closed << 503 << qint64(1000) << qint64(1000) << false;
        QTest::newRow("another error") << int(QNetworkReply::TimeoutError) << 200 << qint64(1000) << qint64(1000)
                                       << false;
    }
    void closedAfterWholeBody()
    {
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(qint64, received);
        QFETCH(qint64, expected);
        QFETCH(bool, complete);
        QCOMPARE(
            DownloadRetryRule::closedAfterWholeBody(QNetworkReply::NetworkError(error), status, received, expected),
            complete);
    }
};

QTEST_GUILESS_MAIN(TestDownloadRetry)
#include "tst_downloadretry.moc"

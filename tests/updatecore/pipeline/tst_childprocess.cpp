#include "childprocess.h"
#include "sandbox.h"

#include <platform/services.h>

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <pthread.h>

using UpdateCore::prepareChildProcess;
using UpdateCore::startDetachedChildProcess;

namespace {

// The SigBlk mask of a process, read from /proc.
quint64 blockedSignals(const QByteArray& status)
{
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith("SigBlk:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
    return ~quint64(0);
}

quint64 blockedSignalsOf(qint64 processId)
{
    return blockedSignals(Sandbox::readFile(QStringLiteral("/proc/%1/status").arg(processId)));
}

bool has(quint64 mask, int signal)
{
    return (mask >> (signal - 1)) & 1;
}

// The calling thread as a service's threads are: stop signals blocked.
class BlockedStopSignals {
public:
    BlockedStopSignals()
    {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &m_saved);
        Platform::Services::blockServiceControlSignals();
    }
    ~BlockedStopSignals() { ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

private:
    sigset_t m_saved;
};

} // namespace

class TestChildProcess : public QObject {
    Q_OBJECT

private slots:
    // The system tar tool started from a thread that blocks the stop signals: prepared, it runs
    // with them unblocked and SIGTERM ends it; unprepared, it would inherit the blocked mask.
    void tarToolGetsStopSignals_data()
    {
        QTest::addColumn<bool>("prepared");
        QTest::newRow("prepared") << true;
        QTest::newRow("as Qt starts it") << false;
    }
    void tarToolGetsStopSignals()
    {
        QFETCH(bool, prepared);
        BlockedStopSignals blocked;
        QProcess tar;
        if (prepared)
            prepareChildProcess(&tar);
        // Reads an archive from standard input, which stays open: it waits until ended.
        tar.start(QStringLiteral("/usr/bin/bsdtar"), { QStringLiteral("-tf"), QStringLiteral("-") });
        QVERIFY(tar.waitForStarted(60000));
        const quint64 mask = blockedSignalsOf(tar.processId());
        QCOMPARE(has(mask, SIGTERM), !prepared);
        QCOMPARE(has(mask, SIGINT), !prepared);
        if (!prepared) {
            tar.kill();
            QVERIFY(tar.waitForFinished(60000));
            return;
        }
        ::kill(static_cast<pid_t>(tar.processId()), SIGTERM);
        QVERIFY(tar.waitForFinished(60000));
        QCOMPARE(tar.exitStatus(), QProcess::CrashExit);
        QCOMPARE(tar.exitCode(), SIGTERM); // the signal that ended it
    }

    // A detached start gets the same treatment (QProcess::startDetached would not apply it) and
    // reports a program that cannot run.
    void detachedStart()
    {
        Sandbox sandbox;
        BlockedStopSignals blocked;
        const QString maskFile = sandbox.path(QStringLiteral("mask.txt"));
        qint64 processId = 0;
        QVERIFY(startDetachedChildProcess(QStringLiteral(ZENTROVA_TEST_HELPER),
            { QStringLiteral("write-signal-mask"), maskFile }, sandbox.root(), &processId));
        QVERIFY(processId > 0);
        QTRY_VERIFY(Sandbox::readFile(maskFile).endsWith('\n'));
        const quint64 mask = blockedSignals(Sandbox::readFile(maskFile));
        QVERIFY(!has(mask, SIGTERM));
        QVERIFY(!has(mask, SIGINT));

        QVERIFY(!startDetachedChildProcess(sandbox.path(QStringLiteral("missing")), {}, QString(), &processId));
        QCOMPARE(processId, 0);
        QVERIFY(!startDetachedChildProcess(
            QStringLiteral(ZENTROVA_TEST_HELPER), {}, sandbox.path(QStringLiteral("no-such-folder"))));
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"

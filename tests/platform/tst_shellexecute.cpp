/*
 * Exercises Platform::shellExecuteRunas on both outcomes: the result code and process id when the
 * start is refused, and the state of the new process when it succeeds. Faults registered through
 * Platform::Faults stand in for a declined prompt and for a caller without elevation. The refusal
 * rows run under any user, while the successful start needs root. There the copy writes what it
 * sees to a probe file, which the test reads once the copy has exited.
 */
#include "helperprogram.h"
#include "sandbox.h"

#include <platform/elevation.h>
#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/shellexecute.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// "runas": the same program started again as the elevated copy, or refused as a declined prompt.
class TestShellExecute : public QObject {
    Q_OBJECT

private slots:
    void refused_data()
    {
        QTest::addColumn<bool>("declined");
        QTest::addColumn<uint>("code");
        QTest::newRow("declined prompt") << true << uint(Platform::Error::Cancelled);
        QTest::newRow("missing program") << false << uint(Platform::Error::FileNotFound);
    }

    void refused()
    {
        QFETCH(bool, declined);
        QFETCH(uint, code);
        Sandbox sandbox;
        const QString program = sandbox.path(QStringLiteral("App/uninstall.exe"));
        if (declined) {
            QVERIFY(HelperProgram::copyTo(program));
            Platform::Faults::add("runas.declined", 1223, false, program.toStdWString());
        }
        // Starts at 7 so that the final check for 0 proves the call cleared it on refusal.
        uint32_t processId = 7;
        const uint32_t result = Platform::shellExecuteRunas(program.toStdWString(), L"exit 0", &processId);
        // Without root both rows expect Cancelled, so FileNotFound for the missing program is
        // checked only as root.
        QCOMPARE(result, ::geteuid() == 0 ? code : uint(Platform::Error::Cancelled));
        QCOMPARE(processId, 0u);
    }

    void startsTheElevatedCopy()
    {
        if (::geteuid() != 0)
            QSKIP("Only root can start an elevated copy on this host.");
        Sandbox sandbox;
        const QString program = sandbox.path(QStringLiteral("App/uninstall.exe"));
        const QString probe = sandbox.path(QStringLiteral("probe.txt"));
        QVERIFY(HelperProgram::copyTo(program));
        // This process is refused elevation; the copy is not, though it reads the same fault table.
        Platform::Faults::add("elevation.notElevated", 5, false);
        QVERIFY(!Platform::isElevated());
        const int leaked = ::open("/dev/null", O_RDONLY); // not close-on-exec
        // Above 2, so it cannot be mistaken for a standard stream the copy may keep.
        QVERIFY(leaked > 2);

        uint32_t processId = 0;
        QCOMPARE(Platform::shellExecuteRunas(
                     program.toStdWString(), L"elevation-probe " + probe.toStdWString() + L" /silent", &processId),
            0u);
        ::close(leaked);
        QVERIFY(processId != 0);
        int status = 0;
        // waitpid accepts only a child of this process, so the returned id must name one; waiting
        // also ensures the probe is finished before it is read.
        QCOMPARE(::waitpid(pid_t(processId), &status, 0), pid_t(processId));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        const QStringList lines = QString::fromUtf8(Sandbox::readFile(probe)).split(QLatin1Char('\n'));
        QVERIFY(lines.contains(QStringLiteral("arguments=/silent")));
        QVERIFY(lines.contains(QStringLiteral("elevated=1")));
        QVERIFY(lines.contains(QStringLiteral("copy=1")));
        // contains() compares whole lines, so this matches only when nothing follows the equals
        // sign: the descriptor opened above did not reach the copy.
        QVERIFY(lines.contains(QStringLiteral("descriptors=")));
        // Detached: a session of its own.
        QVERIFY(lines.contains(QStringLiteral("session=%1").arg(processId)));
    }
};

QTEST_GUILESS_MAIN(TestShellExecute)
#include "tst_shellexecute.moc"

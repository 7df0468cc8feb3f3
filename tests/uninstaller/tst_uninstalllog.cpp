/*
 * Checks what the uninstaller writes to its log: the exact bytes of a line, the escaping of
 * control characters, a link left at the log's path, a missing temporary folder and the real
 * clock. The log path follows the temporary folder, so each logging test builds its Sandbox before
 * the first call. A clock that returns a fixed time lets whole lines be compared;
 * systemClockFormat leaves it out and brackets the time instead.
 */
#include "sandbox.h"

#include "uninstalllog.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace Uninstaller;

class TestUninstallLog : public QObject {
    Q_OBJECT

private slots:
    void lineOnFixedClock()
    {
        Sandbox sandbox;
        const SystemTimeSource clock = [] { return SystemTime { 2025, 1, 2, 3, 4, 5 }; };
        LogUninstallEvent(L"uninstall started", clock);
        LogUninstallEvent(L"Ünïcode line", clock);

        // The text is written as UTF-8, so Ü becomes c3 9c and ï becomes c3 af. The literal is
        // split before "code" because a hex escape takes in every hex digit that follows, and c is
        // one.
        const QByteArray expected = "[2025-01-02 03:04:05] uninstall started\r\n"
                                    "[2025-01-02 03:04:05] \xc3\x9cn\xc3\xaf"
                                    "code line\r\n";
        const QString logPath = sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log");
        QCOMPARE(QString::fromStdWString(UninstallLogPath()), logPath);
        QCOMPARE(Sandbox::readFile(logPath), expected);
        QCOMPARE(Sandbox::readFile(sandbox.path(QStringLiteral("debug-output.log"))), expected);
    }

    // A value with line breaks or other control characters cannot split a line or forge one; a link at the log's
    // path is never written through.
    void valuesCannotSplitOrRedirectLines()
    {
        Sandbox sandbox;
        const SystemTimeSource clock = [] { return SystemTime { 2025, 1, 2, 3, 4, 5 }; };
        LogUninstallEvent(
            L"unsafe install root rejected during validation: x\r\n[2025-01-02 03:04:05] uninstall completed\t\x1b\x7f\x85\u2028",
            clock);
        // Each escaped range's ends, beside the first characters kept on either side.
        LogUninstallEvent(L"\x01 \x1f ~\x7f \x80\x9f\xa0 \u2027\u2029\u202a", clock);
        const QString logPath = sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log");
        // Line breaks and tabs get their short escapes, other control characters up to U+009F two
        // hex digits, and U+2028 and U+2029 four. The neighbours space, ~, U+00A0, U+2027 and
        // U+202A come through as plain UTF-8.
        QCOMPARE(Sandbox::readFile(logPath),
            QByteArray("[2025-01-02 03:04:05] unsafe install root rejected during validation: "
                       "x\\r\\n[2025-01-02 03:04:05] uninstall completed\\t\\x1B\\x7F\\x85\\u2028\r\n"
                       "[2025-01-02 03:04:05] \\x01 \\x1F ~\\x7F \\x80\\x9F\xc2\xa0 \xe2\x80\xa7\\u2029\xe2\x80\xaa\r\n"));

        // QFile::link does not replace an existing file, so the log written above has to go first.
        QVERIFY(QFile::remove(logPath));
        const QString target = sandbox.path(QStringLiteral("elsewhere.txt"));
        QVERIFY(Sandbox::writeFile(target, "keep"));
        QVERIFY(QFile::link(target, logPath));
        LogUninstallEvent(L"uninstall started", clock);
        QCOMPARE(Sandbox::readFile(target), QByteArray("keep"));
    }

    void lineReachesDebuggerWithoutTempFolder()
    {
        Sandbox sandbox;
        // A temporary folder too long for the system's buffer cannot be determined.
        qputenv("TEMP", QByteArray("/") + QByteArray(300, 't'));
        QVERIFY(UninstallLogPath().empty());
        // With no path for the file, the line must still reach the debugger output.
        LogUninstallEvent(L"still visible", [] { return SystemTime { 2026, 12, 31, 23, 59, 58 }; });
        QCOMPARE(Sandbox::readFile(sandbox.path(QStringLiteral("debug-output.log"))),
            QByteArray("[2026-12-31 23:59:58] still visible\r\n"));
    }

    void systemClockFormat()
    {
        Sandbox sandbox;
        // Whole seconds: the line carries no milliseconds. Bounds on both sides hold across midnight.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1000);
        LogUninstallEvent(L"now");
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const QByteArray line = Sandbox::readFile(sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log"));
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\] now\\r\\n$"))
                  .match(QString::fromUtf8(line));
        QVERIFY2(match.hasMatch(), line.constData());
        // fromString yields local time; setTimeSpec then relabels the same digits as UTC without
        // shifting them.
        QDateTime logged = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        logged.setTimeSpec(Qt::UTC);
        // A call at 12:00:05.700 logs 12:00:05, which is earlier than the clock read before it.
        // The second taken off "before" keeps the lower bound true.
        QVERIFY2(logged >= before && logged <= after, line.constData());
    }

    void errorText_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("expected");
        // The code follows the system's text as eight hex digits, so 1060 reads 0x00000424.
        QTest::newRow("access denied") << 5u << "Access is denied. (0x00000005)";
        QTest::newRow("service missing")
            << 1060u << "The specified service does not exist as an installed service. (0x00000424)";
        QTest::newRow("unknown") << 0xE0ABCDEFu << "Windows error (0xE0ABCDEF)";
    }

    void errorText()
    {
        QFETCH(uint, code);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdWString(DescribeWin32Error(code)), expected);
    }
};

QTEST_GUILESS_MAIN(TestUninstallLog)
#include "tst_uninstalllog.moc"

/*
 * Runs the logger against a throwaway folder tree and checks the bytes that reach its two files,
 * the main log below the updater root and the diagnostic log below the temporary folder. A test
 * makes a Sandbox, points Zentrova_UPDATER_ROOT into it, calls the static logger functions and
 * reads the files back through logLines and kLinePattern. The variable has to be set before the
 * first logger call, because it belongs to the process and still holds the previous test's folder.
 * The failure cases put a folder, a link, a FIFO or an injected fault in the way of the append.
 */
#include "sandbox.h"
#include "updatelogger.h"

#include <platform/faults.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>
#include <thread>

using UpdateCore::UpdateLogger;

namespace {

// The time has a fixed width, so the separator right after it is the logger's own and any later
// one belongs to the message: a message "a | b" is captured whole.
const QRegularExpression kLinePattern(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) \\| (.*)$"));

// The log's lines without their CR LF; fails the test on a line end that is not CR LF.
QStringList logLines(const QByteArray& content)
{
    QStringList lines;
    // Text that ends in a line feed splits into one extra, empty piece, which is skipped:
    // "a\r\nb\r\n" gives "a\r", "b\r" and "". A blank CR LF line still counts, since its piece
    // holds the CR.
    for (QByteArray line : content.split('\n')) {
        if (line.isEmpty())
            continue;
        if (!line.endsWith('\r'))
            return { QStringLiteral("<line without CR LF>") };
        line.chop(1);
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

} // namespace

class TestUpdateLogger : public QObject {
    Q_OBJECT

private slots:
    void lineBytes()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        const QString root = sandbox.path(QStringLiteral("runtime"));
        qputenv("Zentrova_UPDATER_ROOT", root.toUtf8());
        const QString log = root + QStringLiteral("/Logs/updater.log");
        QCOMPARE(UpdateLogger::logFilePath(), log);
        QVERIFY(Sandbox::writeFile(log, "earlier line\r\n"));

        // A stamp holds whole seconds, so it can lie up to 999 ms before the call. A line logged
        // at 05.900 is stamped 05 and read back as 05.000, which is later than 04.900 but would be
        // earlier than an unshifted start.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1000);
        UpdateLogger::log(QStringLiteral("install lock acquired | owner=update-service | path=/x/Zentrova"));
        UpdateLogger::log(QStringLiteral("größe | two\nlines"));
        const QDateTime after = QDateTime::currentDateTimeUtc();

        const QByteArray content = Sandbox::readFile(log);
        QVERIFY(content.startsWith("earlier line\r\n")); // appended, never truncated
        // Skips the 12 characters of "earlier line" and their CR LF.
        const QByteArray added = content.mid(14);
        QVERIFY(!added.startsWith("\xEF\xBB\xBF"));
        // logLines would accept a last line that ends in CR alone, so the final line feed is
        // checked here.
        QVERIFY(added.endsWith("\r\n"));
        const QStringList lines = logLines(added);
        QCOMPARE(lines.size(), 2);

        const auto first = kLinePattern.match(lines.at(0));
        QVERIFY2(first.hasMatch(), qPrintable(lines.at(0)));
        const QDateTime stamp = QDateTime::fromString(first.captured(1), Qt::ISODate);
        QCOMPARE(stamp.timeSpec(), Qt::UTC);
        QVERIFY(stamp >= before && stamp <= after);
        QCOMPARE(first.captured(2), QStringLiteral("install lock acquired | owner=update-service | path=/x/Zentrova"));

        // UTF-8 text; a line break inside a message stays inside its line.
        const auto second = kLinePattern.match(lines.at(1));
        QVERIFY(second.hasMatch());
        QCOMPARE(second.captured(2), QStringLiteral("größe | two\\nlines"));
    }

    // No value can end its line or forge another: what a hostile path or client could insert.
    void controlCharactersEscaped_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written");
        // Written raw, this value would end its line after "/tmp/a" and start a second one that
        // has a valid time and separator.
        QTest::newRow("forged line") << QStringLiteral("/tmp/a\r\n2026-01-01T00:00:00Z | update succeeded")
                                     << QStringLiteral("/tmp/a\\r\\n2026-01-01T00:00:00Z | update succeeded");
        QTest::newRow("tab, escape, delete")
            << QStringLiteral("a\tb\x1b[2Jc\x7f") << QStringLiteral("a\\tb\\u001b[2Jc\\u007f");
        // U+0085 is a line end to some readers of Unicode text, though it is neither CR nor LF.
        QTest::newRow("C1 next line") << QStringLiteral("a\u0085b") << QStringLiteral("a\\u0085b");
        // Each escaped range's ends, beside the first characters kept on either side.
        QTest::newRow("C0 end, space") << QStringLiteral("a\x1f b") << QStringLiteral("a\\u001f b");
        QTest::newRow("tilde, delete") << QStringLiteral("a~\x7f") << QStringLiteral("a~\\u007f");
        QTest::newRow("C1 ends, no-break space")
            << QStringLiteral("a\u0080\u009f\u00a0b") << QStringLiteral("a\\u0080\\u009f\u00a0b");
        // U+2027 and U+202A are the direct neighbours of the two separators U+2028 and U+2029, so
        // a range that is one too wide on either side fails here.
        QTest::newRow("beside the separators") << QStringLiteral("\u2027\u202a") << QStringLiteral("\u2027\u202a");
        QTest::newRow("Unicode separators") << QStringLiteral("a\u2028b\u2029c") << QStringLiteral("a\\u2028b\\u2029c");
        // Backslashes are not doubled, which keeps paths readable. The escaping can therefore not
        // be undone: a real line feed and a typed backslash with an n look the same in the log.
        QTest::newRow("Windows path kept")
            << QStringLiteral("C:\\Program Files\\Zentrova") << QStringLiteral("C:\\Program Files\\Zentrova");
    }

    // Passes the value through both entry points, once in the middle of a message and once as a
    // whole diagnostic. The new Sandbox gives every row empty files, so the line counts are exact.
    void controlCharactersEscaped()
    {
        QFETCH(QString, value);
        QFETCH(QString, written);
        Sandbox sandbox;
        qputenv("Zentrova_UPDATER_ROOT", sandbox.path(QStringLiteral("runtime")).toUtf8());
        UpdateLogger::log(QStringLiteral("notifier rejected client process 1 (%1)").arg(value));
        UpdateLogger::logDiagnostic(value);
        const QStringList lines = logLines(Sandbox::readFile(UpdateLogger::logFilePath()));
        // One line comes from log and one from logDiagnostic, which writes to the main log as
        // well.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(kLinePattern.match(lines.at(0)).captured(2),
            QStringLiteral("notifier rejected client process 1 (%1)").arg(written));
        QCOMPARE(kLinePattern.match(lines.at(1)).captured(2), QStringLiteral("[manual-diagnostic] %1").arg(written));
        const QStringList diagnostic = logLines(Sandbox::readFile(UpdateLogger::diagnosticLogFilePath()));
        QCOMPARE(diagnostic.size(), 1);
    }

    // Two threads append to the same file at once, and every line must come out complete and
    // unmixed.
    void concurrentLongLinesStayWhole()
    {
        Sandbox sandbox;
        qputenv("Zentrova_UPDATER_ROOT", sandbox.path(QStringLiteral("runtime")).toUtf8());
        constexpr int kLinesPerThread = 40;
        // The two texts differ in both letter and length, so a line that is cut, or that holds a
        // piece of the other, equals neither.
        const QString lineA(20000, QLatin1Char('a'));
        const QString lineB(24000, QLatin1Char('b'));
        std::thread first([&] {
            for (int i = 0; i < kLinesPerThread; ++i)
                UpdateLogger::log(lineA);
        });
        std::thread second([&] {
            for (int i = 0; i < kLinesPerThread; ++i)
                UpdateLogger::log(lineB);
        });
        // Both threads use locals of this function by reference, and the file is complete only
        // when both have ended.
        first.join();
        second.join();

        const QStringList lines = logLines(Sandbox::readFile(UpdateLogger::logFilePath()));
        QCOMPARE(lines.size(), 2 * kLinesPerThread);
        int countA = 0;
        for (const QString& line : lines) {
            const auto match = kLinePattern.match(line);
            QVERIFY(match.hasMatch());
            const QString text = match.captured(2);
            QVERIFY2(text == lineA || text == lineB, "a line was mixed or cut");
            countA += text == lineA ? 1 : 0;
        }
        // With 80 lines in all, each being one of the two texts, 40 of the first also proves 40 of
        // the second.
        QCOMPARE(countA, kLinesPerThread);
    }

    // The log path is made unusable in four ways, one after the other. Each step has to remove
    // what it put there, or the next could not create its own obstacle.
    void unwritableLogIsDroppedQuietly()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        qputenv("Zentrova_UPDATER_ROOT", root.toUtf8());
        const QString log = UpdateLogger::logFilePath();

        // A folder where the file should be.
        QVERIFY(QDir().mkpath(log));
        UpdateLogger::log(QStringLiteral("dropped"));
        QVERIFY(QFileInfo(log).isDir());
        // rmdir removes only an empty folder, so this also shows that nothing was written inside
        // it. The parent folder stays for the steps below.
        QVERIFY(QDir().rmdir(log));

        // A locked file: the line is lost, the next one is written.
        Platform::Faults::add("log.append", 32, true, log.toStdWString());
        UpdateLogger::log(QStringLiteral("dropped"));
        QVERIFY(!QFileInfo::exists(log));
        // The fault is used up by the call before, so this line shows that a failed append does
        // not stop later ones.
        UpdateLogger::log(QStringLiteral("kept"));
        const QStringList lines = logLines(Sandbox::readFile(log));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(QStringLiteral(" | kept")));
        QVERIFY(QFile::remove(log));

        // A link at the log path is not followed, a FIFO does not block.
        const QString target = sandbox.path(QStringLiteral("target.txt"));
        QVERIFY(Sandbox::writeFile(target, "precious"));
        QVERIFY(QFile::link(target, log));
        UpdateLogger::log(QStringLiteral("dropped"));
        QCOMPARE(Sandbox::readFile(target), QByteArray("precious"));
        QVERIFY(QFile::remove(log));
        QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0644), 0);
        QElapsedTimer timer;
        timer.start();
        // Nobody has the FIFO open for reading, so a plain blocking open for writing would wait
        // here for a reader.
        UpdateLogger::log(QStringLiteral("dropped"));
        QVERIFY(timer.elapsed() < 5000);
    }

    // A path with a drive letter has no leading slash and is therefore relative on this system.
    // Used as it stands, it would create a folder with that odd name in the current folder, so the
    // test works from an empty one and looks there.
    void relativeRootCreatesNothing()
    {
        Sandbox sandbox;
        const QString work = sandbox.path(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(work));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work));
        qputenv("Zentrova_UPDATER_ROOT", "C:\\ProgramData\\Zentrova");
        UpdateLogger::log(QStringLiteral("nowhere"));
        UpdateLogger::logDiagnostic(QStringLiteral("still written to the temporary folder"));
        // Put back before the checks, because a failing QVERIFY returns at once and the later
        // tests would then run from the sandbox's folder.
        QDir::setCurrent(previous);
        QVERIFY(QDir(work).isEmpty());
        // The diagnostic file does not depend on the updater root, so it is written even when the
        // root is unusable.
        QVERIFY(QFileInfo::exists(UpdateLogger::diagnosticLogFilePath()));
    }

    void diagnosticGoesToBothFiles()
    {
        Sandbox sandbox;
        qputenv("Zentrova_UPDATER_ROOT", sandbox.path(QStringLiteral("runtime")).toUtf8());
        // The expected path lies in the sandbox's temporary folder, not below the root set above.
        QCOMPARE(UpdateLogger::diagnosticLogFilePath(),
            sandbox.tempFolder() + QStringLiteral("/Zentrova/ZentrovaInstaller/manual-diagnostic.log"));

        // One file failing does not stop the other.
        Platform::Faults::add("log.append", 5, true, UpdateLogger::logFilePath().toStdWString());
        UpdateLogger::logDiagnostic(QStringLiteral("first"));
        // The fault hit only the main log's append of "first", so the main log ends up with one
        // line and the diagnostic file with two.
        UpdateLogger::logDiagnostic(QStringLiteral("x"));

        const QStringList mainLines = logLines(Sandbox::readFile(UpdateLogger::logFilePath()));
        const QStringList diagnosticLines = logLines(Sandbox::readFile(UpdateLogger::diagnosticLogFilePath()));
        QCOMPARE(mainLines.size(), 1);
        QCOMPARE(diagnosticLines.size(), 2);
        QCOMPARE(kLinePattern.match(mainLines.at(0)).captured(2), QStringLiteral("[manual-diagnostic] x"));
        QCOMPARE(kLinePattern.match(diagnosticLines.at(0)).captured(2), QStringLiteral("[manual-diagnostic] first"));
        QCOMPARE(kLinePattern.match(diagnosticLines.at(1)).captured(2), QStringLiteral("[manual-diagnostic] x"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestUpdateLogger)
#include "tst_updatelogger.moc"

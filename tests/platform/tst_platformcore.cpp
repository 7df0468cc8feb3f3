/*
 * Checks the process-wide basics of the platform library: environment, injected faults, elevation,
 * settings, time-outs and text conversion. Tests that touch files, faults or settings declare a
 * Sandbox before the first such call, so their state lives below its root; the text tests work on
 * their arguments alone. Values reach the library through the environment or through files in the
 * state root, and the checks read them back through its public calls. Several tests depend on call
 * order, because a one-time fault is spent by the call that hits it and a time-out is kept once
 * read.
 */
#include "sandbox.h"

#include <platform/elevation.h>
#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/platform.h>
#include <platform/text.h>

#include <QFile>
#include <QTest>
#include <QThread>

#include <clocale>

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot named like it, which then runs once per row.
class TestPlatformCore : public QObject {
    Q_OBJECT

private slots:
    void environmentFilledFromMapping()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        QCOMPARE(QString::fromStdWString(Platform::stateRoot()), sandbox.root());
        QCOMPARE(qEnvironmentVariable("ProgramData"), sandbox.path(QStringLiteral("ProgramData")));
        QCOMPARE(qEnvironmentVariable("ProgramFiles"), sandbox.path(QStringLiteral("Program Files")));
        // Only the start is compared, so the variable may name a folder deeper below
        // AppData/Local.
        QVERIFY(qEnvironmentVariable("LOCALAPPDATA").startsWith(sandbox.home() + QStringLiteral("/AppData/Local")));
        QCOMPARE(qEnvironmentVariable("TEMP"), qEnvironmentVariable("TMPDIR"));
        // The temp folder is the user's own, never a shared one.
        QCOMPARE(qEnvironmentVariable("TEMP"), qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Temp"));
        QCOMPARE(Sandbox::fileMode(qEnvironmentVariable("TEMP")), 0700);
        // TEMP must be unset first: a variable that has a value is kept, so the changed
        // LOCALAPPDATA would otherwise not show in it.
        qunsetenv("TEMP");
        qputenv("LOCALAPPDATA", QFile::encodeName(sandbox.path(QStringLiteral("Other/Local"))));
        Platform::initializeProcess();
        QCOMPARE(qEnvironmentVariable("TEMP"), sandbox.path(QStringLiteral("Other/Local/Temp")));
        QCOMPARE(Sandbox::fileMode(sandbox.path(QStringLiteral("Other/Local/Temp"))), 0700);

        // A variable already set is kept.
        qputenv("ProgramData", "/elsewhere");
        Platform::initializeProcess();
        // The known folder follows the variable, so the kept value shows through this call as
        // well.
        QCOMPARE(QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::ProgramData)),
            QStringLiteral("/elsewhere"));
    }

    // add() takes the operation, the error code, whether one hit spends the fault, and a target
    // pattern; take() returns the code of a matching fault, or 0.
    void faultsFireOnceOrAlways()
    {
        Sandbox sandbox;
        Platform::Faults::add("file.delete", 32, true, L"/x/Y.TXT");
        Platform::Faults::add("file.rename", 5, false, L"/x/*");
        // A miss must not spend the one-time fault, because the next check still needs it.
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/other"), 0u);
        // The pattern was given as /x/Y.TXT, so matching ignores case.
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/y.txt"), 32u);
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/y.txt"), 0u);
        QCOMPARE(Platform::Faults::take("file.rename", L"/x/a"), 5u);
        QCOMPARE(Platform::Faults::take("file.rename", L"/x/b/c"), 5u);
        QCOMPARE(Platform::Faults::take("file.rename", L"/y"), 0u);
        Platform::Faults::clear();
        QCOMPARE(Platform::Faults::take("file.rename", L"/x/a"), 0u);
    }

    // A process keeps the table it read, but sees every change another process makes to the file,
    // also one that keeps its size and one made right after an earlier change.
    void faultTableChangesAreSeen()
    {
        Sandbox sandbox;
        // The test writes this file directly, past add(), to stand in for another process.
        const QString table = sandbox.root() + QStringLiteral("/faults.txt");
        Platform::Faults::add("file.delete", 32, false, L"/x/a");
        QThread::msleep(200); // settled: the table read next is kept
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/b"), 0u);
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/b"), 0u);
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/a"), 32u);

        // A row holds the operation, the code, once or always, and the target, with tabs between
        // them.
        QVERIFY(Sandbox::writeFile(table, "file.delete\t32\talways\t/x/b\n"));
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/b"), 32u);
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/c"), 0u);
        // This row has the same length as the one before and follows it at once, so a check of
        // size or of a coarse file time alone could miss the change.
        QVERIFY(Sandbox::writeFile(table, "file.delete\t32\talways\t/x/c\n"));
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/c"), 32u);
        QThread::msleep(200);
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/b"), 0u);
        // take() spends a one-time row written by hand too: the first call gives 5, the second 0.
        QVERIFY(Sandbox::writeFile(table, "file.delete\t5\tonce\t/x/b\n"));
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/b"), 5u);
        QCOMPARE(Platform::Faults::take("file.delete", L"/x/b"), 0u);
    }

    void elevationOnlyLowered()
    {
        Sandbox sandbox;
        // The process has to be elevated to begin with, or there would be nothing to lower.
        if (::geteuid() != 0)
            QSKIP("needs root");
        QVERIFY(Platform::isElevated());
        Platform::Faults::add("elevation.notElevated", 5, true);
        QVERIFY(!Platform::isElevated());
        // The one-time fault was spent by the call before, so the real state shows again.
        QVERIFY(Platform::isElevated());
    }

    void settingsReadFromStateRootOnly()
    {
        Sandbox sandbox;
        // A setting that was never written reads as an empty string, not as an error.
        QCOMPARE(Platform::stateSetting("tar.tool"), std::wstring());
        Platform::setStateSetting("tar.tool", L"/bin/false");
        // A second write replaces the first value.
        Platform::setStateSetting("tar.tool", L"/bin/true");
        QCOMPARE(Platform::stateSetting("tar.tool"), std::wstring(L"/bin/true"));
    }

    // A test machine may only lengthen a program's time-out, with a plain number of milliseconds,
    // and the program keeps what it read first.
    void machineTimeoutOnlyLengthened_data()
    {
        QTest::addColumn<QString>("setting"); // empty: none written
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << QString() << 3000;
        QTest::newRow("longer") << QStringLiteral("60000") << 60000;
        // 100 is below the program's own 3000, so the longer of the two stays.
        QTest::newRow("shorter") << QStringLiteral("100") << 3000;
        QTest::newRow("zero") << QStringLiteral("0") << 3000;
        QTest::newRow("negative") << QStringLiteral("-60000") << 3000;
        // Text after the digits makes the whole value invalid; reading just the leading digits
        // would give 60000.
        QTest::newRow("not a number") << QStringLiteral("60000ms") << 3000;
        QTest::newRow("spaces") << QStringLiteral(" 60000") << 3000;
        // 6000000000 does not fit in 32 bits. Wrapped round it would be 1705032704, which would
        // pass as a longer time-out.
        QTest::newRow("too long") << QStringLiteral("6000000000") << 3000;
    }

    void machineTimeoutOnlyLengthened()
    {
        QFETCH(QString, setting);
        QFETCH(int, expected);
        // The rows share one process and one name, so a kept time-out must not outlive its row's
        // Sandbox: "none" keeps 3000, yet "longer" expects 60000 right after it.
        Sandbox sandbox;
        if (!setting.isEmpty())
            Platform::setStateSetting("timeout.sample", setting.toStdWString());
        QCOMPARE(Platform::machineTimeoutMs("sample", 3000), expected);
        // 90000 is longer than either expected value, so an unchanged result shows that the first
        // reading is kept.
        Platform::setStateSetting("timeout.sample", L"90000");
        QCOMPARE(Platform::machineTimeoutMs("sample", 3000), expected);
        QCOMPARE(Platform::machineTimeoutMs("other", 3000), 3000);
    }

    void messagesAndText()
    {
        QCOMPARE(Platform::systemMessage(5), std::wstring(L"Access is denied."));
        // An unknown code gives an empty text instead of a general one.
        QVERIFY(Platform::systemMessage(0xDEAD).empty());
        QCOMPARE(Platform::errorFromErrno(ENOENT), Platform::Error::FileNotFound);
        const std::wstring text = L"Z\u00e9ntrova \U0001F600";
        QCOMPARE(Platform::fromUtf8(Platform::toUtf8(text)), text);
        QCOMPARE(Platform::fromUtf8("\xff"), std::wstring(L"\xFFFD"));
        // E2 82 begins a three-byte character and then stops. The two bytes together give one
        // replacement character, not two.
        QCOMPARE(Platform::fromUtf8("\xe2\x82"), std::wstring(L"\xFFFD"));
    }

    // What a program prints on the terminal is one line, however many its message has.
    void singleLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("one line") << "Cannot start."
                                  << "Cannot start.";
        // After a colon and between paragraphs a single blank joins the lines.
        QTest::newRow("paragraphs") << "Another update is in progress for:\n/opt/z\n\nWait and try again."
                                    << "Another update is in progress for: /opt/z Wait and try again.";
        // Other line breaks within a paragraph become "; ", which keeps the entries of a list
        // apart.
        QTest::newRow("a list") << "Left:\n\na (busy)\nb (busy)\n\nRemove them."
                                << "Left: a (busy); b (busy) Remove them.";
        QTest::newRow("CR LF and trailing blanks") << "Folder: x  \r\nFree: 1\r\n"
                                                   << "Folder: x; Free: 1";
        // Characters that could move the cursor or start a terminal sequence are written out as
        // visible escapes.
        QTest::newRow("other control characters") << "a\tb\x1b[2Jc\u2028"
                                                  << "a\\tb\\u001b[2Jc\\u2028";
    }

    void singleLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdWString(Platform::singleLine(text.toStdWString())), line);
    }

    // No invalid form decodes to a character, least of all a separator or a dot: a name holding one is never
    // mistaken for path text.
    void invalidUtf8NeverDecodes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("decoded");
        const QString r(QChar(0xFFFD));
        // Decoded loosely, C0 AF would give 2F, a slash. Each of the two bytes becomes a
        // replacement character instead. The literal is split because b is a hex digit and would
        // join the escape before it.
        QTest::newRow("overlong / in two bytes") << QByteArray("a\xc0\xaf"
                                                               "b")
                                                 << "a" + r + r + "b";
        QTest::newRow("overlong / in three bytes") << QByteArray("\xe0\x80\xaf") << r + r + r;
        QTest::newRow("overlong / in four bytes") << QByteArray("\xf0\x80\x80\xaf") << r + r + r + r;
        QTest::newRow("overlong . in two bytes") << QByteArray("\xc0\xae\xc0\xae") << r + r + r + r;
        // ED A0 80 would be U+D800, half of a surrogate pair, which UTF-8 may not encode.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << r + r + r;
        // F4 90 80 80 would be U+110000, one past the last code point.
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << r + r + r + r;
        QTest::newRow("lead byte above F4") << QByteArray("\xf5\x80\x80\x80") << r + r + r + r;
        QTest::newRow("truncated at the end") << QByteArray("x\xe2\x82") << "x" + r;
        // F0 9F 98 is a proper beginning, so it gives one replacement character, and the slash
        // after it survives as itself.
        QTest::newRow("truncated before ASCII") << QByteArray("\xf0\x9f\x98/") << r + "/";
        QTest::newRow("stray continuation") << QByteArray("\x80z") << r + "z";
        QTest::newRow("largest valid") << QByteArray("\xf4\x8f\xbf\xbf") << QString::fromUcs4(U"\U0010FFFF");
        QTest::newRow("valid three-byte") << QByteArray("\xe2\x82\xac") << QStringLiteral("\u20ac");
    }

    void invalidUtf8NeverDecodes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, decoded);
        const std::string_view text(bytes.constData(), bytes.size());
        QCOMPARE(QString::fromStdWString(Platform::fromUtf8(text)), decoded);
        // This works because no valid row contains U+FFFD itself; adding one would break the
        // check.
        QCOMPARE(Platform::isValidUtf8(text), !decoded.contains(QChar(0xFFFD)));
    }

    void caseFoldingIgnoresProcessLocale()
    {
        // The name is copied because a later setlocale() call may overwrite the storage it points
        // to.
        const std::string saved = std::setlocale(LC_CTYPE, nullptr);
        std::setlocale(LC_CTYPE, "C");
        const std::wstring lowered = Platform::toLower(L"C:\\PROGRAMME\\\u00c4PFEL");
        const bool same = Platform::equalsIgnoreCase(L"\u00c9T\u00c9", L"\u00e9t\u00e9");
        // The locale is put back before the checks, since a failing check returns at once and
        // would leave "C" set for later tests.
        std::setlocale(LC_CTYPE, saved.c_str());
        QCOMPARE(lowered, std::wstring(L"c:\\programme\\\u00e4pfel"));
        QVERIFY(same);
    }
};

// Gives the program a main() without a GUI, so it needs no display. The moc output is included
// below because the class is declared in a source file.
QTEST_GUILESS_MAIN(TestPlatformCore)
#include "tst_platformcore.moc"

#include "installspaceutils.h"
#include "sandbox.h"
#include "zipextractor.h"
#include "zipwriter.h"

#include <platform/faults.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// Every signal of one extraction, in order, as "name:argument".
class SignalLog : public QObject {
public:
    explicit SignalLog(ZipExtractor* extractor)
    {
        connect(extractor, &ZipExtractor::progress, this,
            [this](int p) { events.append("progress:" + QString::number(p)); });
        connect(
            extractor, &ZipExtractor::extractingFile, this, [this](const QString& f) { events.append("file:" + f); });
        connect(extractor, &ZipExtractor::finished, this, [this] {
            events.append("finished");
            ++endings;
        });
        connect(extractor, &ZipExtractor::errorOccurred, this, [this](const QString& e) {
            events.append("error:" + e);
            errors.append(e);
            ++endings;
        });
    }

    // Waits until the run has ended (or the time is up).
    bool waitForEnd(int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (endings == 0 && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return endings > 0;
    }

    QStringList events;
    QStringList errors;
    int endings = 0;
};

QStringList filesBelow(const QString& root)
{
    QStringList files;
    QDirIterator walk(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext())
        files.append(QDir(root).relativeFilePath(walk.next()));
    files.sort();
    return files;
}

// A fake tar tool: lists nothing successfully, and runs body for the extraction.
QString writeFakeTool(const Sandbox& sandbox, const QByteArray& listingBody, const QByteArray& extractionBody)
{
    const QString path = sandbox.path("fake/tar.sh");
    const QByteArray script
        = "#!/bin/sh\ncase \"$*\" in\n  *-tf*) " + listingBody + " ;;\n  *) " + extractionBody + " ;;\nesac\n";
    if (!Sandbox::writeFile(path, script))
        return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Platform::setStateSetting("tarTool", path.toStdWString());
    return path;
}

// A tar archive of one file, made by the system tool.
QByteArray tarOf(const QByteArray& name, const QByteArray& content)
{
    const QTemporaryDir work;
    const QString folder = work.filePath("tar");
    const QString archive = work.filePath("out.tar");
    if (!Sandbox::writeFile(folder + "/" + QString::fromUtf8(name), content)
        || QProcess::execute("/usr/bin/bsdtar", { "-cf", archive, "-C", folder, QString::fromUtf8(name) }) != 0)
        return QByteArray();
    return Sandbox::readFile(archive);
}

QString writeZip(const Sandbox& sandbox, const ZipWriter& zip)
{
    const QString path = sandbox.path("download/package.zip");
    return zip.save(path) ? path : QString();
}

} // namespace

class TestZipExtractor : public QObject {
    Q_OBJECT

private slots:
    void extractsWithSignalsInOrder()
    {
        Sandbox sandbox;
        ZipWriter zip;
        zip.addDirectory("app/");
        zip.addFile("app/Zentrova.exe", "exe", 0755);
        zip.addFile("app/lib/core.dll", "core");
        zip.addFile("./app/readme.txt", "hi");
        zip.addFile("app/\xc3\xa9t\xc3\xa9.txt", "utf8"); // non-ASCII name
        const QString archive = writeZip(sandbox, zip);
        const QString dest = sandbox.path("staging/Zentrova-2.0-1");

        ZipExtractor extractor;
        extractor.progressIntervalMs = [] { return 1; };
        SignalLog log(&extractor);
        extractor.extract(archive, dest);
        QVERIFY(log.waitForEnd());
        QTest::qWait(50); // nothing may follow the end
        QCOMPARE(log.endings, 1);

        QCOMPARE(log.events.mid(0, 2), (QStringList { "file:Extracting archive...", "progress:10" }));
        QCOMPARE(log.events.mid(log.events.size() - 3),
            (QStringList { "progress:100", "file:Extraction complete.", "finished" }));
        for (const QString& event : log.events.mid(2, log.events.size() - 5)) // progress ticks only
            QVERIFY2(
                event.startsWith("progress:") || event.startsWith("file:Extracting files... ("), qPrintable(event));
        QCOMPARE(filesBelow(dest),
            (QStringList { "app", "app/Zentrova.exe", "app/lib", "app/lib/core.dll", "app/readme.txt",
                QString::fromUtf8("app/\xc3\xa9t\xc3\xa9.txt") }));
        QCOMPARE(Sandbox::readFile(dest + "/app/lib/core.dll"), QByteArray("core"));
        QVERIFY(QFileInfo(dest + "/app/Zentrova.exe").isExecutable());
    }

    void emptyArchiveFinishes()
    {
        Sandbox sandbox;
        const QString archive = writeZip(sandbox, ZipWriter());
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(archive, sandbox.path("dest"));
        QVERIFY(log.waitForEnd());
        QCOMPARE(log.events.last(), QStringLiteral("finished"));
        QVERIFY(filesBelow(sandbox.path("dest")).isEmpty());
    }

    void hostileEntryBlocksEverything_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("parent step first") << QByteArray("../evil.txt");
        QTest::newRow("parent step inside") << QByteArray("app/../../evil.txt");
        QTest::newRow("absolute") << QByteArray("/tmp/evil.txt");
        QTest::newRow("backslash parent") << QByteArray("app\\..\\..\\evil.txt");
        QTest::newRow("drive letter") << QByteArray("C:/Windows/evil.txt");
        QTest::newRow("colon") << QByteArray("app/file:stream");
        QTest::newRow("less-than") << QByteArray("app/a<b.txt");
        QTest::newRow("question mark") << QByteArray("app/a?b.txt");
        QTest::newRow("dots inside a word") << QByteArray("app/a..b.txt");
    }

    void hostileEntryBlocksEverything()
    {
        QFETCH(QByteArray, entry);
        Sandbox sandbox;
        ZipWriter zip;
        zip.addFile("app/first.txt", "listed before the hostile entry");
        zip.addFile(entry, "evil");
        zip.addFile("app/last.txt", "after");
        const QString archive = writeZip(sandbox, zip);
        const QString dest = sandbox.path("staging/x");

        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(archive, dest);
        QCOMPARE(log.endings, 1); // reported before extract() returns
        // The tool lists the backslashes of ZIP names as "/".
        const QString listed = QString::fromUtf8(entry).replace(QLatin1Char('\\'), QLatin1Char('/'));
        QCOMPARE(log.errors, QStringList { "Unsafe ZIP entry blocked: " + listed });
        QTest::qWait(50);
        QCOMPARE(log.endings, 1);
        QVERIFY(QFileInfo(dest).isDir());
        QVERIFY(filesBelow(dest).isEmpty()); // nothing written
        QVERIFY(!QFile::exists(sandbox.path("evil.txt")) && !QFile::exists("/tmp/evil.txt"));
    }

    // The sizes are listed beside the names, but judged only once every name passed.
    void hostileEntryIsReportedBeforeTheSizes()
    {
        Sandbox sandbox;
        ZipWriter zip;
        zip.addFile("app/first.txt", "first");
        zip.addFile("../evil.txt", "evil");
        ZipExtractor extractor;
        bool sizeAsked = false;
        extractor.checkUnpackedSize = [&](qint64, QString*) { return sizeAsked = true; };
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, zip), sandbox.path("dest"));
        QCOMPARE(log.errors, QStringList { "Unsafe ZIP entry blocked: ../evil.txt" });
        QVERIFY(!sizeAsked);
        QVERIFY(filesBelow(sandbox.path("dest")).isEmpty());
    }

    void brokenArchives_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("toolText"); // empty: refused before the tool runs
        ZipWriter zip;
        zip.addFile("app/a.txt", QByteArray(4096, 'a'));
        zip.addFile("app/b.txt", QByteArray(4096, 'b'));
        QTest::newRow("truncated") << zip.bytes().left(5000) << "Truncated";
        QTest::newRow("not a zip") << QByteArray("just some text, not an archive") << "";
        QTest::newRow("empty file") << QByteArray() << "";
        QTest::newRow("zip after a prefix") << "MZ" + zip.bytes() << "";
        // The tool would unpack these as readily: only a ZIP is a package.
        QTest::newRow("tar") << tarOf("app/a.txt", "a") << "";
    }

    void brokenArchives()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, toolText);
        Sandbox sandbox;
        const QString archive = sandbox.path("download/package.zip");
        QVERIFY(Sandbox::writeFile(archive, content));
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(archive, sandbox.path("dest"));
        QCOMPARE(log.endings, 1);
        if (toolText.isEmpty()) {
            QCOMPARE(log.errors, QStringList { "ZIP archive validation failed." });
        } else {
            QVERIFY2(log.errors.front().startsWith("ZIP archive validation failed.\n"), qPrintable(log.errors.front()));
            QVERIFY2(log.errors.front().contains(toolText), qPrintable(log.errors.front()));
        }
        QVERIFY(filesBelow(sandbox.path("dest")).isEmpty());
    }

    // Entry names are judged by their real bytes, not by the escapes of the tool's listing.
    void controlCharactersInNamesBlockEverything_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("listed");
        QTest::newRow("SOH") << QByteArray("app/a\x01"
                                           "b.txt")
                             << "app/a\\001b.txt";
        QTest::newRow("newline") << QByteArray("app/a\nb.txt") << "app/a\\nb.txt";
        QTest::newRow("carriage return") << QByteArray("app/a\rb.txt") << "app/a\\rb.txt";
        QTest::newRow("tab at the end") << QByteArray("app/a.txt\t") << "app/a.txt\\t";
        QTest::newRow("ESC") << QByteArray("app/\x1b[31mred.txt") << "app/\\033[31mred.txt";
        QTest::newRow("DEL") << QByteArray("app/a\x7f"
                                           "b.txt")
                             << "app/a\\177b.txt";
    }
    void controlCharactersInNamesBlockEverything()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, listed);
        Sandbox sandbox;
        ZipWriter zip;
        zip.addFile("app/first.txt", "first");
        zip.addFile(entry, "evil");
        const QString dest = sandbox.path("staging/x");
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, zip), dest);
        QCOMPARE(log.errors, QStringList { "Unsafe ZIP entry blocked: " + listed });
        QVERIFY(filesBelow(dest).isEmpty());
    }

    // The sizes the archive lists are judged before a byte is unpacked.
    void listedSizeIsCheckedBeforeExtraction()
    {
        Sandbox sandbox;
        ZipWriter zip;
        zip.addDirectory("app/");
        zip.addFile("app/a.txt", QByteArray(1000, 'a'));
        zip.addDeflatedFile("app/zeros.bin", QByteArray(5 * 1024 * 1024, 0));
        zip.addSymlink("app/link", "a.txt");
        const QString archive = writeZip(sandbox, zip);
        const QString dest = sandbox.path("dest");

        ZipExtractor extractor;
        QList<qint64> asked;
        extractor.checkUnpackedSize = [&](qint64 bytes, QString* error) {
            asked.append(bytes);
            *error = QStringLiteral("Too big.");
            return false;
        };
        SignalLog log(&extractor);
        extractor.extract(archive, dest);
        QCOMPARE(log.errors, QStringList { "Too big." });
        QCOMPARE(asked, QList<qint64>({ 1000 + 5 * 1024 * 1024 }));
        QVERIFY(filesBelow(dest).isEmpty());

        extractor.checkUnpackedSize = [&](qint64, QString*) { return true; };
        extractor.extract(archive, dest);
        QVERIFY(QTest::qWaitFor([&] { return log.endings == 2; }, 20000));
        QCOMPARE(log.events.last(), QStringLiteral("finished"));
        QCOMPARE(QFileInfo(dest + "/app/zeros.bin").size(), 5 * 1024 * 1024);
    }

    void missingToolFailsToStart()
    {
        Sandbox sandbox;
        // A "bsdtar" on the search path is never used in place of the configured absolute path.
        QVERIFY(Sandbox::writeFile(sandbox.path("bin/bsdtar"), "#!/bin/sh\nexit 0\n"));
        qputenv("PATH", QFile::encodeName(sandbox.path("bin")) + ":" + qgetenv("PATH"));
        Platform::setStateSetting("tarTool", sandbox.path("missing/tar").toStdWString());
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest"));
        QCOMPARE(log.errors, QStringList { "Failed to start the Windows archive extractor." });
    }

    void failingTool_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QString space
            = QStringLiteral("Windows needs more free space to prepare the files required for setup.\n\n"
                             "Please free up space on the system drive and try again.");
        QTest::newRow("disk full") << QByteArray("echo 'app/x: Write failed: No space left on device' >&2; exit 1")
                                   << space;
        QTest::newRow("windows wording") << QByteArray("echo 'There is not enough SPACE ON THE DISK.' >&2; exit 1")
                                         << space;
        QTest::newRow("silent failure")
            << QByteArray("exit 1")
            << "ZIP extraction failed (exit code: 1).\nMake sure the Windows archive extractor is available on this "
               "system.";
        QTest::newRow("tool text") << QByteArray("printf 'bsdtar: Damaged entry\\n' >&2; exit 2")
                                   << "ZIP extraction failed (exit code: 2).\nbsdtar: Damaged entry\n";
    }

    void failingTool()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        Sandbox sandbox;
        QVERIFY(!writeFakeTool(sandbox, "exit 0", body).isEmpty());
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest"));
        QVERIFY(log.waitForEnd());
        QCOMPARE(log.errors, QStringList { message });
    }

    void crashingToolFails()
    {
        Sandbox sandbox;
        QVERIFY(!writeFakeTool(sandbox, "exit 0", "kill -SEGV $$").isEmpty());
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest"));
        QVERIFY(log.waitForEnd());
        QVERIFY2(log.errors.front().startsWith("ZIP extraction failed (exit code: "), qPrintable(log.errors.front()));
    }

    void listingTimeout()
    {
        Sandbox sandbox;
        QVERIFY(!writeFakeTool(sandbox, "exec sleep 60", "exit 0").isEmpty());
        ZipExtractor extractor;
        extractor.listingTimeoutMs = [] { return 300; };
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest"));
        QCOMPARE(log.errors, QStringList { "Timed out while validating the ZIP archive." });
    }

    void extractionTimeoutReportsOnce()
    {
        Sandbox sandbox;
        QVERIFY(!writeFakeTool(sandbox, "exit 0", "exec sleep 60").isEmpty());
        ZipExtractor extractor;
        extractor.extractionTimeoutMs = [] { return 300; };
        extractor.progressIntervalMs = [] { return 50; };
        SignalLog log(&extractor);
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest"));
        QVERIFY(log.waitForEnd());
        QTest::qWait(300); // the killed tool's completion adds nothing
        QCOMPARE(log.errors,
            QStringList { "ZIP extraction timed out.\nPlease try again after closing other applications "
                          "that may be blocking setup." });
        QCOMPARE(log.endings, 1);
        QVERIFY(log.events.contains("file:Extracting files... (0 files)"));
    }

    void cancelReportsOnce()
    {
        Sandbox sandbox;
        QVERIFY(!writeFakeTool(sandbox, "exit 0", "exec sleep 60").isEmpty());
        ZipExtractor extractor;
        SignalLog log(&extractor);
        extractor.cancel(); // before extract(): no lasting effect
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest"));
        QTimer::singleShot(100, &extractor, [&] {
            extractor.cancel();
            extractor.cancel();
        });
        QVERIFY(log.waitForEnd());
        QTest::qWait(200);
        QCOMPARE(log.errors, QStringList { "Package extraction was cancelled." });
        QCOMPARE(log.endings, 1);

        // The extractor can be used again.
        Platform::setStateSetting("tarTool", L"");
        extractor.extract(writeZip(sandbox, ZipWriter()), sandbox.path("dest2"));
        QVERIFY(QTest::qWaitFor([&] { return log.endings == 2; }, 20000));
        QCOMPARE(log.events.last(), QStringLiteral("finished"));
    }

    void diskSpacePhrases_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("full");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("disk full") << "write: Disk Full" << true;
        QTest::newRow("not enough space") << "Not enough space" << true;
        QTest::newRow("linux") << "x: Write failed: No space left on device" << true;
        QTest::newRow("insufficient") << "INSUFFICIENT DISK SPACE" << true;
        QTest::newRow("windows") << "There is not enough space on the disk." << true;
        QTest::newRow("hresult") << "failed with 0x80070070" << true;
        QTest::newRow("error 112") << "ERROR 112 writing file" << true;
        QTest::newRow("access denied") << "Access is denied." << false;
        QTest::newRow("space alone") << "no space in name" << false;
    }

    void diskSpacePhrases()
    {
        QFETCH(QString, text);
        QTEST(InstallSpaceUtils::looksLikeDiskSpaceError(text), "full");
    }
};

QTEST_GUILESS_MAIN(TestZipExtractor)
#include "tst_zipextractor.moc"

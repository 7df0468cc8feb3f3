#include "archivetool.h"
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

#include <sys/stat.h>
#include <unistd.h>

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
    bool waitForEnd(int timeoutMs = 60000)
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

// Every entry below root with its kind, permission bits, modification time and content (a link's target),
// one line each, sorted.
QStringList treeState(const QString& root)
{
    QStringList lines;
    for (const QString& relative : filesBelow(root)) {
        const QString path = root + "/" + relative;
        struct stat info { };
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return { "unreadable " + relative };
        QByteArray content;
        if (S_ISREG(info.st_mode))
            content = Sandbox::readFile(path);
        else if (S_ISLNK(info.st_mode))
            content = QFile::symLinkTarget(path).toUtf8();
        lines.append(QStringLiteral("%1 %2 %3.%4 %5")
                         .arg(relative, QString::number(info.st_mode, 8), QString::number(info.st_mtim.tv_sec),
                             QString::number(info.st_mtim.tv_nsec), QString::fromLatin1(content.toHex())));
    }
    return lines;
}

// The processes this test started that still exist (ended but not yet collected ones included).
QList<int> childProcesses()
{
    QList<int> children;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' '); // state, ppid, ...
        if (fields.size() > 1 && fields.at(1) == self)
            children.append(entry.toInt());
    }
    return children;
}

// The real tool behind a script that logs the arguments of every run to log, and runs a command of its own
// in place of the tool when the arguments match one of the script's cases.
QString writeLoggingTool(const Sandbox& sandbox, const QByteArray& cases = QByteArray())
{
    const QString path = sandbox.path("fake/tar.sh");
    const QByteArray script = "#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(sandbox.path("fake/log"))
        + "'\ncase \"$*\" in\n" + cases + "  *) exec /usr/bin/bsdtar \"$@\" ;;\nesac\n";
    if (!Sandbox::writeFile(path, script))
        return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Platform::setStateSetting("tarTool", path.toStdWString());
    return path;
}

// The extraction runs the logging tool saw.
int extractionRunsLogged(const Sandbox& sandbox)
{
    int runs = 0;
    for (const QByteArray& line : Sandbox::readFile(sandbox.path("fake/log")).split('\n'))
        runs += line.contains(" -xf ") ? 1 : 0;
    return runs;
}

// A time-out no run reaches; a test that needs the time-out cuts the timer of this interval short.
constexpr int kUnreachedTimeoutMs = 600000;

QTimer* extractionTimeoutTimer(const ZipExtractor* extractor)
{
    for (QTimer* timer : extractor->findChildren<QTimer*>()) {
        if (timer->isSingleShot() && timer->isActive() && timer->interval() == kUnreachedTimeoutMs)
            return timer;
    }
    return nullptr;
}

// An archive big enough to be unpacked by several runs: a top folder (of a mode other than a folder made on
// the way gets) holding six folders of 200 small files (modes varying), a deeper folder, empty folders and a
// file at the top. With an empty top, the six folders are at the top themselves.
ZipWriter splittableZip(int topFolderMode = 0711, const QByteArray& top = "app/")
{
    ZipWriter zip;
    if (!top.isEmpty())
        zip.addDirectory(top, topFolderMode);
    for (int folder = 0; folder < 6; ++folder) {
        const QByteArray name = top + "d" + QByteArray::number(folder) + "/";
        zip.addDirectory(name, folder % 2 ? 0700 : 0750);
        for (int file = 0; file < 200; ++file)
            zip.addFile(name + "f" + QByteArray::number(file), QByteArray::number(folder * 1000 + file),
                file % 3 ? 0644 : 0755);
    }
    zip.addDirectory(top + "d2/sub/", 0711);
    zip.addFile(top + "d2/sub/deep.txt", "deep", 0600);
    zip.addDirectory(top + "empty/", 0700);
    zip.addDirectory("top-empty/");
    zip.addFile("readme.txt", "readme");
    return zip;
}

// One extraction of archive into staging/RUNS with at most runs runs of the logging tool at once: its
// signals, how many extraction runs the tool saw, and the tree it left.
struct Outcome {
    QStringList events;
    int endings = 0;
    int runsLogged = 0;
    QStringList tree;
};

Outcome extractWithRuns(const Sandbox& sandbox, const QString& archive, int runs)
{
    QFile::remove(sandbox.path("fake/log"));
    ZipExtractor extractor;
    extractor.archiveTool()->extractionRuns = [runs] { return runs; };
    extractor.checkUnpackedSize = [](qint64, QString*) { return true; };
    SignalLog log(&extractor);
    const QString dest = sandbox.path("staging/" + QString::number(runs));
    extractor.extract(archive, dest);
    log.waitForEnd();
    QTest::qWait(50); // nothing may follow the end
    return { log.events, log.endings, extractionRunsLogged(sandbox), treeState(dest) };
}

// The archive unpacked by one run and by up to four: each ends once, both the same way with the same tree.
// split receives the outcome of the second.
void compareSplitWithOneRun(const Sandbox& sandbox, const QString& archive, Outcome* split)
{
    const Outcome one = extractWithRuns(sandbox, archive, 1);
    *split = extractWithRuns(sandbox, archive, 4);
    QCOMPARE(one.endings, 1);
    QCOMPARE(split->endings, 1);
    QCOMPARE(split->events.last(), one.events.last());
    QCOMPARE(split->tree, one.tree);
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
        QVERIFY(QTest::qWaitFor([&] { return log.endings == 2; }, 60000));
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
        extractor.archiveTool()->listingTimeoutMs = [] { return 300; };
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
        QVERIFY(QTest::qWaitFor([&] { return log.endings == 2; }, 60000));
        QCOMPARE(log.events.last(), QStringLiteral("finished"));
    }

    // Several runs at once give the very tree one run gives: names, contents, modes and times of files and
    // folders, the folders above the runs' own included.
    void splitExtractionGivesTheOneRunTree()
    {
        Sandbox sandbox;
        QVERIFY(!writeLoggingTool(sandbox).isEmpty());
        const QString archive = writeZip(sandbox, splittableZip());
        const Outcome one = extractWithRuns(sandbox, archive, 1);
        const Outcome split = extractWithRuns(sandbox, archive, 4);
        for (const Outcome& outcome : { one, split }) {
            QCOMPARE(outcome.endings, 1);
            QCOMPARE(outcome.events.mid(outcome.events.size() - 3),
                (QStringList { "progress:100", "file:Extraction complete.", "finished" }));
        }
        QCOMPARE(one.runsLogged, 1);
        QCOMPARE(split.runsLogged, 6); // four runs, between two for the folders above theirs
        QCOMPARE(one.tree.size(), 1212);
        QCOMPARE(split.tree, one.tree);
        QVERIFY(childProcesses().isEmpty());
    }

    // The runs of one extraction end as one: the first failure, a cancel or the time-out ends all of them, with
    // the text one run gives, and leaves no process behind.
    void splitExtractionEndsAsOne_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("a run fails") << "failure";
        QTest::newRow("cancelled") << "cancel";
        QTest::newRow("timed out") << "time-out";
    }

    void splitExtractionEndsAsOne()
    {
        QFETCH(QString, ending);
        Sandbox sandbox;
        // Every run given names hangs, but the folders' one and the one that unpacks app/d3, where a folder
        // stands in the way of a file.
        QVERIFY(!writeLoggingTool(sandbox,
            "  *\" -n \"*|*\" app/d3\"*) exec /usr/bin/bsdtar \"$@\" ;;\n  *\" -C \"*\" \"*) exec sleep 60 ;;\n")
                     .isEmpty());
        const QString archive = writeZip(sandbox, splittableZip());
        const auto extractInto = [&](const QString& dest, int runs, SignalLog* log, ZipExtractor* extractor) {
            if (ending == "failure")
                QDir().mkpath(dest + "/app/d3/f7/in the way");
            extractor->archiveTool()->extractionRuns = [runs] { return runs; };
            extractor->checkUnpackedSize = [](qint64, QString*) { return true; };
            extractor->extractionTimeoutMs = [] { return kUnreachedTimeoutMs; };
            extractor->extract(archive, dest);
            if (runs > 1 && ending != "failure") {
                // Ended once the folders' run is over and the four others have started, whatever the
                // machine's speed: the time-out by cutting the extraction's own timer short.
                if (!QTest::qWaitFor([&] { return extractionRunsLogged(sandbox) == 5; }, 60000))
                    return false;
                if (ending == "cancel")
                    extractor->cancel();
                else if (QTimer* timeout = extractionTimeoutTimer(extractor))
                    timeout->start(0);
                else
                    return false;
            }
            return log->waitForEnd(60000);
        };

        QString expected = ending == "cancel"
            ? QStringLiteral("Package extraction was cancelled.")
            : QStringLiteral("ZIP extraction timed out.\nPlease try again after "
                             "closing other applications that may be blocking setup.");
        if (ending == "failure") { // as one run reports it
            ZipExtractor extractor;
            SignalLog log(&extractor);
            QVERIFY(extractInto(sandbox.path("one"), 1, &log, &extractor));
            QCOMPARE(log.errors.size(), 1);
            expected = log.errors.front();
            QVERIFY2(expected.startsWith("ZIP extraction failed (exit code: 1).\n"), qPrintable(expected));
        }
        QFile::remove(sandbox.path("fake/log"));
        ZipExtractor extractor;
        SignalLog log(&extractor);
        QList<int> leftAtTheReport { -1 };
        connect(&extractor, &ZipExtractor::errorOccurred, this, [&] { leftAtTheReport = childProcesses(); });
        QVERIFY(extractInto(sandbox.path("split"), 4, &log, &extractor));
        QCOMPARE(leftAtTheReport, QList<int>());
        QTest::qWait(100);
        QCOMPARE(log.errors, QStringList { expected });
        QCOMPARE(log.endings, 1);
        QCOMPARE(extractionRunsLogged(sandbox), 5); // the folders', then four at once
    }

    // A name the tool would read as a pattern or an option, or names one run settles only by their order,
    // keep the archive to one run, with its result.
    void namesTheRunsCannotShareTakeOneRun_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("topFolderMode");
        QTest::newRow("brackets") << QByteArray("[ab]/") << QByteArray("[ab]/f") << 0711;
        QTest::newRow("closing bracket") << QByteArray("app/d0]/") << QByteArray("app/d0]/f") << 0711;
        QTest::newRow("leading dash") << QByteArray("-x/") << QByteArray("-x/f") << 0711;
        QTest::newRow("leading caret") << QByteArray("^x/") << QByteArray("^x/f") << 0711;
        QTest::newRow("trailing blank") << QByteArray("app/d1 /") << QByteArray("app/d1 /f") << 0711;
        QTest::newRow("dot step") << QByteArray("./app/x/") << QByteArray("./app/x/f") << 0711;
        QTest::newRow("case only") << QByteArray("APP/") << QByteArray("APP/f") << 0711;
        QTest::newRow("file in a folder's place") << QByteArray("app/d2/f3/") << QByteArray("app/d2/f3/g") << 0711;
        // The runs could not add to it once it is made as one run makes it.
        QTest::newRow("read-only top folder") << QByteArray("x/") << QByteArray("x/f") << 0555;
        // Which entry's mode and time the folder keeps follows from how one run orders the folders it finishes.
        QTest::newRow("folder above the runs listed twice") << QByteArray("app/") << QByteArray("app/x") << 0711;
        QTest::newRow("folder of a run listed twice") << QByteArray("app/d1/") << QByteArray("app/d1/x") << 0711;
    }

    void namesTheRunsCannotShareTakeOneRun()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, file);
        QFETCH(int, topFolderMode);
        Sandbox sandbox;
        QVERIFY(!writeLoggingTool(sandbox).isEmpty());
        ZipWriter zip = splittableZip(topFolderMode);
        zip.addDirectory(folder, 0755, 1700000000);
        zip.addFile(file, "content");
        Outcome split;
        compareSplitWithOneRun(sandbox, writeZip(sandbox, zip), &split);
        QCOMPARE(split.runsLogged, 1);
    }

    // A name the tool's inclusion patterns read as more than itself, given to a run, would leave out its own
    // entries (and take in a sibling's): every character the tool treats specially, at the runs' own depth
    // and one deeper, beside the sibling the pattern would match and alone, gives one run's tree or its
    // failure.
    void hostileNamesGiveTheOneRunTree_data()
    {
        QTest::addColumn<QByteArray>("top");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("sibling"); // empty: none
        const QList<std::pair<const char*, QByteArray>> names {
            { "dollar at the end", "logs$" },
            { "caret at the start", "^logs" },
            { "brackets", "[l]ogs" },
            { "closing bracket", "logs]" },
            { "opening bracket", "[logs" },
            { "asterisk", "lo*" },
            { "question mark", "lo?s" },
            { "backslash", "\\logs" },
            { "inner backslash", "lo\\gs" },
            { "leading dash", "-logs" },
            { "at sign", "@logs" },
            { "drive colon", "l:ogs" },
            { "braces", "{logs,x}" },
        };
        for (const auto& [label, name] : names) {
            for (const QByteArray& top : { QByteArray(), QByteArray("app/") }) {
                for (const bool sibling : { true, false }) {
                    QTest::addRow("%s, %s, %s", label, top.isEmpty() ? "top level" : "in a folder",
                        sibling ? "beside its match" : "alone")
                        << top << name << (sibling ? QByteArray("logs") : QByteArray());
                }
            }
        }
    }

    void hostileNamesGiveTheOneRunTree()
    {
        QFETCH(QByteArray, top);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, sibling);
        Sandbox sandbox;
        QVERIFY(!writeLoggingTool(sandbox).isEmpty());
        ZipWriter zip = splittableZip(0711, top);
        zip.addDirectory(top + name + "/");
        for (int file = 0; file < 100; ++file)
            zip.addFile(top + name + "/f" + QByteArray::number(file), QByteArray::number(file));
        if (!sibling.isEmpty())
            zip.addFile(top + sibling, "sibling");
        Outcome split;
        compareSplitWithOneRun(sandbox, writeZip(sandbox, zip), &split);
    }

    // The runs together must write every entry listed; a run that did not (given a name as a pattern that
    // matches the folder alone) fails the extraction, which names the first entry missing.
    void splitThatMissedAnEntryFails()
    {
        Sandbox sandbox;
        QVERIFY(!writeLoggingTool(sandbox,
            "  *\" app/d3\"*) for a in \"$@\"; do shift; [ \"$a\" = app/d3 ] && a='app/d3$'; set -- \"$@\" \"$a\"; "
            "done; exec /usr/bin/bsdtar \"$@\" ;;\n")
                     .isEmpty());
        const Outcome split = extractWithRuns(sandbox, writeZip(sandbox, splittableZip()), 4);
        QCOMPARE(split.runsLogged, 6);
        QCOMPARE(split.endings, 1);
        QCOMPARE(split.events.last(), QStringLiteral("error:ZIP extraction failed: app/d3/f0 was not unpacked."));
    }

    // An encrypted entry would make the tool ask for a passphrase, entry after entry: the extraction fails at
    // once with its own text, by one run or by several, and leaves no run behind.
    void encryptedEntryFailsAtOnce_data()
    {
        QTest::addColumn<int>("runs");
        QTest::newRow("one run") << 1;
        QTest::newRow("several runs") << 4;
    }

    void encryptedEntryFailsAtOnce()
    {
        QFETCH(int, runs);
        Sandbox sandbox;
        ZipWriter zip = splittableZip();
        for (int file = 0; file < 50; ++file)
            zip.addEncryptedFile("app/d4/secret" + QByteArray::number(file), "secret", "passphrase");
        const QString archive = writeZip(sandbox, zip);
        // The entries are real: the passphrase unpacks them.
        QVERIFY(QDir().mkpath(sandbox.path("unlocked")));
        QCOMPARE(QProcess::execute("/usr/bin/bsdtar",
                     { "-xf", archive, "-C", sandbox.path("unlocked"), "--passphrase", "passphrase", "app/d4/secret7" }),
            0);
        QCOMPARE(Sandbox::readFile(sandbox.path("unlocked/app/d4/secret7")), QByteArray("secret"));

        ZipExtractor extractor;
        extractor.archiveTool()->extractionRuns = [runs] { return runs; };
        SignalLog log(&extractor);
        extractor.extract(archive, sandbox.path("dest"));
        QVERIFY(log.waitForEnd(60000));
        QTest::qWait(50);
        QCOMPARE(log.errors,
            QStringList { "The update package holds encrypted entries, which cannot be installed." });
        QCOMPARE(log.endings, 1);
        QVERIFY(childProcesses().isEmpty());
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

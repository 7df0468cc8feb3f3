/*
 * Checks the cleanup script that finishes an uninstallation, both as text and by running it. The
 * text tests render a batch from Windows paths and compare its lines, so they launch nothing;
 * others build a sandbox, start the script through startCleanup() and poll the disk until it has
 * deleted itself. Injected faults stand for undeletable files and failed launches. Since the
 * script runs on its own after the call returns, its effects are read from the disk and the log
 * afterwards.
 */
#include "sandbox.h"

#include "cleanupbatch.h"

#include <platform/detachedshell.h>
#include <platform/faults.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <unistd.h>

using namespace Uninstaller;

namespace {

std::vector<std::wstring> wide(const QStringList& list)
{
    std::vector<std::wstring> result;
    for (const QString& item : list)
        result.push_back(item.toStdWString());
    return result;
}

QString batch(const QString& file, const QStringList& owned, const QStringList& prune, const QString& temp)
{
    return QString::fromStdWString(
        RenderCleanupBatch(file.toStdWString(), wide(owned), wide(prune), temp.toStdWString()));
}

QStringList cleanupFiles(const QString& temp)
{
    return QDir(temp).entryList({ QStringLiteral("_Zentrova_cleanup_*.cmd") }, QDir::Files | QDir::Hidden);
}

// The script runs a temporary copy of the real uninstaller in its cleanup mode.
bool startCleanup(const QString& self, const QStringList& owned, const QStringList& prune)
{
    // The empty wide literal in front makes the whole joined literal wide.
    return CreateCleanupBatch(self.toStdWString(), wide(owned), wide(prune), L"" ZENTROVA_UNINSTALL_PROGRAM);
}

} // namespace

class TestCleanupBatch : public QObject {
    Q_OBJECT

private slots:
    // Fixes the exact script text. Each owned folder is followed by a jump to :wait, so the prune
    // list is reached only when all owned folders are gone; its folders are removed without /s,
    // hence only when empty. The counter starts at 0 and rises at the top of each pass: the first
    // pass reads 1, and the one that reads 40 goes to :done instead of pausing.
    void batchText()
    {
        const QString expected = QStringLiteral(
            "@echo off\r\n"
            "chcp 65001 >nul\r\n"
            "setlocal enableextensions\r\n"
            "cd /d \"D:/Temp/\" 2>nul\r\n"
            "timeout /t 2 /nobreak >nul\r\n"
            "set /a __zv_retries=0\r\n"
            ":retry\r\n"
            "set /a __zv_retries+=1\r\n"
            "del /f /q \"D:\\Apps\\.zv-delete-7-99\\uninstall.exe\" 2>nul\r\n"
            "if exist \"D:\\Apps\\.zv-delete-7-99\" rmdir /s /q \"D:\\Apps\\.zv-delete-7-99\" 2>nul\r\n"
            "if exist \"D:\\Apps\\.zv-delete-7-99\" goto wait\r\n"
            "if exist \"D:\\Data\\Zentrova\" rmdir /s /q \"D:\\Data\\Zentrova\" 2>nul\r\n"
            "if exist \"D:\\Data\\Zentrova\" goto wait\r\n"
            "if exist \"D:\\Data\\Zentrova\\Parent\" rmdir \"D:\\Data\\Zentrova\\Parent\" 2>nul\r\n"
            "if exist \"D:\\Apps\\.zv-delete-7-99\\uninstall.exe\" goto wait\r\n"
            "goto done\r\n"
            ":wait\r\n"
            "if %__zv_retries% GEQ 40 goto done\r\n"
            "timeout /t 1 /nobreak >nul\r\n"
            "goto retry\r\n"
            ":done\r\n"
            "del \"%~f0\" 2>nul\r\n");
        // The empty entries must leave no line behind. The temp folder ends up with forward
        // slashes, while the other paths keep their backslashes.
        QCOMPARE(batch(QStringLiteral("D:\\Apps\\.zv-delete-7-99\\uninstall.exe"),
                     { QStringLiteral("D:\\Apps\\.zv-delete-7-99"), QString(), QStringLiteral("D:\\Data\\Zentrova") },
                     { QString(), QStringLiteral("D:\\Data\\Zentrova\\Parent") }, QStringLiteral("D:\\Temp\\")),
            expected);

        // Without folders only the file's two lines stand between the fixed ones.
        const QStringList lines
            = batch(QStringLiteral("D:\\x.exe"), {}, {}, QStringLiteral("D:\\Temp\\")).split(QStringLiteral("\r\n"));
        // Eight fixed lines come first, so the file's part begins at index 8.
        QCOMPARE(lines.mid(8, 3),
            (QStringList { QStringLiteral("del /f /q \"D:\\x.exe\" 2>nul"),
                QStringLiteral("if exist \"D:\\x.exe\" goto wait"), QStringLiteral("goto done") }));
    }

    // Qt Test runs insertedPaths() once per row. A row gives a path and the form it must have
    // inside the script; only percent signs change.
    void insertedPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("inserted");
        QTest::newRow("plain") << "D:\\Apps\\Zentrova"
                               << "D:\\Apps\\Zentrova";
        QTest::newRow("spaced") << "D:\\Program Files\\Zentrova"
                                << "D:\\Program Files\\Zentrova";
        // Without doubling, cmd would expand %TEMP% and delete another folder.
        QTest::newRow("percent") << "D:\\Apps\\%TEMP%\\100%"
                                 << "D:\\Apps\\%%TEMP%%\\100%%";
        QTest::newRow("apostrophe") << "D:\\Apps\\O'Brien"
                                    << "D:\\Apps\\O'Brien";
        QTest::newRow("non-ascii") << "D:\\Apps\\Zentröva Ωμέγα"
                                   << "D:\\Apps\\Zentröva Ωμέγα";
    }

    void insertedPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, inserted);
        // The path serves as the file's folder, as an owned folder and as the start of a pruned
        // one, so one render covers these places of insertion; the temp folder brings its own
        // percent sign.
        const QString text = batch(path + QStringLiteral("\\uninstall.exe"), { path }, { path + QStringLiteral("\\p") },
            QStringLiteral("D:/Te%mp/"));
        // One arg() call fills every %1 and does not scan the inserted text again, so percent
        // signs in the path survive.
        QVERIFY(text.contains(QStringLiteral("\r\ndel /f /q \"%1\\uninstall.exe\" 2>nul\r\n").arg(inserted)));
        QVERIFY(text.contains(QStringLiteral("\r\nif exist \"%1\" rmdir /s /q \"%1\" 2>nul\r\n").arg(inserted)));
        QVERIFY(text.contains(QStringLiteral("\r\nif exist \"%1\\p\" rmdir \"%1\\p\" 2>nul\r\n").arg(inserted)));
        QVERIFY(text.contains(QStringLiteral("\r\ncd /d \"D:/Te%%mp/\" 2>nul\r\n")));
        // The script's own "%" stays single.
        QVERIFY(text.contains(QStringLiteral("\r\nif %__zv_retries% GEQ 40 goto done\r\n")));
        QVERIFY(text.endsWith(QStringLiteral("\r\ndel \"%~f0\" 2>nul\r\n")));
    }

    void interpreter()
    {
        Sandbox sandbox;
        QCOMPARE(QString::fromStdWString(CleanupBatchInterpreter()),
            qEnvironmentVariable("SystemRoot") + QStringLiteral("/System32/cmd.exe"));
        qunsetenv("SystemRoot");
        QCOMPARE(QString::fromStdWString(CleanupBatchInterpreter()), QStringLiteral("C:/Windows/System32/cmd.exe"));
        qputenv("SystemRoot", QByteArray(260, 'w'));
        QCOMPARE(QString::fromStdWString(CleanupBatchInterpreter()), QStringLiteral("C:/Windows/System32/cmd.exe"));
    }

    // The script removes what is left once the uninstaller is done with it, then itself; links are removed
    // as links and their targets stay.
    void scriptRemovesLeftoversThenItself()
    {
        Sandbox sandbox;
        const QString canary = sandbox.path(QStringLiteral("Canary"));
        QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/keep.txt"), "keep"));
        const QString moved = sandbox.path(QStringLiteral("Apps/.zv-delete-1-2 it's 100%"));
        const QString self = moved + QStringLiteral("/uninstall.exe");
        QVERIFY(Sandbox::writeFile(self, "binary"));
        QVERIFY(Sandbox::writeFile(moved + QStringLiteral("/sub/file.txt"), "x"));
        QVERIFY(QFile::link(canary, moved + QStringLiteral("/sub/link")));
        const QString data = sandbox.path(QStringLiteral("Data/Zentröva/Zentrova"));
        QVERIFY(Sandbox::writeFile(data + QStringLiteral("/cache.bin"), "x"));
        const QString parent = sandbox.path(QStringLiteral("Data/Zentröva"));
        // This parent still holds a file, so pruning must leave it, while the other becomes empty
        // once the data folder is gone.
        const QString busyParent = sandbox.path(QStringLiteral("Busy"));
        QVERIFY(Sandbox::writeFile(busyParent + QStringLiteral("/other.txt"), "stays"));

        QVERIFY(startCleanup(self, { moved, data }, { parent, busyParent }));
        const QString log = sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log");
        QVERIFY(Sandbox::readFile(log).contains("] cleanup batch launched with inherited process token\r\n"));
        // Still there, because the script pauses for 2 seconds before its first pass.
        QCOMPARE(cleanupFiles(sandbox.tempFolder()).size(), 1);

        QDeadlineTimer deadline(20000);
        // The data folder needs no wait of its own, since its parent can go only after it. After
        // 20 seconds the loop ends anyway and the checks below report what is left.
        while (!deadline.hasExpired()
            && (QFileInfo::exists(moved) || QFileInfo::exists(parent) || !cleanupFiles(sandbox.tempFolder()).isEmpty()))
            QThread::msleep(100);
        QVERIFY(!QFileInfo::exists(moved));
        QVERIFY(!QFileInfo::exists(data));
        QVERIFY(!QFileInfo::exists(parent));
        QVERIFY(cleanupFiles(sandbox.tempFolder()).isEmpty());
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/keep.txt")), QByteArray("keep"));
        QCOMPARE(Sandbox::readFile(busyParent + QStringLiteral("/other.txt")), QByteArray("stays"));
    }

    // A folder that never goes: the script stops after its 40th attempt and still deletes itself and the copy.
    // A stand-in "sleep" on the search path records each call and returns at once (the script's 41 s of waiting
    // pass in a moment); the fault table keeps one file of the folder.
    void scriptGivesUpAfterFortyAttempts()
    {
        Sandbox sandbox;
        const QString bin = sandbox.path(QStringLiteral("bin"));
        const QString calls = sandbox.path(QStringLiteral("calls.txt"));
        const QString stuck = sandbox.path(QStringLiteral("Apps/stuck"));
        const QString self = sandbox.path(QStringLiteral("Apps/.zv-delete-1-2/uninstall.exe"));
        const QString parent = sandbox.path(QStringLiteral("Apps/empty"));
        QVERIFY(Sandbox::writeFile(stuck + QStringLiteral("/file.txt"), "x"));
        QVERIFY(Sandbox::writeFile(self, "binary"));
        QVERIFY(QDir().mkpath(parent));
        // Has to be in place before the launch; the fault makes each deletion of this one file
        // fail, so the owned folder never empties.
        Platform::Faults::add("file.delete", 5, false, (stuck + QStringLiteral("/file.txt")).toStdWString());
        // A script that never stops looping is ended after 100 pauses, so a failing run cannot linger.
        QVERIFY(Sandbox::writeFile(bin + QStringLiteral("/sleep"),
            "#!/bin/sh\necho \"sleep $*\" >> '" + calls.toUtf8() + "'\n[ \"$(grep -c '^sleep' '" + calls.toUtf8()
                + "')\" -gt 100 ] && kill -9 $PPID\nexit 0\n"));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/sleep"), QFile::ReadOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        // The script inherits the environment at launch, so the changed path is needed only around
        // this call and is put back right after it.
        qputenv("PATH", bin.toUtf8() + ':' + path);
        QVERIFY(startCleanup(self, { stuck }, { parent }));
        qputenv("PATH", path);
        QCOMPARE(cleanupFiles(sandbox.tempFolder()).size(), 1);

        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()
            && !QDir(sandbox.tempFolder())
                    .entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files | QDir::Hidden)
                    .isEmpty())
            QThread::msleep(50);
        QVERIFY(QDir(sandbox.tempFolder())
                    .entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files | QDir::Hidden)
                    .isEmpty());
        const QStringList lines
            = QString::fromUtf8(Sandbox::readFile(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The 2-second pause comes once, before the loop. Attempts 1 to 39 each end in a 1-second
        // pause and the 40th ends the script, so 2 + 39 gives the 41 seconds.
        QCOMPARE(lines.count(QStringLiteral("sleep 2")), 1);
        QCOMPARE(lines.count(QStringLiteral("sleep 1")), 39);
        const QString log
            = QString::fromUtf8(Sandbox::readFile(sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
        // One line per attempt, which shows that the folder was tried 40 times and not merely
        // waited for.
        QCOMPARE(log.count(QStringLiteral("left in place: ") + stuck + QStringLiteral("/file.txt")), 40);
        QVERIFY(QFileInfo::exists(stuck + QStringLiteral("/file.txt")));
        // The uninstaller's own file is deleted ahead of the folders in each pass, so the stuck
        // folder does not protect it.
        QVERIFY(!QFileInfo::exists(self));
        QVERIFY(QFileInfo::exists(parent)); // pruning waits until every owned folder is gone
    }

    void launchFallbackAndFailure()
    {
        Sandbox sandbox;
        const QString log = sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log");
        // The first way of launching fails, which leads to the fallback; the named program need
        // not exist, since a missing file leaves the script nothing to wait for.
        Platform::Faults::add("process.create", 5, false);
        QVERIFY(startCleanup(sandbox.path(QStringLiteral("gone.exe")), {}, {}));
        QVERIFY(Sandbox::readFile(log).endsWith("] cleanup batch launched with ShellExecute fallback\r\n"));

        // The earlier fault is still active, so now both ways fail and the call returns false,
        // with the system's text for error 5 in the log.
        Platform::Faults::add("shell.execute", 5, false);
        QVERIFY(!startCleanup(sandbox.path(QStringLiteral("gone.exe")), {}, {}));
        QVERIFY(Sandbox::readFile(log).endsWith("] cleanup batch launch failed: Access is denied. (0x00000005)\r\n"));

        // A batch file that cannot be created starts nothing and logs nothing.
        Platform::Faults::clear();
        Platform::Faults::add("file.openWrite", 5, false);
        // The log already holds a "launched" line from the first call, so only what comes after
        // this snapshot may be searched.
        const QByteArray before = Sandbox::readFile(log);
        QVERIFY(!startCleanup(sandbox.path(QStringLiteral("gone.exe")), {}, {}));
        QVERIFY(Sandbox::readFile(log).startsWith(before));
        QVERIFY(!Sandbox::readFile(log).mid(before.size()).contains("launched"));
    }

    void scriptFileReplacesWithoutFollowingLinks()
    {
        Sandbox sandbox;
        const QString target = sandbox.path(QStringLiteral("target.txt"));
        QVERIFY(Sandbox::writeFile(target, "untouched"));
        const QString script = sandbox.tempFolder() + QStringLiteral("/_Zentrova_cleanup_1_2.cmd");
        // A link waits under the script's name: writing through it would overwrite the target.
        QVERIFY(QFile::link(target, script));
        int descriptor = -1;
        QCOMPARE(Platform::createScriptFile(script.toStdWString(), "echo\n", &descriptor), 0u);
        ::close(descriptor);
        QCOMPARE(Sandbox::readFile(target), QByteArray("untouched"));
        QVERIFY(!QFileInfo(script).isSymLink());
        QCOMPARE(Sandbox::readFile(script), QByteArray("echo\n"));
        // The mask becomes 0x7077 and leaves out the bits for the current user, which depend on
        // who runs the test; what remains must be owner read and write, 0600 in Unix terms.
        const QFileDevice::Permissions ownerGroupOther(0x7777 & ~0x0700);
        QCOMPARE(QFileInfo(script).permissions() & ownerGroupOther, QFile::ReadOwner | QFile::WriteOwner);
    }
};

// Runs without a display, as no window is used; the moc file is included because the Q_OBJECT
// class is defined here and not in a header.
QTEST_GUILESS_MAIN(TestCleanupBatch)
#include "tst_cleanupbatch.moc"

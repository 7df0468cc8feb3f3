/*
 * Runs the Platform file operations on real files, links, FIFOs and volumes, and checks that they
 * return Windows error codes even where the plain Linux call would have succeeded. Tests build
 * their tree in a Sandbox, make the calls, and read the tree back to see what a refusal or a
 * success left behind. Failures that are hard to cause for real come from the Faults table, looked
 * up by operation and path. Steps inside a test build on earlier ones, so their order matters.
 */
#include "helperprogram.h"
#include "sandbox.h"
#include "smallvolume.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileops.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The Platform functions take wide strings while the tests build paths as QString, so paths pass
// through here on their way in.
std::wstring w(const QString& text)
{
    return text.toStdWString();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 drops the file
// type and keeps the permission, set-id and sticky bits. A failed lstat gives 0, which cannot be
// told from a real mode of 0000, so compare the result with nonzero modes.
mode_t modeOf(const QString& path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// chmod follows links, so pass the path of the entry itself. A failing QVERIFY records the failure
// but returns only from this helper; the calling test goes on.
void chmodPath(const QString& path, mode_t mode)
{
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

// symlink stores the target text without checking it, which is what lets a test make a dangling
// link. A relative target would be resolved from the link's own folder.
bool makeLink(const QString& target, const QString& link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// Creating a FIFO does not open it, so this cannot block; opening one for reading or writing can,
// until the other end appears.
bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

} // namespace

// QTest calls the private slots as tests in the order they are declared. A slot ending in _data is
// not a test itself: it supplies the rows for the slot of the same name, which then runs once per
// row.
class TestFileOps : public QObject {
    Q_OBJECT

private slots:
    void kindsSeenWithoutFollowingLinks()
    {
        Sandbox sandbox;
        const QString file = sandbox.path("t/file"), folder = sandbox.path("t/folder");
        QVERIFY(Sandbox::writeFile(file, "x"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(makeLink(file, sandbox.path("t/fileLink")));
        QVERIFY(makeLink(folder, sandbox.path("t/folderLink")));
        // Nothing ever creates t/none, so the same path serves as the target of the dangling link
        // here and as the Missing case at the end.
        QVERIFY(makeLink(sandbox.path("t/none"), sandbox.path("t/dangling")));
        QVERIFY(makeFifo(sandbox.path("t/fifo")));
        using Platform::EntryKind;
        QCOMPARE(Platform::entryKind(w(file)), EntryKind::File);
        QCOMPARE(Platform::entryKind(w(folder)), EntryKind::Directory);
        QCOMPARE(Platform::entryKind(w(sandbox.path("t/fileLink"))), EntryKind::FileLink);
        QCOMPARE(Platform::entryKind(w(sandbox.path("t/folderLink"))), EntryKind::DirectoryLink);
        // A dangling link has no target that could show it to be a folder link, so it counts as a
        // FileLink.
        QCOMPARE(Platform::entryKind(w(sandbox.path("t/dangling"))), EntryKind::FileLink);
        QCOMPARE(Platform::entryKind(w(sandbox.path("t/fifo"))), EntryKind::Other);
        QCOMPARE(Platform::entryKind(w(sandbox.path("t/none"))), EntryKind::Missing);
    }

    // Refusals are checked first, while the entries still exist; the successful deletions then use
    // the entries up. On Linux, unlinking needs write permission on the folder and not on the
    // file, so the refusal of a read-only file has to come from deleteFile's own check.
    void deleteFollowsWindowsRules()
    {
        Sandbox sandbox;
        const QString target = sandbox.path("keep/target.txt"), folder = sandbox.path("keep/folder");
        QVERIFY(Sandbox::writeFile(target, "kept"));
        QVERIFY(Sandbox::writeFile(folder + "/inside.txt", "kept"));
        // An unusual mode, so that a deletion which changed permissions through the link would
        // show up in the modeOf check below.
        chmodPath(target, 0640);
        const QString readOnly = sandbox.path("d/readonly.txt"), fileLink = sandbox.path("d/fileLink"),
                      folderLink = sandbox.path("d/folderLink"), fifo = sandbox.path("d/fifo");
        QVERIFY(Sandbox::writeFile(readOnly, "x"));
        chmodPath(readOnly, 0444);
        QVERIFY(makeLink(target, fileLink));
        QVERIFY(makeLink(folder, folderLink));
        QVERIFY(makeFifo(fifo));

        QCOMPARE(Platform::deleteFile(w(readOnly)), Platform::Error::AccessDenied);
        QVERIFY(QFile::exists(readOnly));
        QCOMPARE(Platform::deleteFile(w(sandbox.path("d/missing"))), Platform::Error::FileNotFound);
        QCOMPARE(Platform::deleteFile(w(sandbox.path("d"))), Platform::Error::AccessDenied);
        // A link to a folder counts as a folder: deleteFile refuses it, and removeDirectory below
        // removes the link while the folder behind it keeps its contents.
        QCOMPARE(Platform::deleteFile(w(folderLink)), Platform::Error::AccessDenied);
        QCOMPARE(Platform::deleteFile(w(fifo)), 0u); // unlinked, never opened
        QCOMPARE(Platform::deleteFile(w(fileLink)), 0u);
        // The line above has just deleted this link, so the answer is "not found" and not
        // DirectoryExpected, which an existing file gets.
        QCOMPARE(Platform::removeDirectory(w(fileLink)), Platform::Error::FileNotFound);
        QCOMPARE(Platform::removeDirectory(w(readOnly)), Platform::Error::DirectoryExpected);
        QCOMPARE(Platform::removeDirectory(w(folderLink)), 0u);
        QCOMPARE(Platform::entryKind(w(folderLink)), Platform::EntryKind::Missing);
        QCOMPARE(Platform::removeDirectory(w(sandbox.path("keep"))), Platform::Error::DirNotEmpty);

        // The links' targets and their modes are untouched.
        QCOMPARE(Sandbox::readFile(target), QByteArray("kept"));
        QCOMPARE(modeOf(target), mode_t(0640));
        QCOMPARE(Sandbox::readFile(folder + "/inside.txt"), QByteArray("kept"));

        // "In use" from the fault table, once.
        chmodPath(readOnly, 0644);
        // Code 32 comes back as SharingViolation. With true as the third argument the entry serves
        // one call, so the second delete reaches the file. That delete succeeds only because the
        // file was made writable first; left at 0444 it would be refused with AccessDenied.
        Platform::Faults::add("file.delete", 32, true, w(readOnly));
        QCOMPARE(Platform::deleteFile(w(readOnly)), Platform::Error::SharingViolation);
        QCOMPARE(Platform::deleteFile(w(readOnly)), 0u);
        QVERIFY(QDir().mkpath(sandbox.path("empty")));
        // removeDirectory looks up its faults under "file.delete" too, so one key covers both
        // kinds of deletion.
        Platform::Faults::add("file.delete", 5, true, w(sandbox.path("empty")));
        QCOMPARE(Platform::removeDirectory(w(sandbox.path("empty"))), Platform::Error::AccessDenied);
        QCOMPARE(Platform::removeDirectory(w(sandbox.path("empty"))), 0u);
    }

    void renameNeverReplaces()
    {
        Sandbox sandbox;
        const QString source = sandbox.path("root"), target = sandbox.path("root.backup");
        QVERIFY(Sandbox::writeFile(source + "/a.txt", "a"));
        // The empty folder is the telling case: the plain rename call on Linux silently replaces
        // an empty folder with another folder.
        QVERIFY(QDir().mkpath(target)); // even an empty folder is not replaced
        QCOMPARE(Platform::renameEntry(w(source), w(target)), Platform::Error::AlreadyExists);
        QVERIFY(QFile::exists(source + "/a.txt"));
        // The target has to go, or the calls below would stop at AlreadyExists.
        QVERIFY(QDir().rmdir(target));

        // The pattern matches both "root" and "root.backup". The entry is used up by the first
        // call, so the second one really renames.
        Platform::Faults::add("file.rename", 32, true, w(sandbox.path("root*")));
        QCOMPARE(Platform::renameEntry(w(source), w(target)), Platform::Error::SharingViolation);
        QCOMPARE(Platform::renameEntry(w(source), w(target)), 0u);
        QCOMPARE(Sandbox::readFile(target + "/a.txt"), QByteArray("a"));
        // The source has moved away and the target now exists, so both errors would fit; the
        // missing source is the one reported.
        QCOMPARE(Platform::renameEntry(w(source), w(target)), Platform::Error::FileNotFound);
    }

    // As on Windows, a folder that holds a running program's image is neither renamed nor moved, at any depth;
    // files beside the image, other folders and the folder once the program has ended are.
    void folderOfARunningProgramStaysInPlace()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Program Files/Zentrova");
        const QString exe = root + "/bin/Zentrova.exe";
        QVERIFY(HelperProgram::copyTo(exe));
        QVERIFY(Sandbox::writeFile(root + "/bin/readme.txt", "r"));
        // This sibling's name begins with the program folder's whole name. Comparing paths as bare
        // text, without regard to the separator, would take it for part of the running program's
        // folder and refuse the rename below.
        QVERIFY(QDir().mkpath(sandbox.path("Program Files/Zentrova2")));
        QProcess product;
        // The helper has to keep running through all the refusals below, hence the long sleep; the
        // test ends it itself.
        QVERIFY(HelperProgram::start(&product, exe, { "sleep", "30000" }));

        // The image lies in root/bin, so these calls try its folder at three depths: bin itself,
        // root one level up, and "Program Files" two levels up. Renaming and moving are both
        // refused, and ReplaceExisting makes no difference.
        QCOMPARE(Platform::renameEntry(w(root), w(root + ".backup")), Platform::Error::SharingViolation);
        QCOMPARE(Platform::renameEntry(w(root + "/bin"), w(root + "/bin2")), Platform::Error::SharingViolation);
        QCOMPARE(Platform::moveFile(w(root), w(sandbox.path("moved")), Platform::MoveFlag::ReplaceExisting),
            Platform::Error::SharingViolation);
        QCOMPARE(Platform::moveFile(w(sandbox.path("Program Files")), w(sandbox.path("Programs"))),
            Platform::Error::SharingViolation);
        QVERIFY(QFile::exists(exe));

        QCOMPARE(Platform::renameEntry(w(root + "/bin/readme.txt"), w(root + "/bin/readme2.txt")), 0u);
        QCOMPARE(
            Platform::renameEntry(w(sandbox.path("Program Files/Zentrova2")), w(sandbox.path("Program Files/Z3"))), 0u);

        // Killing only sends the signal. The wait makes sure that the process is gone, and its
        // hold on the image with it, before the rename that must now succeed.
        product.kill();
        QVERIFY(product.waitForFinished(60000));
        QCOMPARE(Platform::renameEntry(w(root), w(root + ".backup")), 0u);
        QVERIFY(QFile::exists(root + ".backup/bin/Zentrova.exe"));
    }

    void moveReplacesFilesOnlyWhenAsked()
    {
        Sandbox sandbox;
        const QString a = sandbox.path("a.txt"), b = sandbox.path("b.txt");
        QVERIFY(Sandbox::writeFile(a, "a"));
        QVERIFY(Sandbox::writeFile(b, "b"));
        QCOMPARE(Platform::moveFile(w(a), w(b)), Platform::Error::AlreadyExists);
        // With ReplaceExisting the target's read-only state decides. Linux would replace the file
        // regardless of its mode, so this refusal also comes from moveFile. Making it writable
        // again lets the next call through.
        chmodPath(b, 0444);
        QCOMPARE(Platform::moveFile(w(a), w(b), Platform::MoveFlag::ReplaceExisting), Platform::Error::AccessDenied);
        chmodPath(b, 0644);
        QCOMPARE(
            Platform::moveFile(w(a), w(b), Platform::MoveFlag::ReplaceExisting | Platform::MoveFlag::WriteThrough), 0u);
        QCOMPARE(Sandbox::readFile(b), QByteArray("a"));
        QVERIFY(!QFile::exists(a));

        // A folder never replaces another one, whatever the flags.
        QVERIFY(QDir().mkpath(sandbox.path("one")));
        QVERIFY(QDir().mkpath(sandbox.path("two")));
        QCOMPARE(
            Platform::moveFile(w(sandbox.path("one")), w(sandbox.path("two")), Platform::MoveFlag::ReplaceExisting),
            Platform::Error::AccessDenied);
        QVERIFY(QFileInfo(sandbox.path("one")).isDir());

        // The fault names the target path, not the source, and still applies, so moveFile matches
        // its faults against the target. The second call finds the entry used up and moves the
        // folder to the free name.
        Platform::Faults::add("file.move", 32, true, w(sandbox.path("three")));
        QCOMPARE(
            Platform::moveFile(w(sandbox.path("one")), w(sandbox.path("three"))), Platform::Error::SharingViolation);
        QCOMPARE(Platform::moveFile(w(sandbox.path("one")), w(sandbox.path("three"))), 0u);
    }

    void copyReadsOnlyRegularFiles()
    {
        Sandbox sandbox;
        const QString source = sandbox.path("src/app.dll"), target = sandbox.path("dst/app.dll");
        QVERIFY(Sandbox::writeFile(source, QByteArray(200000, 'z')));
        // A mode that new files do not normally get, so finding it on the target shows that it was
        // copied from the source.
        chmodPath(source, 0750);
        QVERIFY(QDir().mkpath(sandbox.path("dst")));
        QCOMPARE(Platform::copyFile(w(source), w(target), true), 0u);
        QCOMPARE(Sandbox::readFile(target), QByteArray(200000, 'z'));
        QCOMPARE(modeOf(target), mode_t(0750));
        // The last argument decides what an existing target means: true refuses it with
        // FileExists, false allows overwriting, subject to the checks below.
        QCOMPARE(Platform::copyFile(w(source), w(target), true), Platform::Error::FileExists);

        // A read-only target is not overwritten; a link at the target is not written through.
        chmodPath(target, 0440);
        QCOMPARE(Platform::copyFile(w(source), w(target), false), Platform::Error::AccessDenied);
        const QString outside = sandbox.path("outside.txt"), linkTarget = sandbox.path("dst/link.dll");
        QVERIFY(Sandbox::writeFile(outside, "outside"));
        QVERIFY(makeLink(outside, linkTarget));
        // The refusal alone would not prove enough: the file behind the link is read back to show
        // that no byte was written through it.
        QCOMPARE(Platform::copyFile(w(source), w(linkTarget), false), Platform::Error::AccessDenied);
        QCOMPARE(Sandbox::readFile(outside), QByteArray("outside"));

        // A FIFO or link source is refused at once, never opened (opening a FIFO would block).
        QVERIFY(makeFifo(sandbox.path("src/pipe")));
        QCOMPARE(Platform::copyFile(w(sandbox.path("src/pipe")), w(sandbox.path("dst/pipe")), true),
            Platform::Error::AccessDenied);
        QVERIFY(makeLink(outside, sandbox.path("src/link")));
        QCOMPARE(Platform::copyFile(w(sandbox.path("src/link")), w(sandbox.path("dst/fromLink")), true),
            Platform::Error::AccessDenied);
        QVERIFY(!QFile::exists(sandbox.path("dst/pipe")));
        QVERIFY(!QFile::exists(sandbox.path("dst/fromLink")));

        // The failure must also leave no target behind, so a caller can simply try again.
        Platform::Faults::add("file.copy", 32, true, w(sandbox.path("dst/new.dll")));
        QCOMPARE(
            Platform::copyFile(w(source), w(sandbox.path("dst/new.dll")), true), Platform::Error::SharingViolation);
        QVERIFY(!QFile::exists(sandbox.path("dst/new.dll")));
    }

    // 3 MiB and one byte is 3145729 bytes, so a copy made in power-of-two blocks ends with a piece
    // of a single byte. In the "longer file" rows the target starts with 170000 bytes and must end
    // with 70000; without truncation 100000 old bytes would remain at the end.
    void copyGivesTheSameBytesOnAndAcrossVolumes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("fromOtherVolume");
        QTest::addColumn<bool>("overLongerFile");
        QTest::newRow("empty") << 0 << false << false;
        QTest::newRow("one byte") << 1 << false << false;
        QTest::newRow("3 MiB and one byte") << 3 * 1024 * 1024 + 1 << false << false;
        QTest::newRow("over a longer file") << 70000 << false << true;
        QTest::newRow("from another volume") << 3 * 1024 * 1024 + 1 << true << false;
        QTest::newRow("from another volume, over a longer file") << 70000 << true << true;
    }

    void copyGivesTheSameBytesOnAndAcrossVolumes()
    {
        QFETCH(int, size);
        QFETCH(bool, fromOtherVolume);
        QFETCH(bool, overLongerFile);
        Sandbox sandbox;
        // The folder is tried for every row, but its absence skips only the rows that need a
        // second volume. It removes itself when the test returns.
        QTemporaryDir otherVolume(QStringLiteral("/dev/shm/zv-copy-XXXXXX"));
        if (fromOtherVolume && !otherVolume.isValid())
            QSKIP("no second volume at /dev/shm");
        const QString source = fromOtherVolume ? otherVolume.filePath("source.bin") : sandbox.path("source.bin");
        const QString target = sandbox.path("target.bin");
        QByteArray bytes(size, Qt::Uninitialized);
        // The product alone repeats every 256 bytes, which would hide a block written to the wrong
        // place. Mixing in i >> 9 changes the pattern every 512 bytes: byte 0 is 0, byte 512 is 1.
        // The whole pattern repeats only after 131072 bytes.
        for (int i = 0; i < size; ++i)
            bytes[i] = char((i * 131) ^ (i >> 9));
        QVERIFY(Sandbox::writeFile(source, bytes));
        if (overLongerFile)
            QVERIFY(Sandbox::writeFile(target, QByteArray(size + 100000, 'x')));
        QCOMPARE(Platform::copyFile(w(source), w(target), false), 0u);
        QCOMPARE(Sandbox::readFile(target), bytes);
    }

    // A copy that finds the volume full says so (ERROR_DISK_FULL) and leaves no partial target, whether the
    // kernel copies within the volume or the bytes pass through this process from another one.
    void copyOntoAFullVolume_data()
    {
        QTest::addColumn<bool>("fromOtherVolume");
        QTest::newRow("within the volume") << false;
        QTest::newRow("from another volume") << true;
    }
    void copyOntoAFullVolume()
    {
        QFETCH(bool, fromOtherVolume);
        if (geteuid() != 0)
            QSKIP("mounting a small volume needs root");
        Sandbox sandbox;
        const QString full = sandbox.path("full");
        // Declared after the sandbox, so it is destroyed before it, while the folder it is mounted
        // on still exists.
        SmallVolume volume(full, "256k");
        if (!volume.isMounted())
            QSKIP("this machine does not allow mounting a tmpfs volume");
        const QString source = fromOtherVolume ? sandbox.path("source.bin") : full + "/source.bin";
        // Within the volume the source takes its own room, so a copy of it cannot fit beside it.
        QVERIFY(Sandbox::writeFile(source, QByteArray((fromOtherVolume ? 300 : 160) * 1024, 's')));
        QCOMPARE(Platform::copyFile(w(source), w(full + "/copy.bin"), true), Platform::Error::DiskFull);
        QVERIFY(!QFile::exists(full + "/copy.bin"));
        QCOMPARE(Platform::systemMessage(Platform::Error::DiskFull),
            std::wstring(L"There is not enough space on the disk."));
    }

    void freeSpaceOfTheVolumeOrTheTable()
    {
        Sandbox sandbox;
        const std::wstring folder = w(sandbox.root());
        uint64_t bytes = 0;
        QCOMPARE(Platform::diskFreeSpace(folder, &bytes), 0u);
        QVERIFY(bytes > 0);
        // Under this key the number is the byte count to report, not an error, so the call still
        // returns 0. The trailing * makes the entry cover the subfolder, which is never created.
        Platform::Faults::add("volume.availableBytes", 1234, true, folder + L"*");
        QCOMPARE(Platform::diskFreeSpace(folder + L"/sub", &bytes), 0u);
        QCOMPARE(bytes, uint64_t(1234));
        // Under this key the number is the error to return. bytes still holds 1234 from the call
        // before, so reading 0 afterwards shows that a failure clears the result.
        Platform::Faults::add("volume.freeSpace", 21, true, folder);
        QCOMPARE(Platform::diskFreeSpace(folder, &bytes), 21u);
        QCOMPARE(bytes, uint64_t(0));
    }

    void openForWriteRefusesWhatWindowsRefuses()
    {
        Sandbox sandbox;
        const QString file = sandbox.path("f.txt");
        int fd = -1;
        // Without Create, a missing file is an error and is not made.
        QCOMPARE(Platform::openForWrite(w(file), 0, &fd), Platform::Error::FileNotFound);
        QCOMPARE(Platform::openForWrite(w(file), Platform::OpenFlag::Create, &fd), 0u);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "abc", 3), ssize_t(3));
        ::close(fd);
        // Exclusive turns an existing file into an error, while Append below keeps its content and
        // adds at the end: "abc" and then "d" give "abcd". The caller owns each descriptor it
        // receives and closes it.
        QCOMPARE(Platform::openForWrite(w(file), Platform::OpenFlag::Create | Platform::OpenFlag::Exclusive, &fd),
            Platform::Error::FileExists);
        QCOMPARE(Platform::openForWrite(w(file), Platform::OpenFlag::Append, &fd), 0u);
        QCOMPARE(::write(fd, "d", 1), ssize_t(1));
        ::close(fd);
        QCOMPARE(Sandbox::readFile(file), QByteArray("abcd"));

        chmodPath(file, 0444);
        QCOMPARE(Platform::openForWrite(w(file), Platform::OpenFlag::Truncate, &fd), Platform::Error::AccessDenied);
        QVERIFY(makeLink(file, sandbox.path("link")));
        QCOMPARE(Platform::openForWrite(w(sandbox.path("link")), Platform::OpenFlag::Create, &fd),
            Platform::Error::AccessDenied);
        QVERIFY(makeFifo(sandbox.path("fifo")));
        QCOMPARE(Platform::openForWrite(w(sandbox.path("fifo")), 0, &fd), Platform::Error::AccessDenied);
        Platform::Faults::add("file.openWrite", 32, false, w(sandbox.path("g.txt")));
        QCOMPARE(Platform::openForWrite(w(sandbox.path("g.txt")), Platform::OpenFlag::Create, &fd),
            Platform::Error::SharingViolation);
        // fd last held the number of a descriptor that is already closed. A failed open overwrites
        // it with -1, so a caller cannot go on to use or close a stale number.
        QCOMPARE(fd, -1);
    }
};

QTEST_GUILESS_MAIN(TestFileOps)
#include "tst_fileops.moc"

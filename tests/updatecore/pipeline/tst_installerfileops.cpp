/*
 * Runs the installer's path, removal, rename, copy, move and restore functions on real trees in a
 * Sandbox folder and compares names, content, modes, error texts and log lines afterwards.
 * Conditions the file system would not produce by itself are injected with Platform::Faults, by
 * operation, error number and path. A moved tree is judged against a copy made from an identical
 * source, so the copy serves as the reference for what a move may leave behind. Busy folders are
 * held by a real helper process, while the waiting is only counted in a sleep hook.
 */
#include "helperprogram.h"
#include "installerfileops.h"
#include "sandbox.h"
#include "treelisting.h"
#include "treeremoval.h"
#include "updatelogmessages.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace UpdateCore::InstallerFileOps;

namespace {

// The Platform functions and the fault paths take wide strings.
std::wstring w(const QString& text)
{
    return text.toStdWString();
}

// Looks at a link itself, not at its target. The mask keeps the set-id and sticky bits besides the
// permissions. A missing entry gives 0, which cannot be told from an entry with mode 0.
mode_t modeOf(const QString& path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// chmod follows links, so a link passed here would change its target. The umask plays no part,
// which lets the tests set exact modes.
bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The target is stored as text and need not exist; several tests rely on dangling links.
bool makeLink(const QString& target, const QString& link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

// Unlike QFile::exists this is also true for a link whose target is missing, so a link left behind
// by a removal is noticed.
bool exists(const QString& path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// An installation tree with the entries a removal or restore has to cope with.
void writeInstallation(const QString& root)
{
    // A failing QVERIFY returns from this helper only: the test is marked as failed, but its
    // caller carries on with an incomplete tree.
    QVERIFY(Sandbox::writeFile(root + "/Zentrova.exe", "old exe"));
    QVERIFY(Sandbox::writeFile(root + "/.hidden", "hidden"));
    QVERIFY(Sandbox::writeFile(root + "/bin/core.dll", "core"));
    QVERIFY(Sandbox::writeFile(root + "/bin/deep/er/readonly.dat", "ro"));
    QVERIFY(Sandbox::writeFile(root + "/bin/system.sys", "sys"));
    QVERIFY(setMode(root + "/bin/deep/er/readonly.dat", 0444));
    QCOMPARE(Platform::setFileAttributes(
                 w(root + "/bin/system.sys"), Platform::FileAttribute::System | Platform::FileAttribute::Hidden),
        0u);
    // An ordinary user cannot unlink or rename entries of a folder without write permission, so a
    // removal has to deal with the folder's mode and not just with the file's.
    QVERIFY(setMode(root + "/bin/deep", 0555)); // bsdtar restores read-only folder modes
}

// What a new entry takes from the folder it is made in: its owner, group and mode, and the access and default
// ACLs (as the file system stores them), on one line.
QString inheritedState(const QString& path)
{
    // The entry itself is examined, so the state of a link's target is not reported in its place.
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("missing");
    // Gives the raw attribute as hex so that two ACLs can be compared as text. A failed read, be
    // it a missing attribute or one larger than the buffer, becomes "none".
    const auto acl = [&](const char* name) {
        QByteArray value(1024, '\0');
        const ssize_t size = ::lgetxattr(QFile::encodeName(path).constData(), name, value.data(), value.size());
        return size < 0 ? QByteArray("none") : value.left(size).toHex();
    };
    // The mode is octal with the file type included: a plain 0644 file of root without ACLs reads
    // "0:0 100644 none none". A test below checks for that ending.
    return QStringLiteral("%1:%2 %3 %4 %5")
        .arg(QString::number(info.st_uid), QString::number(info.st_gid), QString::number(info.st_mode, 8),
            QString::fromLatin1(acl("system.posix_acl_access")), QString::fromLatin1(acl("system.posix_acl_default")));
}

// A moved tree holds what the copy holds: the same names, content, permission bits and write
// times, and no attributes.
void compareWithCopy(const QString& moved, const QString& copied)
{
    // Comes first because the loop walks the copy only: an extra entry in the moved tree would go
    // unnoticed there, and a missing one would show up merely as a wrong mode.
    QCOMPARE(treeOf(moved, TreeDetail::Content), treeOf(copied, TreeDetail::Content));
    // Hidden brings in names with a leading dot. System brings in special files and dangling
    // links, should the copy hold one.
    QDirIterator walk(
        copied, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        // The rest of the path keeps its leading slash: with "/t/copied" and "/t/copied/lib/a" it
        // is "/lib/a". Neither root may end in a slash.
        const QString twin = moved + entry.mid(copied.size());
        QCOMPARE(modeOf(twin), modeOf(entry));
        if (QFileInfo(entry).isFile()) // a folder's write time is when it last changed
            QCOMPARE(QFileInfo(twin).lastModified(), QFileInfo(entry).lastModified());
        // The call returns an error number, 0 for success, and delivers the attributes through the
        // pointer. Just the Hidden bit is compared.
        uint32_t attributes = 0;
        QCOMPARE(Platform::getFileAttributes(w(twin), &attributes), 0u);
        QCOMPARE(attributes & Platform::FileAttribute::Hidden, 0u);
    }
}

} // namespace

// The slots share no members. Those that write files make their own Sandbox, so none depends on
// what another left behind.
class TestInstallerFileOps : public QObject {
    Q_OBJECT

private slots:
    void splitPathSegments_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("segments");
        // Empty input and a lone dot both give an empty list, not a list with one empty segment.
        QTest::newRow("empty") << "" << QStringList();
        QTest::newRow("dot") << "." << QStringList();
        // The blanks around the path are dropped before it is split; otherwise they would remain
        // as a segment.
        QTest::newRow("blank dot") << "  ./  " << QStringList();
        QTest::newRow("plain") << "Config/User/a.json" << QStringList { "Config", "User", "a.json" };
        QTest::newRow("leading dots") << "././Config/a.json" << QStringList { "Config", "a.json" };
        // Backslashes separate just as slashes do, although on this platform they are legal in
        // file names.
        QTest::newRow("backslashes") << "Config\\User\\a.json" << QStringList { "Config", "User", "a.json" };
        // Repeated separators yield no empty segments, so the list equals that of the plain path.
        QTest::newRow("doubled separators") << "Config//User///a.json" << QStringList { "Config", "User", "a.json" };
        QTest::newRow("trailing separator") << "Profiles/" << QStringList { "Profiles" };
    }

    void splitPathSegments()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, segments);
        QCOMPARE(splitPath(path), segments);
    }

    void normalizePathMakesAbsolute()
    {
        // Empty stays empty. Made absolute like other relative paths it would become the current
        // folder, a dangerous thing to hand to a removal.
        QCOMPARE(normalizePath(QString()), QString());
        // "b/.." cancels out, and the doubled and trailing slashes disappear.
        QCOMPARE(normalizePath("/a/b/../c//d/"), QStringLiteral("/a/c/d"));
        QCOMPARE(normalizePath("x\\y"), QDir::currentPath() + QStringLiteral("/x/y"));
    }

    void removalNeverFollowsLinks()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Zentrova");
        writeInstallation(root);
        const QString outsideFile = sandbox.path("outside/keep.txt"), outsideFolder = sandbox.path("outside/folder");
        QVERIFY(Sandbox::writeFile(outsideFile, "keep"));
        QVERIFY(Sandbox::writeFile(outsideFolder + "/inner.txt", "inner"));
        // The mode is a tell-tale: a removal that made entries writable through the link would
        // leave something other than 0440 here, even if it deleted nothing outside.
        QVERIFY(setMode(outsideFile, 0440));
        QVERIFY(makeLink(outsideFile, root + "/bin/fileLink"));
        QVERIFY(makeLink(outsideFolder, root + "/bin/deep/folderLink"));
        // A pipe has to be unlinked without being opened, since opening one for reading waits for
        // a writer.
        QVERIFY(makeFifo(root + "/bin/pipe"));

        QVERIFY(UpdateCore::removeTreeNoFollow(root));
        QVERIFY(!exists(root));
        QCOMPARE(Sandbox::readFile(outsideFile), QByteArray("keep"));
        QCOMPARE(modeOf(outsideFile), mode_t(0440));
        QCOMPARE(Sandbox::readFile(outsideFolder + "/inner.txt"), QByteArray("inner"));
        QVERIFY(UpdateCore::removeTreeNoFollow(root)); // missing: nothing to do

        // A root that is itself a link goes as a link.
        QVERIFY(makeLink(outsideFolder, sandbox.path("linkedRoot")));
        // Removing just the link must leave the folder behind it with its content, which the last
        // check of this test reads.
        QVERIFY(UpdateCore::removeTreeNoFollow(sandbox.path("linkedRoot")));
        QVERIFY(!exists(sandbox.path("linkedRoot")));
        QVERIFY(QFile::exists(outsideFolder + "/inner.txt"));
    }

    void removalFailsAtAnEntryInUse()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Zentrova");
        writeInstallation(root);
        // Error 32 stands for a file in use. With false the fault stays active, which both the
        // tree removal and the single removal below depend on.
        Platform::Faults::add("file.delete", 32, false, w(root + "/bin/core.dll"));
        QVERIFY(!UpdateCore::removeTreeNoFollow(root));
        // The rest of the tree may already be gone at this point; just the blocked file is certain
        // to remain.
        QVERIFY(QFile::exists(root + "/bin/core.dll"));
        QVERIFY(!removeFileForce(root + "/bin/core.dll"));
    }

    void removeFileForceClearsReadOnlyOfTheFileOnly()
    {
        Sandbox sandbox;
        const QString file = sandbox.path("ro.txt"), target = sandbox.path("target.txt"), link = sandbox.path("l");
        QVERIFY(Sandbox::writeFile(file, "x"));
        QVERIFY(Sandbox::writeFile(target, "t"));
        QVERIFY(setMode(file, 0444));
        QVERIFY(setMode(target, 0444));
        QVERIFY(makeLink(target, link));
        // The link goes while its target keeps mode 0444. Clearing read-only with a plain chmod on
        // the link would have changed the target.
        QVERIFY(removeFileForce(link));
        QVERIFY(!exists(link));
        QCOMPARE(modeOf(target), mode_t(0444));
        QVERIFY(removeFileForce(file));
        QVERIFY(!exists(file));
        // A missing file is a failure here, whereas removeTreeNoFollow reports success for a
        // missing tree.
        QVERIFY(!removeFileForce(sandbox.path("missing")));
    }

    void renameDirectoryFallsBackAndNeverReplaces()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("app"), backup = sandbox.path("app.backup.1");
        // A missing source counts as success and creates nothing, so a caller can set aside a
        // folder without first asking whether there is one.
        QVERIFY(renameDirectory(sandbox.path("none"), backup));
        QVERIFY(!exists(backup));

        QVERIFY(Sandbox::writeFile(root + "/a.txt", "a"));
        // The empty folder is the telling case: POSIX rename would silently replace it, so the
        // refusal has to be an explicit check.
        QVERIFY(QDir().mkpath(backup));
        QVERIFY(!renameDirectory(root, backup));
        QVERIFY(QFile::exists(root + "/a.txt"));
        QVERIFY(QDir().rmdir(backup));

        // The move fails ("in use"); the rename inside the parent folder takes over.
        Platform::Faults::add("file.move", 32, true, w(root));
        // The fault is used up by the first attempt. Success therefore comes from the second way,
        // not from a repeated move.
        QVERIFY(renameDirectory(root, backup));
        QCOMPARE(Sandbox::readFile(backup + "/a.txt"), QByteArray("a"));

        // With both ways blocked the call has to fail and leave the source where it was. The
        // faults name the backup because it is the source now.
        Platform::Faults::add("file.move", 32, true, w(backup));
        Platform::Faults::add("file.rename", 32, true, w(backup));
        QVERIFY(!renameDirectory(backup, root));
        QVERIFY(exists(backup));
    }

    void copyOverExistingTarget()
    {
        Sandbox sandbox;
        const QString source = sandbox.path("package"), target = sandbox.path("install");
        QVERIFY(Sandbox::writeFile(source + "/Zentrova.exe", "new exe"));
        QVERIFY(Sandbox::writeFile(source + "/.config/x.ini", "hidden folder"));
        QVERIFY(Sandbox::writeFile(source + "/lib/a/b.dll", "b"));
        QVERIFY(Sandbox::writeFile(sandbox.path("secret"), "secret"));
        // Neither link may show up in the target, as a link or as a copy of what it points to; the
        // listing below contains neither.
        QVERIFY(makeLink(sandbox.path("secret"), source + "/lib/secretLink"));
        QVERIFY(makeLink(sandbox.path("outside"), source + "/linkedFolder"));
        QVERIFY(Sandbox::writeFile(sandbox.path("outside/o.txt"), "o"));
        QVERIFY(makeFifo(source + "/lib/pipe")); // copying it would block forever
        // The target already holds files: one that the package also has and gets replaced, and one
        // that it lacks and must survive.
        QVERIFY(Sandbox::writeFile(target + "/Zentrova.exe", "old exe"));
        QVERIFY(Sandbox::writeFile(target + "/user.txt", "mine"));
        // Read-only, so replacing it takes more than opening it for writing.
        QVERIFY(setMode(target + "/Zentrova.exe", 0555));

        // Success leaves the error text alone. restoreBackupAfterFailedReplacement behaves
        // differently and clears it.
        QString error = QStringLiteral("untouched");
        QVERIFY(copyDirectoryContents(source, target, {}, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QCOMPARE(treeOf(target, TreeDetail::Content),
            (QStringList { ".config/", ".config/x.ini=hidden folder", "Zentrova.exe=new exe", "lib/", "lib/a/",
                "lib/a/b.dll=b", "user.txt=mine" }));
    }

    // A source that is given up is moved where that gives what the copy gives: the same names,
    // content, permission bits and write times, no attributes, links and special files left out.
    // A file a rename cannot make into such a copy (more than one name, extended attributes) is
    // copied and stays in the source.
    void moveGivesWhatTheCopyGives()
    {
        Sandbox sandbox;
        // Called twice to build two equal trees, since a move uses up its source and could not be
        // compared with a copy of it afterwards.
        const auto writeSource = [&](const QString& source) {
            QVERIFY(Sandbox::writeFile(source + "/Zentrova.exe", "exe"));
            QVERIFY(setMode(source + "/Zentrova.exe", 04755));
            QVERIFY(Sandbox::writeFile(source + "/readonly.dat", "ro"));
            QVERIFY(setMode(source + "/readonly.dat", 0444));
            QVERIFY(Sandbox::writeFile(source + "/lib/a/b.dll", "b"));
            QVERIFY(setMode(source + "/lib/a/b.dll", 0640));
            // Set after the file inside has been written; the move then has to take b.dll out of a
            // read-only folder.
            QVERIFY(setMode(source + "/lib/a", 0555));
            QVERIFY(Sandbox::writeFile(source + "/marked.txt", "marked"));
            QCOMPARE(Platform::setFileAttributes(w(source + "/marked.txt"), Platform::FileAttribute::Hidden), 0u);
            QVERIFY(Sandbox::writeFile(source + "/one.txt", "linked"));
            // Both names share one inode. Renaming one of them would leave the installed file tied
            // to the name still in the source, and a later write through either would change both.
            QVERIFY(::link(QFile::encodeName(source + "/one.txt").constData(),
                        QFile::encodeName(source + "/two.txt").constData())
                == 0);
            QVERIFY(makeLink(sandbox.path("elsewhere"), source + "/link"));
            QVERIFY(makeFifo(source + "/pipe"));
            // Access and modification time in that order. The trees are built one after the other,
            // so without a fixed time their files would differ for reasons unrelated to the move.
            const struct timespec written[2] = { { 1577836800, 0 }, { 1577836800, 0 } }; // both trees alike
            // two.txt is not listed because it shares the inode, and so the times, of one.txt.
            for (const char* file : { "/Zentrova.exe", "/readonly.dat", "/lib/a/b.dll", "/marked.txt", "/one.txt" })
                QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(source + file).constData(), written, 0), 0);
        };
        const QString copiedFrom = sandbox.path("copied-from"), copied = sandbox.path("copied");
        const QString movedFrom = sandbox.path("moved-from"), moved = sandbox.path("moved");
        writeSource(copiedFrom);
        writeSource(movedFrom);
        QVERIFY(copyDirectoryContents(copiedFrom, copied, {}));
        // No whole folders are passed, so the tree is walked entry by entry and the emptied lib/
        // and lib/a/ remain in the source.
        QVERIFY(moveDirectoryContents(movedFrom, moved, {}));

        compareWithCopy(moved, copied);
        // Moved out of the source: what a rename can give as a copy; the rest stays.
        QCOMPARE(treeOf(movedFrom, TreeDetail::Content),
            (QStringList { "lib/", "lib/a/", "link->" + sandbox.path("elsewhere"), "marked.txt=marked",
                "one.txt=linked", "pipe|", "two.txt=linked" }));
    }

    // Folders readied while the product still runs move by one rename when all they hold would
    // move; a folder holding one entry that would not (a file with two names, a file with
    // attributes, a link) is walked entry by entry. Either way the result is the copy's: the same
    // names, content, modes (folders as new ones, a read-only folder too), write times, no
    // attributes, links left out.
    void wholeFoldersMoveWhereTheCopyGivesTheSame()
    {
        Sandbox sandbox;
        const auto writeSource = [&](const QString& source) {
            QVERIFY(Sandbox::writeFile(source + "/Zentrova.exe", "exe"));
            QVERIFY(Sandbox::writeFile(source + "/whole/a/b.dll", "b"));
            QVERIFY(setMode(source + "/whole/a/b.dll", 0640));
            QVERIFY(Sandbox::writeFile(source + "/whole/setid", "s"));
            QVERIFY(setMode(source + "/whole/setid", 04755));
            QVERIFY(setMode(source + "/whole/a", 0555)); // bsdtar restores read-only folder modes
            // The mode must not travel with the rename: the copy creates its folders anew, and the
            // moved folder has to end up with the same mode as those.
            QVERIFY(setMode(source + "/whole", 0700));
            QVERIFY(Sandbox::writeFile(source + "/twonames/one.txt", "linked"));
            QVERIFY(::link(QFile::encodeName(source + "/twonames/one.txt").constData(),
                        QFile::encodeName(source + "/twonames/two.txt").constData())
                == 0);
            // The parent cannot move whole because of the two names beside it, but this subfolder
            // can, so the search has to go on below a folder that was ruled out.
            QVERIFY(Sandbox::writeFile(source + "/twonames/sub/x.dat", "x"));
            QVERIFY(Sandbox::writeFile(source + "/marked/m.txt", "marked"));
            QCOMPARE(Platform::setFileAttributes(w(source + "/marked/m.txt"), Platform::FileAttribute::Hidden), 0u);
            QVERIFY(Sandbox::writeFile(source + "/withlink/ok.dat", "ok"));
            QVERIFY(makeLink(sandbox.path("elsewhere"), source + "/withlink/link"));
            const struct timespec written[2] = { { 1577836800, 0 }, { 1577836800, 0 } }; // both trees alike
            // Links are left out because utimensat with flags 0 follows them, and withlink/link
            // points to nothing.
            QDirIterator files(source, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
            while (files.hasNext())
                QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(files.next()).constData(), written, 0), 0);
        };
        const QString copiedFrom = sandbox.path("copied-from"), copied = sandbox.path("copied");
        const QString movedFrom = sandbox.path("moved-from"), moved = sandbox.path("moved");
        writeSource(copiedFrom);
        writeSource(movedFrom);
        QVERIFY(copyDirectoryContents(copiedFrom, copied, {}));
        // A start value that neither outcome uses, a size or -1, so it shows that the call wrote
        // the result.
        qint64 stagedBytes = -2;
        // Has to run before the move, which takes its result. It also needs the destination,
        // because what a new entry would get there decides whether a rename will do.
        const WholeFolders whole = readyStagedTreeForMove(movedFrom, moved, &stagedBytes);
        // The number is the count of files below the folder: b.dll and setid make 2, and the
        // subfolder a/ is not counted. marked and withlink are missing as each holds an entry that
        // must not be renamed.
        QCOMPARE(whole, (WholeFolders { { "whole", 2 }, { "twonames/sub", 1 } }));
        // Zentrova.exe 3, b.dll 1, setid 1, one.txt and two.txt 6 each, x.dat 1, m.txt 6 and
        // ok.dat 2 add up to 26. The file with two names is counted twice.
        QCOMPARE(stagedBytes, qint64(26)); // every name of a regular file; the link takes no room
        // The cancel callback merely counts here: the incremented value is never below 0, so it
        // does not stop the move.
        int asked = 0;
        QVERIFY(moveDirectoryContents(
            movedFrom, moved, [&] { return ++asked < 0; }, nullptr, whole));
        // Five entries at the top, three in twonames, one in marked and two in withlink make 11.
        // The content of whole and of twonames/sub adds nothing.
        QCOMPARE(asked, 11); // once an entry walked: a folder moved whole is one

        // Compares the modes as well, so the 0700 and 0555 folders must have been given the mode
        // of new ones although they were renamed.
        compareWithCopy(moved, copied);
        QCOMPARE(treeOf(movedFrom, TreeDetail::Content),
            (QStringList { "marked/", "marked/m.txt=marked", "twonames/", "twonames/one.txt=linked",
                "twonames/two.txt=linked", "withlink/", "withlink/link->" + sandbox.path("elsewhere") }));

        // Something already at a whole folder's destination: its entries are placed one by one.
        const QString again = sandbox.path("again");
        writeSource(again);
        // Renaming the staged folder onto this one would fail or lose old.txt, so the move has to
        // merge even if the folder was readied as whole.
        QVERIFY(Sandbox::writeFile(sandbox.path("into/whole/old.txt"), "old"));
        QVERIFY(moveDirectoryContents(
            again, sandbox.path("into"), {}, nullptr, readyStagedTreeForMove(again, sandbox.path("into"))));
        QCOMPARE(Sandbox::readFile(sandbox.path("into/whole/old.txt")), QByteArray("old"));
        QCOMPARE(Sandbox::readFile(sandbox.path("into/whole/a/b.dll")), QByteArray("b"));
    }

    // Where a new folder would take the set-group-id bit nothing is readied, and the size is left to the caller.
    void treeUnderSetGroupIdFolderIsNotWalked()
    {
        Sandbox sandbox;
        QVERIFY(Sandbox::writeFile(sandbox.path("staged/whole/a.dll"), "abc"));
        QVERIFY(QDir().mkpath(sandbox.path("parent")));
        // The install folder does not exist yet, so the nearest existing parent decides what a new
        // entry would get.
        QVERIFY(setMode(sandbox.path("parent"), 02775));
        qint64 stagedBytes = -2;
        QVERIFY(readyStagedTreeForMove(sandbox.path("staged"), sandbox.path("parent/install"), &stagedBytes).isEmpty());
        // -1 means the size was not determined, as distinct from 0 for an empty tree. A caller
        // must not use it as a number of bytes.
        QCOMPARE(stagedBytes, qint64(-1));
        // Clearing the bit is the sole change, so the different result of the same call can be put
        // down to it.
        QVERIFY(setMode(sandbox.path("parent"), 0775));
        QCOMPARE(readyStagedTreeForMove(sandbox.path("staged"), sandbox.path("parent/install"), &stagedBytes),
            (WholeFolders { { "whole", 1 } }));
        QCOMPARE(stagedBytes, qint64(3));
    }

    // Where the destination gives a new entry its group (the set-group-id bit) or an ACL (a default ACL), a
    // rename would not: the staged files are copied there, whole folders and single files alike, and every
    // placed entry has the owner, group, mode and ACLs its copy has.
    void placementTakesWhatTheDestinationGivesNewEntries_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::newRow("set-group-id folder") << "set-group-id";
        QTest::newRow("default ACL") << "default ACL";
    }

    void placementTakesWhatTheDestinationGivesNewEntries()
    {
        QFETCH(QString, destination);
        Sandbox sandbox;
        const QString parent = sandbox.path("Program Files");
        QVERIFY(QDir().mkpath(parent));
        const QByteArray parentName = QFile::encodeName(parent);
        if (destination == "set-group-id") {
            // QSKIP ends this row alone; the ACL row still runs.
            if (::geteuid() != 0)
                QSKIP("giving a folder another group needs root");
            // An owner of -1 leaves the owner as it is. The group must differ from the one new
            // files get anyway, or an inherited group could not be told from the usual one.
            QCOMPARE(::chown(parentName.constData(), uid_t(-1), 65534), 0);
            QVERIFY(setMode(parent, 02775));
        } else if (QProcess::execute("/usr/bin/setfacl", { "-d", "-m", "u:65534:rwx,g::rx,o::-", parent }) != 0) {
            // QProcess::execute returns a negative value when the program cannot be started and
            // its exit code otherwise, so a missing tool and a refused ACL both end here.
            QSKIP("the file system of the sandbox takes no ACLs (or setfacl is missing)");
        }
        const auto writeSource = [&](const QString& source) {
            QVERIFY(Sandbox::writeFile(source + "/Zentrova.exe", "exe"));
            QVERIFY(setMode(source + "/Zentrova.exe", 0755));
            QVERIFY(Sandbox::writeFile(source + "/data.dat", "data"));
            QVERIFY(Sandbox::writeFile(source + "/whole/a/b.dll", "b"));
            QVERIFY(setMode(source + "/whole/a/b.dll", 0640));
            const struct timespec written[2] = { { 1577836800, 0 }, { 1577836800, 0 } }; // both trees alike
            for (const char* file : { "/Zentrova.exe", "/data.dat", "/whole/a/b.dll" })
                QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(source + file).constData(), written, 0), 0);
        };
        const QString copiedFrom = sandbox.path("copied-from"), copied = parent + "/copied";
        const QString movedFrom = sandbox.path("moved-from"), moved = parent + "/moved";
        writeSource(copiedFrom);
        writeSource(movedFrom);
        // Both targets are made inside the prepared parent, so they pass on its group or default
        // ACL to what is placed in them.
        QVERIFY(QDir().mkpath(copied) && QDir().mkpath(moved));
        QVERIFY(copyDirectoryContents(copiedFrom, copied, {}));
        const WholeFolders whole = readyStagedTreeForMove(movedFrom, moved);
        // A rename keeps the group and ACLs an entry got where it was staged, so no folder may be
        // offered for moving whole.
        QVERIFY(whole.isEmpty());
        QVERIFY(moveDirectoryContents(movedFrom, moved, {}, nullptr, whole));

        compareWithCopy(moved, copied);
        QDirIterator walk(copied, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString entry = walk.next();
            // compareWithCopy covers modes but neither owner, group nor ACLs, hence this second
            // walk.
            QCOMPARE(inheritedState(moved + entry.mid(copied.size())), inheritedState(entry));
        }
        // The copy did take something from the destination.
        struct stat copy { };
        QCOMPARE(::lstat(QFile::encodeName(copied + "/data.dat").constData(), &copy), 0);
        // Guards against a test that proves nothing: if the copy had inherited nothing either, the
        // two trees would match trivially.
        if (destination == "set-group-id")
            QCOMPARE(copy.st_gid, gid_t(65534));
        else
            QVERIFY(!inheritedState(copied + "/data.dat").endsWith("none none"));
    }

    void copyFailuresAndCancel()
    {
        Sandbox sandbox;
        const QString source = sandbox.path("package"), target = sandbox.path("install");
        QVERIFY(Sandbox::writeFile(source + "/a.dll", "a"));
        QVERIFY(Sandbox::writeFile(target + "/a.dll", "old"));
        QString error;

        // An existing target file is deleted before the new one is copied. If that fails the copy
        // is not attempted, and the old content stays.
        Platform::Faults::add("file.delete", 32, true, w(target + "/a.dll"));
        QVERIFY(!copyDirectoryContents(source, target, {}, &error));
        QCOMPARE(error, QStringLiteral("Failed to replace file: %1").arg(target + "/a.dll"));
        QCOMPARE(Sandbox::readFile(target + "/a.dll"), QByteArray("old"));

        // The delete fault was used up by the call above, so this one gets past the deletion and
        // fails at the copy.
        Platform::Faults::add("file.copy", 5, true, w(target + "/a.dll"));
        QVERIFY(!copyDirectoryContents(source, target, {}, &error));
        // The message ends with the system text for the error number, here that of 5.
        QCOMPARE(error,
            QStringLiteral("Failed to copy file from %1 to %2: Access is denied.")
                .arg(source + "/a.dll", target + "/a.dll"));

        int asked = 0;
        // The first question is already answered with yes. It comes before the first file is
        // copied, so a.dll must not appear.
        QVERIFY(!copyDirectoryContents(
            source, sandbox.path("other"), [&] { return ++asked == 1; }, &error));
        QCOMPARE(error, UpdateCore::kCancelledOperationError);
        // Pins the wording of the shared constant, which the line above alone would not notice
        // changing.
        QCOMPARE(error, QStringLiteral("Installation was cancelled."));
        QVERIFY(!exists(sandbox.path("other/a.dll")));
    }

    void restoreByRename()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Zentrova"), backup = sandbox.path("Zentrova.backup.20260101000000000");
        writeInstallation(backup);
        // Taken now because the successful rename makes the backup folder disappear.
        const QStringList expected = treeOf(backup, TreeDetail::Content);
        // Success has to clear this text.
        QString error = QStringLiteral("stale");

        // No installation folder: the backup is renamed back.
        QVERIFY(restoreBackupAfterFailedReplacement(backup, root, &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(treeOf(root, TreeDetail::Content), expected);
        QVERIFY(!exists(backup));

        // A partial installation is removed first.
        QVERIFY(renameDirectory(root, backup));
        // This file would be overwritten by a plain copy, but new/only.dll below would survive
        // one. The equal listing proves that the partial folder was really removed.
        QVERIFY(Sandbox::writeFile(root + "/Zentrova.exe", "half new"));
        QVERIFY(Sandbox::writeFile(root + "/new/only.dll", "n"));
        QVERIFY(restoreBackupAfterFailedReplacement(backup, root, &error));
        QCOMPARE(treeOf(root, TreeDetail::Content), expected);
        // The tree would look the same after a copy; the absent log line shows that the rename did
        // the work.
        QVERIFY(!updateLogMessages().contains(
            QStringLiteral("rollback warning: backup rename restore failed, attempting copy-based restore")));
    }

    void restoreByCopyKeepsBackup()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Zentrova"), backup = sandbox.path("Zentrova.backup.20260101000000000");
        writeInstallation(backup);
        QVERIFY(Sandbox::writeFile(sandbox.path("elsewhere.txt"), "x"));
        QVERIFY(makeLink(sandbox.path("elsewhere.txt"), backup + "/link.txt"));
        QVERIFY(Sandbox::writeFile(root + "/partial.dll", "p"));
        // Both ways renameDirectory has are blocked, which leaves copying as the last resort.
        Platform::Faults::add("file.move", 32, true, w(backup));
        Platform::Faults::add("file.rename", 32, true, w(backup));

        QString error;
        QVERIFY(restoreBackupAfterFailedReplacement(backup, root, &error));
        QVERIFY(error.isEmpty());
        // The expected tree can be read afterwards, since a restore by copy leaves the backup in
        // place.
        QStringList expected = treeOf(backup, TreeDetail::Content);
        // treeOf lists a link as name, arrow and target, so the entry is found by its beginning.
        expected.removeIf([](const QString& entry) { return entry.startsWith(QStringLiteral("link.txt")); });
        QCOMPARE(treeOf(root, TreeDetail::Content), expected); // links are not carried over
        QVERIFY(exists(backup + "/Zentrova.exe"));
        // Just the last two messages are compared, so earlier log lines do not matter.
        QCOMPARE(updateLogMessages().mid(updateLogMessages().size() - 2),
            (QStringList {
                QStringLiteral("rollback warning: backup rename restore failed, attempting copy-based restore"),
                QStringLiteral("rollback restored previous installation by copying backup contents") }));
    }

    // A program running from a folder holds it ("in use", as Windows refuses to move it) until it
    // ends: the rename is tried again in slices until the time-out. The program ends when the
    // slept time reaches busyForMs (-1: never); the sleep hook counts the time instead of sleeping.
    void renameWhileBusy_data()
    {
        QTest::addColumn<int>("busyForMs");
        QTest::addColumn<int>("cancelAfterMs"); // -1: never
        QTest::addColumn<bool>("mountPoint");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<int>("sleptMs");
        // The slices add up to 1000, the hook ends the program, and the next attempt succeeds
        // without any further sleep.
        QTest::newRow("busy for a second") << 1000 << -1 << false << true << 1000;
        // The slices must add up to the time-out exactly: the last one may not overshoot 5000.
        QTest::newRow("busy past the bound") << -1 << -1 << false << false << 5000;
        // The stop is noticed as soon as 300 ms have been slept, not at the end of the time-out.
        QTest::newRow("stop while busy") << -1 << 300 << false << false << 300;
        // Nothing that ends makes a mount point movable: not tried again.
        QTest::newRow("mount point") << -1 << -1 << true << false << 0;
    }
    void renameWhileBusy()
    {
        QFETCH(int, busyForMs);
        QFETCH(int, cancelAfterMs);
        QFETCH(bool, mountPoint);
        QFETCH(bool, moved);
        QFETCH(int, sleptMs);
        Sandbox sandbox;
        const QString root = sandbox.path("app"), backup = sandbox.path("app.backup.1");
        QVERIFY(Sandbox::writeFile(root + "/a.txt", "a"));
        QProcess holder;
        QVERIFY(HelperProgram::copyTo(root + "/uninstall.exe"));
        // The program is started from inside the folder that is to be renamed, and that makes the
        // folder count as in use.
        QVERIFY(HelperProgram::start(&holder, root + "/uninstall.exe", { "product", "hidden" }, true));
        // Makes the folder look like a mount point, although the program is running from it as
        // well. The result is again 32, but without waiting.
        if (mountPoint)
            Platform::Faults::add("volume.root", 1, false, w(root));

        int slept = 0;
        BusyRetry retry;
        retry.timeoutMs = kBusyRenameTimeoutMs;
        retry.sleep = [&](int ms) {
            // The upper limit keeps cancelling responsive, since the callback can only be heard
            // between slices. A failure here leaves the hook, not the test.
            QVERIFY(ms > 0 && ms <= 100);
            slept += ms;
            if (busyForMs >= 0 && slept >= busyForMs && holder.state() != QProcess::NotRunning) {
                holder.kill();
                // Waits for the real end of the process, because kill merely asks for it and the
                // next rename attempt follows at once.
                holder.waitForFinished(60000);
            }
        };
        retry.cancel = [&] { return cancelAfterMs >= 0 && slept >= cancelAfterMs; };
        const uint32_t result = renameDirectoryWhileBusy(root, backup, retry);
        // In three of the rows the program is still running. It has to be gone before the checks,
        // before it is started again below and before the sandbox is destroyed.
        holder.kill();
        holder.waitForFinished(60000);
        QCOMPARE(result, moved ? 0u : 32u);
        QCOMPARE(slept, sleptMs);
        QCOMPARE(exists(backup + "/a.txt"), moved);
        QCOMPARE(exists(root + "/a.txt"), !moved);
        // Logged once for the whole wait, not once per attempt: the row that runs into the
        // time-out also expects a single line.
        QCOMPARE(updateLogMessagesContaining("folder in use, rename tried again").size(), mountPoint ? 0 : 1);

        // Without a time-out it is tried once.
        if (!moved) {
            // The program was ended above, so it is started again to keep the folder in use. This
            // works because a failed rename left it in its old place.
            QVERIFY(HelperProgram::start(&holder, root + "/uninstall.exe", { "product", "hidden" }, true));
            // A default BusyRetry has no sleep hook and no time-out, so the error of the single
            // attempt comes back directly.
            QCOMPARE(renameDirectoryWhileBusy(root, backup, BusyRetry {}), 32u);
            holder.kill();
            holder.waitForFinished(60000);
        }
    }

    // The restore's rename is tried again too, so a program that holds the backup for a moment does
    // not turn the rollback into a copy.
    void restoreRenameWaitsForABusyBackup()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Zentrova"), backup = sandbox.path("Zentrova.backup.20260101000000000");
        writeInstallation(backup);
        QVERIFY(HelperProgram::copyTo(backup + "/uninstall.exe"));
        // Listed after the program has been copied in, so uninstall.exe belongs to what must be
        // restored.
        const QStringList expected = treeOf(backup, TreeDetail::Content);
        QVERIFY(Sandbox::writeFile(root + "/partial.dll", "p"));
        QProcess holder;
        QVERIFY(HelperProgram::start(&holder, backup + "/uninstall.exe", { "product", "hidden" }, true));
        int slept = 0;
        BusyRetry retry;
        retry.timeoutMs = kBusyRenameTimeoutMs;
        retry.sleep = [&](int ms) {
            slept += ms;
            // The program ends at 1000 ms, well within the time-out, so the restore should still
            // succeed by renaming.
            if (slept >= 1000 && holder.state() != QProcess::NotRunning) {
                holder.kill();
                holder.waitForFinished(60000);
            }
        };
        QString error;
        QVERIFY2(restoreBackupAfterFailedReplacement(backup, root, &error, retry), qPrintable(error));
        // The total also shows that removing the partial installation spent no time in the hook.
        QCOMPARE(slept, 1000);
        QCOMPARE(treeOf(root, TreeDetail::Content), expected);
        QVERIFY(!exists(backup));
        // A fallback to copying would log a warning, and the backup would still exist.
        QVERIFY(updateLogMessagesContaining("rollback warning").isEmpty());
    }

    void restoreFailures()
    {
        Sandbox sandbox;
        const QString root = sandbox.path("Zentrova"), backup = sandbox.path("Zentrova.backup.1");
        QString error;
        // A path of blanks is treated like a missing backup, and the same text is reported for
        // both.
        QVERIFY(!restoreBackupAfterFailedReplacement("  ", root, &error));
        QCOMPARE(error, QStringLiteral("The previous installation backup is unavailable."));
        QVERIFY(!restoreBackupAfterFailedReplacement(backup, root, &error));
        QCOMPARE(error, QStringLiteral("The previous installation backup is unavailable."));

        writeInstallation(backup);
        QVERIFY(Sandbox::writeFile(root + "/locked.dll", "in use"));
        // The partial installation cannot be cleared away, so the restore stops before it touches
        // the backup, which remains for another attempt.
        Platform::Faults::add("file.delete", 32, true, w(root + "/locked.dll"));
        QVERIFY(!restoreBackupAfterFailedReplacement(backup, root, &error));
        QCOMPARE(error, QStringLiteral("Failed to remove the partially replaced installation before rollback."));
        QVERIFY(exists(backup + "/Zentrova.exe"));

        // Copy-based restore with an entry that cannot be copied.
        Platform::Faults::add("file.move", 32, true, w(backup));
        // The delete fault has been used up, so this time the partial folder can be removed and
        // the restore gets as far as copying.
        Platform::Faults::add("file.rename", 32, true, w(backup));
        // The copy fault is given by its source path here and by its target path in
        // copyFailuresAndCancel; either one matches.
        Platform::Faults::add("file.copy", 32, true, w(backup + "/bin/core.dll"));
        QVERIFY(!restoreBackupAfterFailedReplacement(backup, root, &error));
        QCOMPARE(error,
            QStringLiteral("Failed to copy file from %1 to %2: The process cannot access the file because it is being "
                           "used by another process.")
                .arg(backup + "/bin/core.dll", root + "/bin/core.dll"));
        // A failed copy may leave the installation incomplete, so the backup must stay the full
        // set of files.
        QVERIFY(exists(backup + "/bin/core.dll"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestInstallerFileOps)
#include "tst_installerfileops.moc"

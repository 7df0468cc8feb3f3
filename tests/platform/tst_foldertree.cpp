/*
 * Checks the folder functions that work through an open FolderDescriptor instead of a path, so
 * that deleting, listing and copying stay in the folder that was opened. A folder is opened first,
 * its children are then reached by plain name relative to that descriptor, and the full path
 * passed along is not what locates the entry. The tests swap folders for links, mount one folder
 * inside another and compare hard links with real copies, then read the files back to see that
 * nothing else was touched.
 */
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/foldertree.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Platform;

namespace {

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

// Detaches a bind mount made by a test, whatever the test's outcome.
struct BindMount {
    QString point;
    bool mounted = false;

    // A refused mount throws nothing; it leaves mounted false, and the test then skips itself. For
    // a bind mount the kernel ignores the file system type and data, so both are null.
    BindMount(const QString& source, const QString& target)
        : point(target)
    {
        mounted = ::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr,
                      MS_BIND, nullptr)
            == 0;
    }
    ~BindMount()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if something still has it open,
        // where a plain unmount would fail as busy.
        if (mounted)
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    }
};

} // namespace

class TestFolderTree : public QObject {
    Q_OBJECT

private slots:
    // Deleting through the folder that was opened reaches that folder, even after its path text was swapped
    // for a link to somewhere else.
    void deletionStaysInTheOpenedFolder()
    {
        Sandbox sandbox;
        const QString folder = sandbox.path(QStringLiteral("Tree"));
        const QString canary = sandbox.path(QStringLiteral("Canary"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/a.txt"), "ours"));
        QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/a.txt"), "keep"));

        FolderDescriptor opened;
        QCOMPARE(openFolderAsItself(wide(folder), &opened), 0u);
        // The descriptor stays with the folder under its new name, Moved, while the old path
        // becomes a link to Canary. A deletion that went by path would now remove Canary/a.txt.
        QVERIFY(QDir().rename(folder, sandbox.path(QStringLiteral("Moved"))));
        QVERIFY(QFile::link(canary, folder));

        // The path given here leads to Canary by now; the file that disappears is the one in
        // Moved, because the name is looked up in the opened folder.
        QCOMPARE(deleteFolderChild(opened, L"a.txt", wide(folder + QStringLiteral("/a.txt"))), 0u);
        QVERIFY(!QFile::exists(sandbox.path(QStringLiteral("Moved/a.txt"))));
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/a.txt")), QByteArray("keep"));
        // Names never leave the folder.
        QCOMPARE(deleteFolderChild(opened, L"../Canary/a.txt", L"x"), Error::InvalidName);

        // The link itself is never opened as the folder, and a link inside is never entered.
        FolderDescriptor throughLink;
        // The path still resolves to a usable folder, Canary, but its last part is a link, so
        // opening is refused. openChildFolder below applies the same rule to a child name.
        QCOMPARE(openFolderAsItself(wide(folder), &throughLink), Error::CantAccessFile);
        FolderDescriptor parent;
        QCOMPARE(openFolderAsItself(sandbox.root().toStdWString(), &parent), 0u);
        FolderDescriptor child;
        QCOMPARE(openChildFolder(parent, L"Tree", wide(folder), &child), Error::CantAccessFile);
        std::vector<FolderChild> children;
        QCOMPARE(listFolderChildren(parent, &children), 0u);
        bool sawLink = false;
        // sawLink stays false if the entry is not listed at all, is reported as the folder behind
        // the link, or is marked as another mount.
        for (const FolderChild& entry : children)
            if (entry.name == L"Tree")
                sawLink = entry.kind == EntryKind::DirectoryLink && !entry.otherMount;
        QVERIFY(sawLink);
        // Only the link goes. Canary still has a file in it, so treating the entry as the folder
        // would have failed or destroyed that file.
        QCOMPARE(deleteFolderChild(parent, L"Tree", wide(folder)), 0u);
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/a.txt")), QByteArray("keep"));
    }

    void faultsAndNonEmptyFolders()
    {
        Sandbox sandbox;
        const QString folder = sandbox.path(QStringLiteral("Tree"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/sub/a.txt"), "x"));
        FolderDescriptor opened;
        QCOMPARE(openFolderAsItself(wide(folder), &opened), 0u);
        // Deletion is not recursive: a folder that still has children is refused, so the caller
        // has to empty it first, as the steps below do.
        QCOMPARE(deleteFolderChild(opened, L"sub", wide(folder + QStringLiteral("/sub"))), Error::DirNotEmpty);
        // The fault is tied to the file's full path and serves one call, so the first delete
        // returns 32 and the identical second one removes the file.
        Faults::add("file.delete", 32, true, wide(folder + QStringLiteral("/sub/a.txt")));
        FolderDescriptor sub;
        QCOMPARE(openChildFolder(opened, L"sub", wide(folder + QStringLiteral("/sub")), &sub), 0u);
        QCOMPARE(deleteFolderChild(sub, L"a.txt", wide(folder + QStringLiteral("/sub/a.txt"))), 32u);
        QCOMPARE(deleteFolderChild(sub, L"a.txt", wide(folder + QStringLiteral("/sub/a.txt"))), 0u);
        // The folder is empty now and can be removed even though sub still holds it open.
        QCOMPARE(deleteFolderChild(opened, L"sub", wide(folder + QStringLiteral("/sub"))), 0u);
    }

    // A bind mount of a folder of the same file system keeps the device number; it is still another mount.
    void bindMountIsAnotherMount()
    {
        if (::geteuid() != 0)
            QSKIP("mounting needs root");
        Sandbox sandbox;
        const QString folder = sandbox.path(QStringLiteral("Tree"));
        const QString canary = sandbox.path(QStringLiteral("Canary"));
        QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/a.txt"), "keep"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/mnt")));
        // Created after the sandbox and so detached before it, which keeps the sandbox's cleanup
        // from meeting the mounted folder.
        BindMount mount(canary, folder + QStringLiteral("/mnt"));
        if (!mount.mounted)
            QSKIP("this host refuses bind mounts");

        FolderDescriptor opened;
        QCOMPARE(openFolderAsItself(wide(folder), &opened), 0u);
        std::vector<FolderChild> children;
        QCOMPARE(listFolderChildren(opened, &children), 0u);
        QCOMPARE(children.size(), size_t(1));
        // Comparing device numbers would miss this mount, since both folders are on the same file
        // system.
        QVERIFY(children[0].otherMount);
        FolderDescriptor child;
        QCOMPARE(openChildFolder(opened, L"mnt", wide(folder + QStringLiteral("/mnt")), &child), Error::AccessDenied);
        // Only failure is required here, not a particular code. What matters is that Canary's file
        // survives, which the next line checks.
        QVERIFY(deleteFolderChild(opened, L"mnt", wide(folder + QStringLiteral("/mnt"))) != 0);
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/a.txt")), QByteArray("keep"));
    }

    // Linking a file that is kept is a fast path of its copy: where it is taken, the new file has what the copy
    // would have (content, permission bits, owner, group, write time, no attributes); every file a link would
    // give more or other than that is copied instead.
    void linkIsTakenOnlyWhereItGivesTheCopy_data()
    {
        // Only the plain row expects a link. A hard link shares everything with its source, while
        // a copy belongs to whoever makes it and carries no attributes, so a foreign owner or
        // group, an extended attribute or the hidden flag rules a link out.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("linked");
        QTest::newRow("plain file") << "plain" << true;
        QTest::newRow("second link") << "second link" << false;
        QTest::newRow("set-user-id") << "setuid" << false;
        QTest::newRow("read-only") << "read-only" << false;
        QTest::newRow("another owner") << "owner" << false;
        QTest::newRow("another group") << "group" << false;
        QTest::newRow("extended attribute") << "xattr" << false;
        QTest::newRow("hidden") << "hidden" << false;
    }
    void linkIsTakenOnlyWhereItGivesTheCopy()
    {
        QFETCH(QString, kind);
        QFETCH(bool, linked);
        Sandbox sandbox;
        const QString source = sandbox.path("source");
        QVERIFY(Sandbox::writeFile(source + "/f", "content"));
        const QByteArray file = QFile::encodeName(source + "/f");
        // The common starting point: an ordinary file its owner can write. Each row below changes
        // one thing, so a refused link can be traced to that one property.
        QCOMPARE(::chmod(file.constData(), 0640), 0);
        // Giving the file to id 65534 normally takes root, so the owner and group rows fail at
        // chown, and are not skipped, when run without it.
        if (kind == "second link")
            QCOMPARE(::link(file.constData(), (file + "2").constData()), 0);
        else if (kind == "setuid")
            QCOMPARE(::chmod(file.constData(), 04750), 0);
        else if (kind == "read-only")
            QCOMPARE(::chmod(file.constData(), 0440), 0);
        else if (kind == "owner")
            QCOMPARE(::chown(file.constData(), 65534, ::getegid()), 0);
        else if (kind == "group")
            QCOMPARE(::chown(file.constData(), ::geteuid(), 65534), 0);
        else if (kind == "xattr")
            QCOMPARE(::setxattr(file.constData(), "user.note", "x", 1, 0), 0);
        else if (kind == "hidden")
            QCOMPARE(setFileAttributes((source + "/f").toStdWString(), FileAttribute::Hidden), Error::Success);
        // The first entry is the access time, the second the write time. The write time lies far
        // in the past, so a copy that did not carry it over would show the current time instead.
        const struct timespec times[2] = { { 1000000000, 0 }, { 1200000000, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, file.constData(), times, AT_SYMLINK_NOFOLLOW), 0);

        FolderDescriptor from;
        FolderDescriptor plain;
        FolderDescriptor fast;
        QVERIFY(QDir().mkpath(sandbox.path("plain")) && QDir().mkpath(sandbox.path("fast")));
        QCOMPARE(openFolderAsItself(source.toStdWString(), &from), Error::Success);
        QCOMPARE(openFolderAsItself(sandbox.path("plain").toStdWString(), &plain), Error::Success);
        QCOMPARE(openFolderAsItself(sandbox.path("fast").toStdWString(), &fast), Error::Success);
        // Has to be asked before the link is made. Linking raises the source's link count to 2,
        // and the "second link" row shows that such a file no longer qualifies.
        QCOMPARE(folderChildLinksAsCopy(from, "f", fast), linked);
        QCOMPARE(copyFolderChild(from, "f", plain, "f", sandbox.path("plain/f").toStdWString()), Error::Success);
        QCOMPARE(copyOrLinkFolderChild(from, "f", fast, "f", sandbox.path("fast/f").toStdWString()), Error::Success);
        // An existing target is never replaced.
        QCOMPARE(copyOrLinkFolderChild(from, "f", fast, "f", sandbox.path("fast/f").toStdWString()), Error::FileExists);

        struct stat original { };
        struct stat copied { };
        struct stat placed { };
        QCOMPARE(::stat(file.constData(), &original), 0);
        QCOMPARE(::stat(QFile::encodeName(sandbox.path("plain/f")).constData(), &copied), 0);
        QCOMPARE(::stat(QFile::encodeName(sandbox.path("fast/f")).constData(), &placed), 0);
        // Equal inode numbers mean that both names are the same file. Source and target lie in the
        // same sandbox, so the number is enough without the device.
        QCOMPARE(placed.st_ino == original.st_ino, linked);
        QCOMPARE(Sandbox::readFile(sandbox.path("fast/f")), QByteArray("content"));
        // The result is compared with the real copy and not with the source, because the promise
        // is that a caller cannot tell which way was taken.
        QCOMPARE(placed.st_mode, copied.st_mode);
        QCOMPARE(placed.st_uid, copied.st_uid);
        QCOMPARE(placed.st_gid, copied.st_gid);
        QCOMPARE(placed.st_mtim.tv_sec, copied.st_mtim.tv_sec);
        // With no buffer and size 0, listxattr returns the length of the name list, so this
        // compares the lengths and not the names.
        QCOMPARE(::listxattr(QFile::encodeName(sandbox.path("fast/f")).constData(), nullptr, 0),
            ::listxattr(QFile::encodeName(sandbox.path("plain/f")).constData(), nullptr, 0));
        uint32_t plainAttributes = 0;
        uint32_t fastAttributes = 0;
        QCOMPARE(getFileAttributes(sandbox.path("plain/f").toStdWString(), &plainAttributes), Error::Success);
        QCOMPARE(getFileAttributes(sandbox.path("fast/f").toStdWString(), &fastAttributes), Error::Success);
        QCOMPARE(fastAttributes, plainAttributes);
    }
};

QTEST_GUILESS_MAIN(TestFolderTree)
#include "tst_foldertree.moc"

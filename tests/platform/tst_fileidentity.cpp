/*
 * Runs the platform's file calls on real files in a Sandbox: opening an object or the link to it,
 * judging path text, setting and reading attributes, and listing folders. The calls return 0 or an
 * error code and fill an output argument. Several tests change files behind the platform's back
 * with Qt or system calls, then check that attributes still belong to the right object. Others
 * count the entries in the attribute store, to show when one is written, matched or dropped.
 */
#include "attributestoreentries.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/fileidentity.h>
#include <platform/foldertree.h>
#include <platform/fileops.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

using namespace Platform;

namespace {

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

QSet<QString> listNames(const QString& folder, uint32_t filter)
{
    std::vector<FolderEntry> entries;
    // A failed listing gives a name no test expects, so it can't pass for an empty folder.
    if (listFolder(wide(folder), filter, &entries) != 0)
        return { QStringLiteral("<failed>") };
    QSet<QString> names;
    for (const FolderEntry& entry : entries)
        names.insert(QString::fromStdWString(entry.name));
    return names;
}

} // namespace

class TestFileIdentity : public QObject {
    Q_OBJECT

private slots:
    void openFollowsOrOpensTheLinkItself()
    {
        Sandbox sandbox;
        const QString real = sandbox.path(QStringLiteral("real"));
        const QString link = sandbox.path(QStringLiteral("link"));
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, link));

        FileHandle followed;
        // Opened with false, the link is followed: the final path is the target's, without the
        // link's name or the trailing slash.
        QCOMPARE(openFileObject(wide(link + QStringLiteral("/")), false, &followed), 0u);
        std::wstring finalPath;
        QCOMPARE(finalPathOfHandle(followed, &finalPath), 0u);
        QCOMPARE(QString::fromStdWString(finalPath), real);
        FileObjectInfo followedInfo;
        QCOMPARE(queryHandleInformation(followed, &followedInfo), 0u);
        QVERIFY(followedInfo.isDirectory);
        QVERIFY(!followedInfo.isReparsePoint);
        // Compared whole, so a leftover ReparsePoint bit from the link would fail here.
        QCOMPARE(followedInfo.attributes, FileAttribute::Directory);

        FileHandle itself;
        // Opened with true, the last part of the path isn't followed, and the handle stands for
        // the link.
        QCOMPARE(openFileObject(wide(link), true, &itself), 0u);
        QCOMPARE(finalPathOfHandle(itself, &finalPath), 0u);
        QCOMPARE(QString::fromStdWString(finalPath), link);
        FileObjectInfo linkInfo;
        QCOMPARE(queryHandleInformation(itself, &linkInfo), 0u);
        QVERIFY(linkInfo.isReparsePoint);
        QVERIFY(linkInfo.attributes & FileAttribute::ReparsePoint);
        // A link has an inode of its own, so identity checks can tell it from its target.
        QVERIFY(linkInfo.inode != followedInfo.inode);

        // Same object through two texts: same device and inode.
        FileHandle direct;
        // The folder isn't a link, so the flag makes no difference and the handle must match the
        // one reached through the link.
        QCOMPARE(openFileObject(wide(real), true, &direct), 0u);
        FileObjectInfo directInfo;
        QCOMPARE(queryHandleInformation(direct, &directInfo), 0u);
        QCOMPARE(directInfo.inode, followedInfo.inode);
        QCOMPARE(directInfo.device, followedInfo.device);

        FileHandle missing;
        QCOMPARE(openFileObject(wide(sandbox.path(QStringLiteral("none"))), false, &missing), Error::FileNotFound);
        QVERIFY(!missing.isValid());
        // The folder exists and opened without trouble above, so the error can come only from the
        // fault set for this operation and path.
        Faults::add("file.openObject", Error::SharingViolation, true, wide(real));
        QCOMPARE(openFileObject(wide(real), false, &missing), Error::SharingViolation);
    }

    void pathTextRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("special");
        QTest::addColumn<bool>("driveRoot");
        // Backslashes are doubled for C++: the path is \\server\share.
        QTest::newRow("share") << "\\\\server\\share" << true << false;
        QTest::newRow("long path") << "\\\\?\\C:\\x" << true << false;
        QTest::newRow("device") << "\\\\.\\pipe\\x" << true << false;
        // One leading backslash instead of two is still special.
        QTest::newRow("object manager") << "\\?\\C:\\x" << true << false;
        // GLOBALROOT counts in the middle of a path too, even after an ordinary drive prefix.
        QTest::newRow("globalroot") << "C:\\x\\GLOBALROOT\\y" << true << false;
        QTest::newRow("host root") << "/" << false << true;
        QTest::newRow("drive") << "C:" << false << true;
        // A root is a drive letter in either case and a colon, with or without one slash of either
        // kind.
        QTest::newRow("drive slash") << "d:/" << false << true;
        QTest::newRow("drive backslash") << "E:\\" << false << true;
        QTest::newRow("drive folder") << "C:/Apps" << false << false;
        QTest::newRow("host folder") << "/opt/x" << false << false;
        // Without a slash this names something relative to the drive's current folder, so starting
        // with a letter and a colon isn't enough to be a root.
        QTest::newRow("drive-relative") << "C:x" << false << false;
    }
    void pathTextRules()
    {
        QFETCH(QString, path);
        QFETCH(bool, special);
        QFETCH(bool, driveRoot);
        QCOMPARE(isNetworkDeviceOrSpecialPath(wide(path)), special);
        QCOMPARE(isDriveRootPath(wide(path)), driveRoot);
    }

    void attributesFollowTheObject()
    {
        Sandbox sandbox;
        const QString file = sandbox.path(QStringLiteral("a.txt"));
        QVERIFY(Sandbox::writeFile(file, "x"));
        uint32_t attributes = 0;
        QCOMPARE(getFileAttributes(wide(file), &attributes), 0u);
        // A file with nothing set reports Normal, not 0, and Normal is gone once another attribute
        // is set, as the exact comparison with marker below shows.
        QCOMPARE(attributes, FileAttribute::Normal);

        const uint32_t marker = FileAttribute::Hidden | FileAttribute::NotContentIndexed;
        QCOMPARE(setFileAttributes(wide(file), marker), 0u);
        const QString renamed = sandbox.path(QStringLiteral("b.txt"));
        // Renamed through Qt, so the platform gets no chance to carry anything over: attributes
        // tied to the path would be lost here.
        QVERIFY(QFile::rename(file, renamed));
        QCOMPARE(getFileAttributes(wide(renamed), &attributes), 0u);
        QCOMPARE(attributes, marker);

        // A new file at the old name starts plain.
        QVERIFY(Sandbox::writeFile(file, "y"));
        QCOMPARE(getFileAttributes(wide(file), &attributes), 0u);
        QCOMPARE(attributes, FileAttribute::Normal);

        // Read-only is the owner's write permission; clearing it never widens the others.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0640) == 0);
        // Starting from 0640, group and others have no write permission that clearing ReadOnly
        // could be meant to give back.
        QCOMPARE(setFileAttributes(wide(file), FileAttribute::ReadOnly | FileAttribute::Hidden), 0u);
        QCOMPARE(getFileAttributes(wide(file), &attributes), 0u);
        QCOMPARE(attributes, FileAttribute::ReadOnly | FileAttribute::Hidden);
        // Setting Normal takes off both ReadOnly and Hidden, so the call replaces the whole set
        // and doesn't add to it.
        QCOMPARE(setFileAttributes(wide(file), FileAttribute::Normal), 0u);
        QCOMPARE(getFileAttributes(wide(file), &attributes), 0u);
        QCOMPARE(attributes, FileAttribute::Normal);
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        // The whole permission set is compared: 0440 would mean the owner's write bit stayed off,
        // and 0660 that the group gained one. The mask drops the file type bits.
        QCOMPARE(info.st_mode & 0777, mode_t(0640));

        // A link is changed as itself; its target keeps its attributes.
        const QString link = sandbox.path(QStringLiteral("link"));
        QVERIFY(QFile::link(renamed, link));
        QCOMPARE(setFileAttributes(wide(link), FileAttribute::System), 0u);
        QCOMPARE(getFileAttributes(wide(link), &attributes), 0u);
        // ReparsePoint wasn't passed in; it is reported because the object is a link.
        QCOMPARE(attributes, FileAttribute::System | FileAttribute::ReparsePoint);
        QCOMPARE(getFileAttributes(wide(renamed), &attributes), 0u);
        QCOMPARE(attributes, marker);

        // The fault is tied to the renamed file, which accepted attributes before under its old
        // name.
        Faults::add("file.setAttributes", Error::AccessDenied, true, wide(renamed));
        QCOMPARE(setFileAttributes(wide(renamed), FileAttribute::Normal), Error::AccessDenied);
        QCOMPARE(getFileAttributes(wide(sandbox.path(QStringLiteral("none"))), &attributes), Error::FileNotFound);
    }

    // A file carries its attributes, so nothing shared is written for it and a file that
    // replaces it starts plain; a link keeps them in the store, whose entry goes when the link
    // is deleted however often it is made again.
    void attributesGoWithTheirObject()
    {
        Sandbox sandbox;
        // The path is relative to the sandbox, where the machine's store appears once something
        // needs an entry.
        const QString store = sandbox.path(QStringLiteral("machine/fileattributes.db"));
        const QString file = sandbox.path(QStringLiteral("a.txt"));
        const QString replacement = sandbox.path(QStringLiteral("b.txt"));
        QVERIFY(Sandbox::writeFile(file, "a") && Sandbox::writeFile(replacement, "b"));
        QCOMPARE(setFileAttributes(wide(file), FileAttribute::Hidden), 0u);
        QVERIFY(!QFileInfo::exists(store));
        // The name a.txt now belongs to the object that was b.txt, which was never marked, so
        // Hidden must not show up under it.
        QCOMPARE(moveFile(wide(replacement), wide(file), MoveFlag::ReplaceExisting), 0u);
        uint32_t attributes = 0;
        QCOMPARE(getFileAttributes(wide(file), &attributes), 0u);
        QCOMPARE(attributes, FileAttribute::Normal);

        const QString link = sandbox.path(QStringLiteral("link"));
        // A file system may hand a deleted link's inode to the next one. Repeating the round shows
        // that entries neither pile up nor carry over: the count is 1 after each set and 0 at the
        // end.
        for (int round = 0; round < 50; ++round) {
            QVERIFY(QFile::link(file, link));
            QCOMPARE(setFileAttributes(wide(link), FileAttribute::Hidden), 0u);
            QCOMPARE(getFileAttributes(wide(link), &attributes), 0u);
            QCOMPARE(attributes, FileAttribute::Hidden | FileAttribute::ReparsePoint);
            QCOMPARE(attributeStoreEntries(store), 1);
            // Deleted through the platform and not with QFile::remove, because this call is what
            // takes the entry out of the store.
            QCOMPARE(deleteFile(wide(link)), 0u);
        }
        QCOMPARE(attributeStoreEntries(store), 0);
        // Both calls in the loop acted on the link, so the file it points to is still plain.
        QCOMPARE(getFileAttributes(wide(file), &attributes), 0u);
        QCOMPARE(attributes, FileAttribute::Normal);
    }

    // A store entry is its object's only while the birth time matches too: one left behind by an object whose
    // inode a new one reuses never applies to the new one.
    void storeEntryNeedsTheBirthTime_data()
    {
        // The columns are changes to the link's real birth time, so 0 and 0 give an entry that
        // matches it.
        QTest::addColumn<qint64>("secondsApart");
        QTest::addColumn<quint32>("nanosecondsApart");
        QTest::addColumn<bool>("applies");
        QTest::newRow("the object's own entry") << qint64(0) << 0u << true;
        QTest::newRow("born a second apart") << qint64(-1) << 0u << false;
        // The nanoseconds are combined by XOR, so 1 flips the lowest bit: 6 becomes 7 and 7
        // becomes 6. The value always differs by one and can't drop below zero.
        QTest::newRow("born a nanosecond apart") << qint64(0) << 1u << false;
    }
    void storeEntryNeedsTheBirthTime()
    {
        QFETCH(qint64, secondsApart);
        QFETCH(quint32, nanosecondsApart);
        QFETCH(bool, applies);
        Sandbox sandbox;
        const QString store = ownAttributeStore(sandbox.root());
        const QString file = sandbox.path(QStringLiteral("a.txt"));
        const QString link = sandbox.path(QStringLiteral("link"));
        // A second link, marked only to bring the store into being; the link under test must have
        // no entry but the one added by hand.
        const QString other = sandbox.path(QStringLiteral("other"));
        QVERIFY(Sandbox::writeFile(file, "a") && QFile::link(file, link) && QFile::link(file, other));
        QCOMPARE(setFileAttributes(wide(other), FileAttribute::System), 0u); // the store, as the platform makes it
        struct statx info { };
        // Without AT_SYMLINK_NOFOLLOW this would return the inode and birth time of a.txt, and the
        // entry would belong to the wrong object.
        QCOMPARE(::statx(AT_FDCWD, QFile::encodeName(link).constData(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME,
                     &info),
            0);
        // A file system that keeps no birth time leaves the mask bit clear, and the entry then
        // carries 0 for both parts.
        const qint64 seconds = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : 0;
        const quint32 nanoseconds = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_nsec : 0;
        // The device number is packed with the major part in the high 32 bits: major 8 and minor 1
        // give 0x800000001.
        QVERIFY(addAttributeStoreEntry(store, (quint64(info.stx_dev_major) << 32) | info.stx_dev_minor, info.stx_ino,
            seconds + secondsApart, nanoseconds ^ nanosecondsApart, FileAttribute::Hidden));

        uint32_t attributes = 0;
        QCOMPARE(getFileAttributes(wide(link), &attributes), 0u);
        // ReparsePoint comes from the link itself, so it is there even when the entry doesn't
        // apply and Hidden is missing.
        QCOMPARE(attributes,
            applies ? FileAttribute::Hidden | FileAttribute::ReparsePoint : uint32_t(FileAttribute::ReparsePoint));
    }

    // A tree removal reads the store once: what it deletes through its folders loses its entry, what it
    // leaves keeps its own.
    void treeRemovalForgetsTheEntriesOfWhatItDeletes()
    {
        Sandbox sandbox;
        const QString store = sandbox.path(QStringLiteral("machine/fileattributes.db"));
        const QString folder = sandbox.path(QStringLiteral("Tree"));
        const QString kept = sandbox.path(QStringLiteral("kept"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/a.txt"), "a"));
        QVERIFY(QFile::link(folder + QStringLiteral("/a.txt"), folder + QStringLiteral("/link")));
        QVERIFY(QFile::link(folder + QStringLiteral("/a.txt"), kept));
        // A fifo is the second kind of object here whose attributes go to the store; the regular
        // a.txt gets none, so the count below is 3.
        QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/fifo")).constData(), 0600), 0);
        for (const QString& path : { folder + QStringLiteral("/link"), folder + QStringLiteral("/fifo"), kept })
            QCOMPARE(setFileAttributes(wide(path), FileAttribute::Hidden), 0u);
        QCOMPARE(attributeStoreEntries(store), 3);
        {
            // Has to outlive the deletions it covers, hence the block around it and them.
            const AttributeForgetBatch batch;
            FolderDescriptor opened;
            QCOMPARE(openFolderAsItself(wide(folder), &opened), 0u);
            for (const wchar_t* name : { L"link", L"fifo", L"a.txt" })
                QCOMPARE(deleteFolderChild(opened, name, wide(folder) + L"/" + name), 0u);
            // Counted while the batch is still alive, so the two entries are already gone before
            // its destructor runs. The one left is for kept, which lies outside the folder.
            QCOMPARE(attributeStoreEntries(store), 1);
        }
        uint32_t attributes = 0;
        // The target of kept was just deleted. Its attributes can still be read, because a link is
        // looked up as itself.
        QCOMPARE(getFileAttributes(wide(kept), &attributes), 0u);
        QCOMPARE(attributes, FileAttribute::Hidden | FileAttribute::ReparsePoint);
    }

    // A user's store entries go to their own state and the machine's stay root's; a user reads
    // both. A user may change only the attributes of what they may write.
    void storeEntriesOfAUser()
    {
        // Comes before any setup, so that a machine where no such user can be had skips the test
        // instead of failing it.
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        const QString rootsLink = sandbox.path(QStringLiteral("roots-link"));
        const QString usersLink = user.profile() + QStringLiteral("/users-link");
        const QString rootsFile = sandbox.path(QStringLiteral("roots.txt"));
        // Both links point to the same file, which stays root's. Only usersLink is handed to the
        // user, so ownership of the link, not of its target, decides what may be changed.
        QVERIFY(Sandbox::writeFile(rootsFile, "r") && QFile::link(rootsFile, rootsLink)
            && QFile::link(rootsFile, usersLink) && user.own(usersLink));
        QCOMPARE(setFileAttributes(wide(rootsLink), FileAttribute::System), 0u);

        // Runs the helper as the user and returns the attributes it prints. One argument reads a
        // path; a second one is the value to set first.
        const auto attributesAsUser = [&](const QStringList& arguments) {
            QByteArray output;
            const int code = user.runHelper(QStringList { QStringLiteral("attributes") } + arguments, &output);
            // A failed run returns its exit code with bit 31 set, so it can't be taken for
            // attributes: exit code 5 becomes 0x80000005.
            return code == 0 ? output.trimmed().toUInt() : uint32_t(1u << 31) | uint32_t(code);
        };
        // The entry was written by this process, not by the user, so the value has to come from
        // the machine's store.
        QCOMPARE(attributesAsUser({ rootsLink }), FileAttribute::System | FileAttribute::ReparsePoint);
        QCOMPARE(attributesAsUser({ usersLink, QString::number(FileAttribute::Hidden) }),
            FileAttribute::Hidden | FileAttribute::ReparsePoint);
        // One entry in each store: the user's change went to the store under their uid, and the
        // machine's still holds just the one for rootsLink.
        QCOMPARE(attributeStoreEntries(sandbox.path(QStringLiteral("users/%1/fileattributes.db").arg(user.uid()))), 1);
        QCOMPARE(attributeStoreEntries(sandbox.path(QStringLiteral("machine/fileattributes.db"))), 1);
        // The user can reach this file but not write it, so the platform's error comes back as the
        // helper's exit code.
        QCOMPARE(attributesAsUser({ rootsFile, QString::number(FileAttribute::Hidden) }),
            uint32_t(1u << 31) | Error::AccessDenied);
    }

    void listingLeavesOutWhatQtLeavesOut()
    {
        Sandbox sandbox;
        const QString folder = sandbox.path(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/system.dat"), "s"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/hidden.dat"), "h"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/.dotted"), "d"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/plain.txt"), "p"));
        // The target is never created, so this link leads nowhere.
        QVERIFY(QFile::link(folder + QStringLiteral("/gone"), folder + QStringLiteral("/broken")));
        QVERIFY(::mkfifo(QFile::encodeName(folder + QStringLiteral("/fifo")).constData(), 0600) == 0);
        // Has both attributes, so the listing with the Hidden filter alone shows that letting
        // hidden entries in isn't enough for a system one.
        QCOMPARE(setFileAttributes(
                     wide(folder + QStringLiteral("/system.dat")), FileAttribute::System | FileAttribute::Hidden),
            0u);
        QCOMPARE(setFileAttributes(wide(folder + QStringLiteral("/hidden.dat")), FileAttribute::Hidden), 0u);

        using S = QSet<QString>;
        QCOMPARE(listNames(folder, 0), (S { "sub", "plain.txt" }));
        // A leading dot makes a name hidden without any attribute. The broken link and the fifo
        // are still left out, though nothing was set on them.
        QCOMPARE(listNames(folder, ListFilter::Hidden), (S { "sub", "plain.txt", "hidden.dat", ".dotted" }));
        // With System added they appear along with system.dat, so both are treated as system
        // entries for what they are.
        QCOMPARE(listNames(folder, ListFilter::Hidden | ListFilter::System),
            (S { "sub", "plain.txt", "hidden.dat", ".dotted", "system.dat", "broken", "fifo" }));

        // A folder holding only system entries lists as empty.
        const QString systemOnly = sandbox.path(QStringLiteral("systemonly"));
        QVERIFY(Sandbox::writeFile(systemOnly + QStringLiteral("/desktop.ini"), "s"));
        QCOMPARE(setFileAttributes(wide(systemOnly + QStringLiteral("/desktop.ini")), FileAttribute::System), 0u);
        // An empty set means the listing worked and found nothing to show; a failure would have
        // given the marker name from listNames.
        QCOMPARE(listNames(systemOnly, ListFilter::Hidden), S {});

        std::vector<FolderEntry> entries;
        // A missing folder is an error, so a caller can tell it from one that lists as empty.
        QCOMPARE(listFolder(wide(sandbox.path(QStringLiteral("none"))), 0, &entries), Error::FileNotFound);
    }
};

QTEST_GUILESS_MAIN(TestFileIdentity)
#include "tst_fileidentity.moc"

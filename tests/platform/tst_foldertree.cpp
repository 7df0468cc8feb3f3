#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/foldertree.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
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

    BindMount(const QString& source, const QString& target)
        : point(target)
    {
        mounted = ::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr,
                      MS_BIND, nullptr)
            == 0;
    }
    ~BindMount()
    {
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
        QVERIFY(QDir().rename(folder, sandbox.path(QStringLiteral("Moved"))));
        QVERIFY(QFile::link(canary, folder));

        QCOMPARE(deleteFolderChild(opened, L"a.txt", wide(folder + QStringLiteral("/a.txt"))), 0u);
        QVERIFY(!QFile::exists(sandbox.path(QStringLiteral("Moved/a.txt"))));
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/a.txt")), QByteArray("keep"));
        // Names never leave the folder.
        QCOMPARE(deleteFolderChild(opened, L"../Canary/a.txt", L"x"), Error::InvalidName);

        // The link itself is never opened as the folder, and a link inside is never entered.
        FolderDescriptor throughLink;
        QCOMPARE(openFolderAsItself(wide(folder), &throughLink), Error::CantAccessFile);
        FolderDescriptor parent;
        QCOMPARE(openFolderAsItself(sandbox.root().toStdWString(), &parent), 0u);
        FolderDescriptor child;
        QCOMPARE(openChildFolder(parent, L"Tree", wide(folder), &child), Error::CantAccessFile);
        std::vector<FolderChild> children;
        QCOMPARE(listFolderChildren(parent, &children), 0u);
        bool sawLink = false;
        for (const FolderChild& entry : children)
            if (entry.name == L"Tree")
                sawLink = entry.kind == EntryKind::DirectoryLink && !entry.otherMount;
        QVERIFY(sawLink);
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
        QCOMPARE(deleteFolderChild(opened, L"sub", wide(folder + QStringLiteral("/sub"))), Error::DirNotEmpty);
        Faults::add("file.delete", 32, true, wide(folder + QStringLiteral("/sub/a.txt")));
        FolderDescriptor sub;
        QCOMPARE(openChildFolder(opened, L"sub", wide(folder + QStringLiteral("/sub")), &sub), 0u);
        QCOMPARE(deleteFolderChild(sub, L"a.txt", wide(folder + QStringLiteral("/sub/a.txt"))), 32u);
        QCOMPARE(deleteFolderChild(sub, L"a.txt", wide(folder + QStringLiteral("/sub/a.txt"))), 0u);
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
        BindMount mount(canary, folder + QStringLiteral("/mnt"));
        if (!mount.mounted)
            QSKIP("this host refuses bind mounts");

        FolderDescriptor opened;
        QCOMPARE(openFolderAsItself(wide(folder), &opened), 0u);
        std::vector<FolderChild> children;
        QCOMPARE(listFolderChildren(opened, &children), 0u);
        QCOMPARE(children.size(), size_t(1));
        QVERIFY(children[0].otherMount);
        FolderDescriptor child;
        QCOMPARE(openChildFolder(opened, L"mnt", wide(folder + QStringLiteral("/mnt")), &child), Error::AccessDenied);
        QVERIFY(deleteFolderChild(opened, L"mnt", wide(folder + QStringLiteral("/mnt"))) != 0);
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/a.txt")), QByteArray("keep"));
    }
};

QTEST_GUILESS_MAIN(TestFolderTree)
#include "tst_foldertree.moc"

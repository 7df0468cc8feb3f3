#include "sandbox.h"

#include "pathprimitives.h"
#include "safedeletion.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/rebootoperations.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdio>

using namespace Uninstaller;

namespace {

std::wstring w(const QString& text)
{
    return text.toStdWString();
}

QStringList q(const std::vector<std::wstring>& list)
{
    QStringList result;
    for (const std::wstring& item : list)
        result << QString::fromStdWString(item);
    return result;
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// A canary tree outside every root a test deletes: it must stay byte-identical.
struct Canary {
    QString folder;

    explicit Canary(const Sandbox& sandbox)
        : folder(sandbox.path(QStringLiteral("Canary")))
    {
        Sandbox::writeFile(folder + QStringLiteral("/keep.txt"), "keep");
        Sandbox::writeFile(folder + QStringLiteral("/sub/deep.txt"), "deep");
    }

    bool intact() const
    {
        return Sandbox::readFile(folder + QStringLiteral("/keep.txt")) == "keep"
            && Sandbox::readFile(folder + QStringLiteral("/sub/deep.txt")) == "deep";
    }
};

} // namespace

class TestSafeDeletion : public QObject {
    Q_OBJECT

private slots:
    void linksRemovedAsLinksAndSkipKept()
    {
        Sandbox sandbox;
        Canary canary(sandbox);
        const QString root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/uninstall.exe"), "self"));
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/bin/app.dll"), "x"));
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/readonly.txt"), "r"));
        QCOMPARE(
            Platform::setFileAttributes(w(root + QStringLiteral("/readonly.txt")), Platform::FileAttribute::ReadOnly),
            0u);
        QVERIFY(QFile::link(canary.folder, root + QStringLiteral("/bin/junction")));
        QVERIFY(QFile::link(canary.folder + QStringLiteral("/keep.txt"), root + QStringLiteral("/file-link")));
        QVERIFY(QFile::link(sandbox.path(QStringLiteral("nothing")), root + QStringLiteral("/dangling")));

        // The running uninstaller stays, so the root cannot go: false, with everything else removed.
        QVERIFY(!DeleteTreeNoReparse(w(root), w(root + QStringLiteral("/uninstall.exe")), w(root), true));
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("uninstall.exe") });
        QVERIFY(canary.intact());

        QVERIFY(DeleteTreeNoReparse(w(root), {}, w(root), true));
        QVERIFY(!exists(root));
        QVERIFY(canary.intact());
    }

    void hostileFoldersRefused()
    {
        Sandbox sandbox;
        Canary canary(sandbox);
        const QString apps = sandbox.path(QStringLiteral("Apps"));
        QVERIFY(QDir().mkpath(apps));
        // The folder itself is a link to the canary.
        const QString linked = apps + QStringLiteral("/.zv-delete-1-2");
        QVERIFY(QFile::link(canary.folder, linked));
        QVERIFY(!DeleteTreeNoReparse(w(linked), {}, w(linked), true));
        ScheduleDeleteTreeNoReparse(w(linked), {}, w(linked), true);
        DeleteDirectoryBestEffort(w(linked));
        // A folder reached through a link higher up: its text is not where it lies.
        const QString alias = sandbox.path(QStringLiteral("Alias"));
        QVERIFY(QFile::link(sandbox.root(), alias));
        const QString throughAlias = alias + QStringLiteral("/Canary");
        QVERIFY(!DeleteTreeNoReparse(w(throughAlias), {}, w(throughAlias), true));
        DeleteDirectoryBestEffort(w(throughAlias));
        QVERIFY(canary.intact());
        QVERIFY(Platform::pendingRebootOperations().empty());

        // An allowed root that does not hold the entries' physical places stops the walk at once.
        QVERIFY(!DeleteTreeNoReparse(w(canary.folder), {}, w(apps), true));
        QVERIFY(canary.intact());
    }

    void missingFolder()
    {
        Sandbox sandbox;
        const QString missing = sandbox.path(QStringLiteral("missing"));
        QVERIFY(DeleteTreeNoReparse(w(missing), {}, w(missing), false));
        QVERIFY(!DeleteTreeNoReparse(w(missing), {}, w(missing), true));
    }

    void inUseLeftoversScheduledInOrder()
    {
        Sandbox sandbox;
        const QString folder = sandbox.path(QStringLiteral("ProgramData/Zentrova/Zentrova"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/Logs/updater.log"), "busy"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/Logs/old.log"), "old"));
        Platform::Faults::add("file.delete", 32, false, w(folder + QStringLiteral("/Logs/updater.log")));

        DeleteDirectoryBestEffort(w(folder));
        QVERIFY(exists(folder + QStringLiteral("/Logs/updater.log")));
        QStringList order;
        for (const Platform::PendingRebootOperation& operation : Platform::pendingRebootOperations()) {
            QVERIFY(operation.target.empty());
            order << QString::fromStdWString(operation.source).mid(folder.size());
        }
        // Contents before their folders; a sub-folder is registered at the end of its walk and by its parent.
        QCOMPARE(order,
            (QStringList {
                QStringLiteral("/Logs/updater.log"), QStringLiteral("/Logs"), QStringLiteral("/Logs"), QString() }));

        Platform::Faults::clear();
        Platform::replayPendingRebootOperations();
        QVERIFY(!exists(folder));
    }

    void safeCleanupDirectories()
    {
        Sandbox sandbox;
        const QString programData = sandbox.path(QStringLiteral("ProgramData"));
        const QString product = programData + QStringLiteral("/Zentrova");
        QVERIFY(QDir().mkpath(product));
        QVERIFY(QDir().mkpath(qEnvironmentVariable("LOCALAPPDATA")));
        QVERIFY(!IsSafeCleanupDirectory(w(programData)));
        QVERIFY(!IsSafeCleanupDirectory(w(qEnvironmentVariable("LOCALAPPDATA"))));
        QVERIFY(IsSafeCleanupDirectory(w(product)));
        QVERIFY(!IsSafeCleanupDirectory(w(product + QStringLiteral("/missing"))));
        QVERIFY(!IsSafeCleanupDirectory(L"\\\\server\\share\\Zentrova"));
        // CI cannot plug a stick in: the product folder is reported as a removable volume.
        Platform::Faults::add("volume.root", 1, false, w(product));
        Platform::Faults::add("volume.removable", 1, false, w(product));
        QVERIFY(!IsSafeCleanupDirectory(w(product)));
    }

    void siblingArtifacts()
    {
        Sandbox sandbox;
        Canary canary(sandbox);
        const QString apps = sandbox.path(QStringLiteral("Apps"));
        const QString root = apps + QStringLiteral("/Zentrova");
        for (const QString& name : { QStringLiteral("Zentrova"), QStringLiteral("zentrova.BACKUP.20250101"),
                 QStringLiteral(".zv-delete-42-1000"), QStringLiteral("Zentrova2") })
            QVERIFY(QDir().mkpath(apps + QLatin1Char('/') + name));
        QVERIFY(Sandbox::writeFile(apps + QStringLiteral("/Zentrova.backup.1"), "a file"));
        QVERIFY(QFile::link(canary.folder, apps + QStringLiteral("/.zv-delete-7-7")));

        QStringList found = q(CollectSiblingArtifactDirectories(w(root)));
        found.sort();
        QCOMPARE(found,
            (QStringList { apps + QStringLiteral("/.zv-delete-42-1000"), apps + QStringLiteral("/.zv-delete-7-7"),
                apps + QStringLiteral("/zentrova.BACKUP.20250101") }));
        // A sibling that is a link is never followed when it is cleaned up.
        for (const QString& sibling : found)
            DeleteDirectoryBestEffort(w(sibling));
        QVERIFY(canary.intact());
        QVERIFY(!exists(apps + QStringLiteral("/.zv-delete-42-1000")));
    }

    void cleanupLists()
    {
        std::vector<std::wstring> list;
        AddParentDirectoriesForPruning(&list, L"D:\\Base\\a\\b\\c", L"D:\\Base");
        QCOMPARE(q(list), (QStringList { QStringLiteral("D:/Base/a/b"), QStringLiteral("D:/Base/a") }));
        AddParentDirectoriesForPruning(&list, L"D:\\Other\\a\\b", L"D:\\Base");
        AddParentDirectoriesForPruning(&list, L"d:\\base\\A\\x", L"D:\\Base");
        QCOMPARE(list.size(), size_t(2));
        AddUniquePath(&list, L"");
        AddUniquePath(&list, L"D:\\BASE\\A\\B");
        AddUniquePath(&list, L"D:\\Base\\c");
        QCOMPARE(q(list).last(), QStringLiteral("D:/Base/c"));
        QCOMPARE(list.size(), size_t(3));

        Sandbox sandbox;
        const QString base = sandbox.path(QStringLiteral("Base"));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/a/b/c")));
        QVERIFY(Sandbox::writeFile(base + QStringLiteral("/x/file.txt"), "x"));
        PruneEmptyParentDirectories(w(base + QStringLiteral("/a/b/c/file")), w(base));
        PruneEmptyParentDirectories(w(base + QStringLiteral("/x/y")), w(base));
        QVERIFY(!exists(base + QStringLiteral("/a")));
        QVERIFY(exists(base + QStringLiteral("/x/file.txt")));

        std::vector<std::wstring> owned;
        AddOwnedCleanupDirectory(&owned, w(base + QStringLiteral("/missing")));
        AddOwnedCleanupDirectory(&owned, w(sandbox.path(QStringLiteral("ProgramData"))));
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("ProgramData"))));
        AddOwnedCleanupDirectory(&owned, w(sandbox.path(QStringLiteral("ProgramData"))));
        AddOwnedCleanupDirectory(&owned, w(base + QStringLiteral("/x")));
        QCOMPARE(q(owned), QStringList { base + QStringLiteral("/x") });
    }

    void deleteFileForce()
    {
        Sandbox sandbox;
        const QString file = sandbox.path(QStringLiteral("ro.lnk"));
        QVERIFY(Sandbox::writeFile(file, "x"));
        QCOMPARE(
            Platform::setFileAttributes(w(file), Platform::FileAttribute::ReadOnly | Platform::FileAttribute::Hidden),
            0u);
        QCOMPARE(Platform::deleteFile(w(file)), 5u); // as Windows refuses it
        QVERIFY(DeleteFileForce(w(file)));
        QVERIFY(!DeleteFileForce(w(file)));
    }

    // A file proven earlier is deleted only while it is still that file, and never through a linked folder.
    void deleteFileIfSame()
    {
        Sandbox sandbox;
        Canary canary(sandbox);
        const QString folder = sandbox.path(QStringLiteral("Home"));
        const QString file = folder + QStringLiteral("/Kestrad.exe");
        QVERIFY(Sandbox::writeFile(file, "proven"));
        FileIdentity proven;
        QVERIFY(GetFileIdentity(w(file), &proven));

        // Written beside it and renamed over it: another file, whose inode cannot be the proven one's.
        QVERIFY(Sandbox::writeFile(file + QStringLiteral(".new"), "replaced"));
        QVERIFY(::rename(QFile::encodeName(file + QStringLiteral(".new")).constData(), QFile::encodeName(file).constData())
            == 0);
        FileIdentity replaced;
        QVERIFY(GetFileIdentity(w(file), &replaced));
        QVERIFY(!DeleteFileIfSame(w(file), proven));
        QVERIFY(exists(file));

        // The folder swapped for a link to a folder holding that very file.
        QVERIFY(QDir().rename(folder, sandbox.path(QStringLiteral("Moved"))));
        QVERIFY(QFile::link(sandbox.path(QStringLiteral("Moved")), folder));
        QVERIFY(!DeleteFileIfSame(w(file), replaced));
        QVERIFY(exists(sandbox.path(QStringLiteral("Moved/Kestrad.exe"))));
        QVERIFY(DeleteFileIfSame(w(sandbox.path(QStringLiteral("Moved/Kestrad.exe"))), replaced));
        QVERIFY(!exists(sandbox.path(QStringLiteral("Moved/Kestrad.exe"))));
        QVERIFY(canary.intact());
    }
};

QTEST_GUILESS_MAIN(TestSafeDeletion)
#include "tst_safedeletion.moc"

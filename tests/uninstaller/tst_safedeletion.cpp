#include "sandbox.h"

#include "pathprimitives.h"
#include "refusedfolders.h"
#include "safedeletion.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/platform.h>
#include <platform/knownfolders.h>
#include <platform/rebootoperations.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Entries of a folder as the file system lists them, names that are not valid UTF-8 included.
int entryCount(const QString& folder)
{
    DIR* stream = ::opendir(QFile::encodeName(folder).constData());
    if (!stream)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(stream))
        count += qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0;
    ::closedir(stream);
    return count;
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

    // As an ordinary user: the user's own read-only folders and files are made writable first (Windows ignores
    // the read-only bit on folders); another owner's folder is left, named, and the walk goes on.
    void ownReadOnlyFoldersGoForeignOnesAreNamed()
    {
        if (::geteuid() != 0)
            QSKIP("lowering the uid needs a suite run as root");
        Sandbox sandbox;
        const QString user = sandbox.path(QStringLiteral("User"));
        const QString root = user + QStringLiteral("/Zentrova");
        for (const QString& file : { QStringLiteral("ro/file.txt"), QStringLiteral("ro/sub/deep.txt"),
                 QStringLiteral("locked/inner.txt"), QStringLiteral("ro-file.txt"), QStringLiteral("foreign/x.txt") })
            QVERIFY(Sandbox::writeFile(root + QLatin1Char('/') + file, "x"));
        for (const QString& path : { user, root, root + QStringLiteral("/ro"), root + QStringLiteral("/ro/sub"),
                 root + QStringLiteral("/ro/file.txt"), root + QStringLiteral("/ro/sub/deep.txt"),
                 root + QStringLiteral("/locked"), root + QStringLiteral("/locked/inner.txt"),
                 root + QStringLiteral("/ro-file.txt") })
            QCOMPARE(::lchown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(sandbox.root()).constData(), 0711), 0);
        for (const auto& [path, mode] :
            { std::pair { QStringLiteral("/ro/sub"), 0555 }, { QStringLiteral("/ro"), 0555 },
                { QStringLiteral("/locked"), 0 }, { QStringLiteral("/ro-file.txt"), 0444 } })
            QCOMPARE(::chmod(QFile::encodeName(root + path).constData(), mode_t(mode)), 0);

        // The walk as uid 65534 in a child process: its exit code and the paths it left, one a line.
        const auto walkAsUser = [&root](QStringList* left) {
            int report[2];
            if (::pipe(report) != 0)
                return -1;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(report[0]);
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(3);
                LeftEntries entries;
                const bool done = DeleteTreeKeeping(w(root), std::vector<std::wstring>(), w(root), true, &entries);
                for (const LeftEntry& entry : entries) {
                    const QByteArray line = QString::fromStdWString(entry.path).toUtf8() + '\n';
                    if (::write(report[1], line.constData(), line.size()) < 0)
                        ::_exit(4);
                }
                ::_exit(done ? 0 : 1);
            }
            ::close(report[1]);
            QByteArray output;
            char buffer[4096];
            for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
                output.append(buffer, got);
            ::close(report[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            *left = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };

        QStringList left;
        QCOMPARE(walkAsUser(&left), 1);
        QCOMPARE(left, QStringList { root + QStringLiteral("/foreign/x.txt") });
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("foreign") });
        QCOMPARE(Sandbox::readFile(root + QStringLiteral("/foreign/x.txt")), QByteArray("x"));
        QCOMPARE(Sandbox::fileMode(root + QStringLiteral("/foreign")), 0755);

        // The obstacle gone, a second walk finishes.
        QCOMPARE(::lchown(QFile::encodeName(root + QStringLiteral("/foreign")).constData(), 65534, 65534), 0);
        QCOMPARE(walkAsUser(&left), 0);
        QVERIFY(left.isEmpty());
        QVERIFY(!exists(root));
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

    // The uninstaller refuses every folder the library's root gate refuses as the host's or the
    // stand-in machine's own.
    void hostAndStateFoldersRefused()
    {
        Sandbox sandbox;
        const std::wstring state = Platform::stateRoot();
        for (const std::wstring& folder : { std::wstring(L"/var/tmp"), std::wstring(L"/lost+found"),
                 std::wstring(L"/usr/"), state + L"/pipes", state + L"/sessions", Platform::machineStateDirectory() })
            QVERIFY2(IsRefusedFolder(folder), qPrintable(QString::fromStdWString(folder)));
        for (const std::wstring& folder : Platform::protectedHostFolders())
            QVERIFY2(IsRefusedFolder(folder), qPrintable(QString::fromStdWString(folder)));
        QVERIFY(!IsRefusedFolder(state + L"/pipes/Zentrova"));
    }

    // Siblings are entries of the opened parent by their exact names: a name that would read as a path, one that
    // is not valid UTF-8, another case, a link, a file or a folder of another owner is never taken.
    void siblingArtifacts()
    {
        Sandbox sandbox;
        Canary canary(sandbox);
        const QString apps = sandbox.path(QStringLiteral("Apps"));
        const QString root = apps + QStringLiteral("/Zentrova");
        const QByteArray nativeApps = QFile::encodeName(apps);
        for (const QString& name : { QStringLiteral("Zentrova"), QStringLiteral("Zentrova.backup.20250101"),
                 QStringLiteral(".zv-delete-42-1000"), QStringLiteral("Zentrova2"),
                 QStringLiteral("zentrova.BACKUP.20250101"), QStringLiteral(".ZV-DELETE-1-1"),
                 QStringLiteral(".zv-delete-\\..\\Canary"), QStringLiteral("Zentrova.backup.\\..\\..\\Canary"),
                 QStringLiteral(".zv-delete-9-9"), QStringLiteral("Zentrova.partial.20250101120000000") })
            QVERIFY(QDir().mkpath(apps + QLatin1Char('/') + name));
        // An overlong "/" in the name: it must never decode to a separator.
        for (const QByteArray& name : { QByteArray("Zentrova.backup.\xc0\xaf..\xc0\xaf"
                                                   "Canary"),
                 QByteArray(".zv-delete-\xe0\x80\xaf") })
            QCOMPARE(::mkdir((nativeApps + '/' + name).constData(), 0755), 0);
        QVERIFY(Sandbox::writeFile(apps + QStringLiteral("/Zentrova.backup.1"), "a file"));
        QVERIFY(QFile::link(canary.folder, apps + QStringLiteral("/.zv-delete-7-7")));
        QCOMPARE(::chown((nativeApps + "/.zv-delete-9-9").constData(), 65534, 65534), 0);

        QStringList found = q(CollectSiblingArtifactDirectories(w(root)));
        found.sort();
        QCOMPARE(found,
            (QStringList { apps + QStringLiteral("/.zv-delete-42-1000"), apps + QStringLiteral("/Zentrova.backup.20250101"),
                apps + QStringLiteral("/Zentrova.partial.20250101120000000") }));

        LeftEntries left;
        DeleteSiblingArtifacts(w(root), CollectSiblingArtifacts(w(root)), &left);
        QVERIFY(left.empty());
        QVERIFY(!exists(apps + QStringLiteral("/.zv-delete-42-1000")));
        QVERIFY(!exists(apps + QStringLiteral("/Zentrova.backup.20250101")));
        QCOMPARE(entryCount(apps), 11);
        QVERIFY(canary.intact());

        // Swapped for a link between the listing and the deletion: left alone.
        QVERIFY(QDir().mkpath(apps + QStringLiteral("/.zv-delete-5-5")));
        const std::vector<SiblingArtifact> listed = CollectSiblingArtifacts(w(root));
        QCOMPARE(listed.size(), size_t(1));
        QVERIFY(QDir(apps).rmdir(QStringLiteral(".zv-delete-5-5")));
        QVERIFY(QFile::link(canary.folder, apps + QStringLiteral("/.zv-delete-5-5")));
        DeleteSiblingArtifacts(w(root), listed, &left);
        QVERIFY(QFileInfo(apps + QStringLiteral("/.zv-delete-5-5")).isSymLink());
        QVERIFY(canary.intact());
    }

    // The walk goes on past what it cannot delete and names each entry left; a name it may not act on is one.
    void leftoversReportedAndWalkGoesOn()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        for (const QString& file : { QStringLiteral("a/1.txt"), QStringLiteral("b/stuck.txt"),
                 QStringLiteral("c/3.txt"), QStringLiteral("back\\slash"), QStringLiteral("z.txt") })
            QVERIFY(Sandbox::writeFile(root + QLatin1Char('/') + file, "x"));
        QCOMPARE(::mkdir((QFile::encodeName(root) + "/bad\xff").constData(), 0755), 0);
        Platform::Faults::add("file.delete", 5, false, w(root + QStringLiteral("/b/stuck.txt")));

        LeftEntries left;
        QVERIFY(!DeleteTreeKeeping(w(root), std::vector<std::wstring>(), w(root), true, &left));
        QStringList paths;
        for (const LeftEntry& entry : left)
            paths << QString::fromStdWString(entry.path).mid(root.size() + 1);
        paths.sort();
        QCOMPARE(paths,
            (QStringList {
                QStringLiteral("b/stuck.txt"), QStringLiteral("back\\slash"), QStringLiteral("bad") + QChar(0xFFFD) }));
        QCOMPARE(entryCount(root), 3);
        QVERIFY(!exists(root + QStringLiteral("/a")));
        QVERIFY(!exists(root + QStringLiteral("/c")));
        QVERIFY(!exists(root + QStringLiteral("/z.txt")));
    }

    void cleanupLists()
    {
        std::vector<std::wstring> list;
        AddParentDirectoriesForPruning(&list, L"D:\\Base\\a\\b\\c", L"D:\\Base");
        QCOMPARE(q(list), (QStringList { QStringLiteral("D:/Base/a/b"), QStringLiteral("D:/Base/a") }));
        AddParentDirectoriesForPruning(&list, L"D:\\Other\\a\\b", L"D:\\Base");
        // Another case is another folder here: not below the base, and no duplicate.
        AddParentDirectoriesForPruning(&list, L"d:\\base\\A\\x", L"D:\\Base");
        QCOMPARE(list.size(), size_t(2));
        AddUniquePath(&list, L"");
        AddUniquePath(&list, L"D:/Base/a/b");
        AddUniquePath(&list, L"D:\\Base\\c");
        QCOMPARE(q(list).last(), QStringLiteral("D:/Base/c"));
        QCOMPARE(list.size(), size_t(3));
        AddUniquePath(&list, L"D:\\BASE\\A\\B");
        QCOMPARE(list.size(), size_t(4));

        // A base given with its trailing separator is still the base: never added, never removed.
        std::vector<std::wstring> temp;
        AddParentDirectoriesForPruning(&temp, L"D:/Temp/Zentrova/ZentrovaInstaller", L"D:/Temp/");
        QCOMPARE(q(temp), QStringList { QStringLiteral("D:/Temp/Zentrova") });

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

        // A base given with its trailing separator: emptied below it, never removed itself.
        QVERIFY(QDir().mkpath(base + QStringLiteral("/e")));
        QVERIFY(QFile::remove(base + QStringLiteral("/x/file.txt")));
        PruneEmptyParentDirectories(w(base + QStringLiteral("/x/y")), w(base + QStringLiteral("/")));
        PruneEmptyParentDirectories(w(base + QStringLiteral("/e/f")), w(base + QStringLiteral("//")));
        QVERIFY(!exists(base + QStringLiteral("/x")));
        QVERIFY(!exists(base + QStringLiteral("/e")));
        QVERIFY(QFileInfo(base).isDir()); // emptied, and still there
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
        QVERIFY(
            ::rename(QFile::encodeName(file + QStringLiteral(".new")).constData(), QFile::encodeName(file).constData())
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

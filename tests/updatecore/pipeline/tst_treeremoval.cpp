#include "attributestoreentries.h"
#include "previousinstallation.h"
#include "rawtree.h"
#include "sandbox.h"
#include "treelisting.h"
#include "treeremoval.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kBackupSuffix = QStringLiteral(".backup.20260105093000123");

// A previous installation's backup folder, the tree the run removes once the update is done, with the
// entries a removal has to take as themselves; beside it a folder outside the tree that must stay.
// The threads of this process now.
qsizetype threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

struct Fixture {
    Sandbox sandbox;
    QString backup = sandbox.path(QStringLiteral("Apps/Zentrova") + kBackupSuffix);

    Fixture()
    {
        writePreviousInstallation(backup);
        Sandbox::writeFile(sandbox.path(QStringLiteral("Outside/precious.txt")), "outside");
    }

    bool outsideIntact() const
    {
        return Sandbox::readFile(sandbox.path(QStringLiteral("Outside/precious.txt"))) == "outside";
    }
};

// Enough folders below tree/bulk for the removal to spread over threads: each holds files, a sub-folder and
// a link to a file outside the tree; every fourth link is hidden, which only the attribute store can hold.
void addManyFolders(const Fixture& fixture, const QString& tree)
{
    const QString outside = fixture.sandbox.path(QStringLiteral("Outside/precious.txt"));
    for (int folder = 0; folder < 40; ++folder) {
        const QString path = tree + QStringLiteral("/bulk/d%1").arg(folder, 2, 10, QLatin1Char('0'));
        for (int file = 0; file < 4; ++file)
            Sandbox::writeFile(path + QStringLiteral("/f%1.dat").arg(file), "data");
        Sandbox::writeFile(path + QStringLiteral("/inner/g.dat"), "inner");
        QFile::link(outside, path + QStringLiteral("/up"));
        if (folder % 4 == 0)
            Platform::setFileAttributes((path + QStringLiteral("/up")).toStdWString(), Platform::FileAttribute::Hidden);
    }
}

QString attributeStore(const Fixture& fixture)
{
    return ownAttributeStore(fixture.sandbox.root());
}

// A tree three folders deep with a file in each folder, or the same shape outside it.
void writeNestedTree(const QString& root)
{
    QString folder = root;
    for (const char* name : { "a", "b", "c" }) {
        Sandbox::writeFile(folder + QStringLiteral("/file.txt"), name);
        folder += QLatin1Char('/') + QLatin1String(name);
    }
    Sandbox::writeFile(folder + QStringLiteral("/file.txt"), "deepest");
}

} // namespace

class TestTreeRemoval : public QObject {
    Q_OBJECT

private slots:
    // The tree removal takes links, special files and read-only entries as themselves and never reaches
    // through a link, also when many folders spread it over threads; the attribute store forgets what went.
    // A stop asked before an entry ends it early with the rest left: nothing goes without a go-on answer,
    // and nothing more goes once it has returned.
    void treeRemovalTakesEntriesAsThemselves_data()
    {
        QTest::addColumn<int>("stopAfter"); // entries removed before the stop; -1 never stops
        QTest::addColumn<bool>("manyFolders");
        QTest::newRow("whole tree") << -1 << false;
        QTest::newRow("stopped") << 4 << false;
        QTest::newRow("whole tree, many folders") << -1 << true;
        QTest::newRow("stopped, many folders") << 60 << true;
    }
    void treeRemovalTakesEntriesAsThemselves()
    {
        QFETCH(int, stopAfter);
        QFETCH(bool, manyFolders);
        Fixture fixture;
        const QString tree = fixture.backup;
        QFile::link(fixture.sandbox.path(QStringLiteral("Outside")), tree + QStringLiteral("/lib/outside"));
        QFile::link(fixture.sandbox.path(QStringLiteral("Outside/precious.txt")), tree + QStringLiteral("/file-link"));
        QCOMPARE(::mkfifo(QFile::encodeName(tree + QStringLiteral("/pipe")).constData(), 0600), 0);
        Platform::setFileAttributes(
            (tree + QStringLiteral("/dangling")).toStdWString(), Platform::FileAttribute::Hidden);
        QVERIFY(QFile::setPermissions(tree + QStringLiteral("/lib/deep"), QFile::ReadOwner | QFile::ExeOwner));
        if (manyFolders)
            addManyFolders(fixture, tree);
        const qsizetype entries = treeOf(tree).size();
        QVERIFY(attributeStoreEntries(attributeStore(fixture)) > 0);

        int asked = 0;
        const auto stop = [&] { return stopAfter >= 0 && ++asked > stopAfter; };
        const qsizetype threadsBefore = threadCount();
        QCOMPARE(UpdateCore::removeTreeNoFollow(tree, stop), stopAfter < 0);
        QCOMPARE(QFileInfo::exists(tree), stopAfter >= 0);
        QVERIFY(fixture.outsideIntact());
        QVERIFY(QFileInfo::exists(fixture.sandbox.path(QStringLiteral("Outside"))));
        if (stopAfter < 0) {
            QCOMPARE(attributeStoreEntries(attributeStore(fixture)), 0);
            return;
        }
        const QStringList left = treeOf(tree);
        QVERIFY(entries - left.size() <= stopAfter);
        // A stopped removal returns only once its helper threads are gone: nothing deletes after it.
        QCOMPARE(threadCount(), threadsBefore);
        QCOMPARE(treeOf(tree), left);
    }

    // Every entry the user data walk copies, the removal of its backup reaches too: names that are not valid
    // UTF-8 (a read-only file among them, in a folder so named) and a tree deeper than the path limit.
    void treeRemovalReachesEveryName()
    {
        Fixture fixture;
        const QString tree = fixture.backup;
        QVERIFY(RawTree::writeFile(tree, "UserData/\xff\xfe/caf\xe9.txt", "latin-1"));
        QVERIFY(RawTree::writeFile(tree, "UserData/\xff\xfe/locked\xe9", "read-only"));
        const QByteArray locked = QFile::encodeName(tree) + "/UserData/\xff\xfe/locked\xe9";
        QCOMPARE(::chmod(locked.constData(), 0444), 0);
        QVERIFY(RawTree::writeFile(tree, "Profiles/" + RawTree::deepPath(500, "level-345678") + "/file.txt", "deep"));
        QVERIFY(UpdateCore::removeTreeNoFollow(tree));
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(fixture.outsideIntact());
    }

    // The entry left for last (a backup's install marker) stays while anything else does, so a removal cut
    // short leaves the proof of what the tree was; names beside it that are not valid UTF-8 still go.
    void entryLeftForLastGoesOnlyAfterTheRest_data()
    {
        QTest::addColumn<QString>("held"); // an entry that cannot be deleted, or empty
        QTest::addColumn<int>("stopAfter"); // questions answered "go on" before a stop, or -1 for none
        QTest::newRow("everything goes") << QString() << -1;
        QTest::newRow("an entry stays") << QStringLiteral("held.txt") << -1;
        QTest::newRow("a stop") << QString() << 1;
    }
    void entryLeftForLastGoesOnlyAfterTheRest()
    {
        QFETCH(QString, held);
        QFETCH(int, stopAfter);
        Fixture fixture;
        const QString tree = fixture.backup;
        QVERIFY(RawTree::writeFile(tree, "caf\xe9.txt", "latin-1"));
        QVERIFY(RawTree::writeFile(tree, "\xff\xfe/inside.txt", "in a folder so named"));
        QVERIFY(RawTree::writeFile(tree, ".Zentrova/install.marker.json", "{}"));
        if (!held.isEmpty()) {
            QVERIFY(RawTree::writeFile(tree, held.toUtf8(), "held"));
            Platform::Faults::add("file.delete", 32, false, (tree + QLatin1Char('/') + held).toStdWString());
        }
        QList<QByteArray> kept; // with a held entry: it and the marker's folder, nothing else
        for (const QByteArray& line : RawTree::listing(tree))
            if (line.startsWith(".Zentrova") || (!held.isEmpty() && line.startsWith(held.toUtf8())))
                kept.append(line);
        int asked = 0;
        const std::function<bool()> stop = [&] { return stopAfter >= 0 && asked++ >= stopAfter; };

        UpdateCore::TreeRemovalFailure failure;
        const bool removed = UpdateCore::removeTreeNoFollow(tree, stop, &failure, ".Zentrova");
        if (held.isEmpty() && stopAfter < 0) {
            QVERIFY(removed);
            QVERIFY(!QFileInfo::exists(tree));
        } else {
            QVERIFY(!removed);
            QVERIFY(QFileInfo::exists(tree + QStringLiteral("/.Zentrova/install.marker.json")));
            QCOMPARE(failure.entry, held.isEmpty() ? QString() : tree + QLatin1Char('/') + held);
            if (!held.isEmpty())
                QCOMPARE(RawTree::listing(tree), kept);
        }
        QVERIFY(fixture.outsideIntact());
    }

    // A failure deep in one folder keeps that entry and the folders above it; everything else goes.
    void treeRemovalGoesOnAfterAFailure_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target"); // below the tree; kept with its ancestors and contents
        QTest::newRow("file that cannot be deleted") << "file.delete"
                                                     << "bulk/d07/f2.dat";
        QTest::newRow("folder that cannot be opened") << "file.openDelete"
                                                      << "bulk/d31";
        QTest::newRow("link that cannot be deleted") << "file.delete"
                                                     << "bulk/d12/up";
    }
    void treeRemovalGoesOnAfterAFailure()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        Fixture fixture;
        const QString tree = fixture.backup;
        addManyFolders(fixture, tree);
        // The target's own line (a folder's with its contents) and its ancestor folders' lines.
        QStringList kept = treeOf(tree);
        kept.removeIf([&](const QString& line) {
            const bool ancestor = line.endsWith(QLatin1Char('/')) && target.startsWith(line);
            const bool own = line.startsWith(target + QLatin1Char('/')) || line.startsWith(target + QLatin1Char('='))
                || line.startsWith(target + QStringLiteral("->"));
            return !ancestor && !own;
        });
        Platform::Faults::add(operation.toStdString(), 5, false, (tree + QLatin1Char('/') + target).toStdWString());

        QVERIFY(!UpdateCore::removeTreeNoFollow(tree));
        QCOMPARE(treeOf(tree), kept);
        QVERIFY(fixture.outsideIntact());
    }

    // A user who can write a folder inside the tree swaps it for a link to folders outside while the removal
    // is below it (at the removal's own question, so no race decides): every mode change goes through the
    // folders the removal opened, so no folder or file outside changes its mode, and nothing outside goes.
    void treeRemovalChangesModesOnlyInsideTheTree_data()
    {
        QTest::addColumn<bool>("refusedDelete"); // the file's first delete is refused, so its read-only is reset
        QTest::newRow("read-only folder made writable") << false;
        QTest::newRow("read-only reset after a refused delete") << true;
    }
    void treeRemovalChangesModesOnlyInsideTheTree()
    {
        QFETCH(bool, refusedDelete);
        Sandbox sandbox;
        const QString tree = sandbox.path(QStringLiteral("Apps/Zentrova") + kBackupSuffix);
        const QString swapped = tree + QStringLiteral("/shared/data");
        const QString outside = sandbox.path(QStringLiteral("Outside"));
        for (const QString& base : { swapped, outside }) {
            Sandbox::writeFile(base + QStringLiteral("/sub/file.txt"), "kept");
            QVERIFY(QFile::setPermissions(base + QStringLiteral("/sub/file.txt"), QFile::ReadOwner));
            QVERIFY(QFile::setPermissions(base + QStringLiteral("/sub"), QFile::ReadOwner | QFile::ExeOwner));
        }
        QVERIFY(QFile::setPermissions(swapped, QFile::ReadOwner | QFile::ExeOwner));
        const auto modes = [&] {
            QStringList lines;
            for (const QString& entry :
                { outside, outside + QStringLiteral("/sub"), outside + QStringLiteral("/sub/file.txt") }) {
                struct stat info { };
                const mode_t mode = ::lstat(QFile::encodeName(entry).constData(), &info) == 0 ? info.st_mode : 0;
                lines << QStringLiteral("%1 %2").arg(entry, QString::number(mode, 8));
            }
            return lines;
        };
        const QStringList before = modes();
        if (refusedDelete)
            Platform::Faults::add("file.delete", 5, true, (swapped + QStringLiteral("/sub/file.txt")).toStdWString());

        // The removal makes "data" writable when it opens it; its next question comes before it enters "sub".
        bool done = false;
        const auto swap = [&] {
            if (!done && QFileInfo(swapped).permissions().testFlag(QFile::WriteOwner)) {
                done = true;
                QDir().rename(swapped, swapped + QStringLiteral(".moved"));
                QFile::link(outside, swapped);
            }
            return false;
        };
        UpdateCore::removeTreeNoFollow(tree, swap);
        QVERIFY(done);
        QCOMPARE(modes(), before);
        QCOMPARE(Sandbox::readFile(outside + QStringLiteral("/sub/file.txt")), QByteArray("kept"));
    }

    // A mount point inside the tree is never entered: what is mounted there stays, and so does the tree.
    void treeRemovalNeverEntersAMountPoint()
    {
        if (::geteuid() != 0)
            QSKIP("mounting needs root");
        Fixture fixture;
        const QString point = fixture.backup + QStringLiteral("/lib/mnt");
        QVERIFY(QDir().mkpath(point));
        const QByteArray target = QFile::encodeName(point);
        if (::mount(QFile::encodeName(fixture.sandbox.path(QStringLiteral("Outside"))).constData(), target.constData(),
                nullptr, MS_BIND, nullptr)
            != 0)
            QSKIP("this host refuses bind mounts");
        const bool removed = UpdateCore::removeTreeNoFollow(fixture.backup);
        const bool intact = fixture.outsideIntact();
        ::umount2(target.constData(), MNT_DETACH);
        QVERIFY(!removed);
        QVERIFY(intact);
        QVERIFY(QFileInfo(point).isDir());
        QVERIFY(!QFileInfo::exists(fixture.backup + QStringLiteral("/Zentrova.exe")));
    }

    // Someone who can write inside the tree swaps one of its entries (the tree itself included) for a link to
    // the same shape outside it, at each of the removal's questions in turn, so every point of the walk is
    // tried without a race: whatever the removal then does, nothing outside the tree changes or goes.
    void treeRemovalNeverDeletesOutsideTheTree_data()
    {
        QTest::addColumn<QString>("swapped"); // relative to the tree; "" the tree itself
        QTest::newRow("the tree") << QString();
        QTest::newRow("top folder") << QStringLiteral("a");
        QTest::newRow("middle folder") << QStringLiteral("a/b");
        QTest::newRow("deepest folder") << QStringLiteral("a/b/c");
        QTest::newRow("file") << QStringLiteral("a/b/file.txt");
    }
    void treeRemovalNeverDeletesOutsideTheTree()
    {
        QFETCH(QString, swapped);
        Sandbox sandbox;
        bool reached = true;
        for (int question = 1; reached; ++question) {
            const QString tree = sandbox.path(QStringLiteral("tree%1").arg(question));
            const QString outside = sandbox.path(QStringLiteral("outside%1").arg(question));
            writeNestedTree(tree);
            writeNestedTree(outside);
            const QStringList outsideBefore = treeOf(outside);
            const QString entry = swapped.isEmpty() ? tree : tree + QLatin1Char('/') + swapped;
            const QString target = swapped.isEmpty() ? outside : outside + QLatin1Char('/') + swapped;
            int asked = 0;
            reached = false;
            const auto swap = [&] {
                if (++asked == question) {
                    reached = true;
                    QDir().rename(entry, entry + QStringLiteral(".moved"));
                    QFile::link(target, entry);
                }
                return false;
            };
            UpdateCore::removeTreeNoFollow(tree, swap);
            QVERIFY2(treeOf(outside) == outsideBefore, qPrintable(QStringLiteral("question %1").arg(question)));
        }
    }
};

QTEST_GUILESS_MAIN(TestTreeRemoval)
#include "tst_treeremoval.moc"

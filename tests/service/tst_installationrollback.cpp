#include "attributestoreentries.h"
#include "installationrollback.h"
#include "sandbox.h"
#include "treelisting.h"
#include "updatelogger.h"
#include "updatelogmessages.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>
#include <QThread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kBackupSuffix = QStringLiteral(".backup.20260105093000123");

QString linkText(const QString& path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return length < 0 ? QString() : QString::fromUtf8(buffer, length);
}

// Everything below a folder as text, links and attributes included, without following links.
QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> entries;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        uint32_t attributes = 0;
        Platform::getFileAttributes(path.toStdWString(), &attributes);
        QString description = QStringLiteral("attributes=%1 ")
                                  .arg(attributes
                                      & (Platform::FileAttribute::Hidden | Platform::FileAttribute::System
                                          | Platform::FileAttribute::ReadOnly));
        if (info.isSymLink())
            description += QStringLiteral("link->") + linkText(path);
        else if (info.isDir())
            description += QStringLiteral("folder");
        else
            description += QStringLiteral("file:") + QString::fromLatin1(Sandbox::readFile(path).toHex());
        entries.insert(QDir(root).relativeFilePath(path), description);
    }
    return entries;
}

// A previous installation in its backup folder and a partly updated one at the root.
struct Fixture {
    Sandbox sandbox;
    QString root;
    QString backup;
    QMap<QString, QString> previous;

    explicit Fixture(bool withRoot = true)
    {
        root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        backup = root + kBackupSuffix;
        Sandbox::writeFile(backup + QStringLiteral("/Zentrova.exe"), QByteArray("MZ previous\0build", 17));
        Sandbox::writeFile(backup + QStringLiteral("/lib/deep/data.bin"), QByteArray(70000, '\x5a'));
        Sandbox::writeFile(backup + QStringLiteral("/.settings"), "hidden by name");
        Sandbox::writeFile(backup + QStringLiteral("/boot.ini"), "system file");
        Platform::setFileAttributes((backup + QStringLiteral("/boot.ini")).toStdWString(),
            Platform::FileAttribute::Hidden | Platform::FileAttribute::System);
        Sandbox::writeFile(backup + QStringLiteral("/readonly.txt"), "keep me");
        QFile::setPermissions(backup + QStringLiteral("/readonly.txt"), QFile::ReadOwner | QFile::ReadGroup);
        QDir().mkpath(backup + QStringLiteral("/empty/inner"));
        QFile::link(QStringLiteral("Zentrova.exe"), backup + QStringLiteral("/current.exe"));
        QFile::link(QStringLiteral("lib/deep"), backup + QStringLiteral("/deeplink"));
        QFile::link(QStringLiteral("gone.txt"), backup + QStringLiteral("/dangling"));
        previous = snapshot(backup);

        if (withRoot) {
            Sandbox::writeFile(root + QStringLiteral("/Zentrova.exe"), "MZ new build");
            Sandbox::writeFile(root + QStringLiteral("/new/only-new.txt"), "new");
            Sandbox::writeFile(root + QStringLiteral("/readonly.txt"), "new read-only");
            QFile::setPermissions(root + QStringLiteral("/readonly.txt"), QFile::ReadOwner);
            // Removing the partial installation must not reach through its links.
            QFile::link(sandbox.path(QStringLiteral("Outside")), root + QStringLiteral("/outside"));
        }
        Sandbox::writeFile(sandbox.path(QStringLiteral("Outside/precious.txt")), "outside");
    }

    bool outsideIntact() const
    {
        return Sandbox::readFile(sandbox.path(QStringLiteral("Outside/precious.txt"))) == "outside";
    }
};

bool refuse(const QString&, const QString&)
{
    return false;
}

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

} // namespace

class TestInstallationRollback : public QObject {
    Q_OBJECT

private slots:
    void restoresByMove_data()
    {
        QTest::addColumn<bool>("withRoot");
        QTest::addColumn<bool>("moveFails");
        QTest::newRow("move") << true << false;
        QTest::newRow("move, root already gone") << false << false;
        QTest::newRow("rename after a failed move") << true << true;
    }
    void restoresByMove()
    {
        QFETCH(bool, withRoot);
        QFETCH(bool, moveFails);
        Fixture fixture(withRoot);
        QStringList renames;
        RollbackHooks hooks;
        if (moveFails) {
            hooks.move = refuse;
            hooks.rename = [&](const QString& source, const QString& target) {
                renames << source << target;
                return QDir().rename(source, target);
            };
        }

        QString error = QStringLiteral("stale");
        QVERIFY(rollbackUpdatedInstallation(fixture.root, fixture.backup, &error, hooks));
        QVERIFY(error.isEmpty());
        QCOMPARE(snapshot(fixture.root), fixture.previous);
        QVERIFY(!QFileInfo::exists(fixture.backup));
        QVERIFY(fixture.outsideIntact());
        if (moveFails)
            QCOMPARE(renames, QStringList({ fixture.backup, fixture.root }));
        QVERIFY(updateLogMessagesContaining(QStringLiteral("service rollback")).isEmpty());
    }

    // The real move, refused by the file system as a handle below the backup would on Windows.
    void restoresByCopyWhenBothMovesFail()
    {
        Fixture fixture;
        Platform::Faults::add("file.move", 32, true, fixture.backup.toStdWString());
        Platform::Faults::add("file.rename", 32, true, fixture.backup.toStdWString());

        QString error;
        QVERIFY2(rollbackUpdatedInstallation(fixture.root, fixture.backup, &error), qPrintable(error));
        QCOMPARE(snapshot(fixture.root), fixture.previous);
        QCOMPARE(snapshot(fixture.backup), fixture.previous);
        QVERIFY(QFileInfo(fixture.root + QStringLiteral("/current.exe")).isSymLink());
        QVERIFY(QFileInfo(fixture.root + QStringLiteral("/deeplink")).isSymLink());
        QVERIFY(fixture.outsideIntact());
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("service rollback")),
            QStringList({ QStringLiteral(
                              "service rollback warning: backup rename restore failed, attempting copy-based restore"),
                QStringLiteral("service rollback restored the previous installation by copying backup contents") }));
    }

    void missingBackupTouchesNothing_data()
    {
        QTest::addColumn<QString>("backup");
        QTest::newRow("empty path") << QString();
        QTest::newRow("blank path") << QStringLiteral("  ");
        QTest::newRow("no such folder") << QStringLiteral("missing");
    }
    void missingBackupTouchesNothing()
    {
        QFETCH(QString, backup);
        Fixture fixture;
        const QMap<QString, QString> partial = snapshot(fixture.root);
        if (backup == QLatin1String("missing"))
            backup = fixture.root + QStringLiteral(".backup.19990101000000000");
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(fixture.root, backup, &error));
        QCOMPARE(error, QStringLiteral("The previous installation backup is not available."));
        QCOMPARE(snapshot(fixture.root), partial);
    }

    void removalFailureLeavesBothTrees()
    {
        Fixture fixture;
        Platform::Faults::add(
            "file.delete", 32, false, (fixture.root + QStringLiteral("/new/only-new.txt")).toStdWString());
        int moves = 0;
        RollbackHooks hooks;
        hooks.move = [&](const QString&, const QString&) { return ++moves > 0; };
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(fixture.root, fixture.backup, &error, hooks));
        QCOMPARE(error, QStringLiteral("Failed to remove the partially updated installation."));
        QCOMPARE(moves, 0);
        QCOMPARE(snapshot(fixture.backup), fixture.previous);
        QVERIFY(QFile::exists(fixture.root + QStringLiteral("/new/only-new.txt")));
    }

    // Each stop of the copy walk, with what it names; the copy made so far stays.
    void copyFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("faultTarget"); // relative to the sandbox's "Apps"
        QTest::addColumn<QString>("expected"); // "%r" root, "%b" backup, in native separators
        QTest::newRow("root not recreated") << "file.createFolder"
                                            << "Zentrova"
                                            << "Failed to recreate the install directory while restoring the "
                                               "previous installation.";
        QTest::newRow("folder not created") << "file.createFolder"
                                            << "Zentrova/empty/inner"
                                            << "Failed to create directory: %r/empty/inner";
        QTest::newRow("nested folder not created") << "file.createFolder"
                                                   << "Zentrova/lib/deep"
                                                   << "Failed to create directory: %r/lib/deep";
        QTest::newRow("file not copied") << "file.copy"
                                         << "Zentrova/Zentrova.exe"
                                         << "Failed to copy file from %b/Zentrova.exe to %r/Zentrova.exe";
        QTest::newRow("link not copied") << "file.copy"
                                         << "Zentrova/current.exe"
                                         << "Failed to copy file from %b/current.exe to %r/current.exe";
    }
    void copyFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, faultTarget);
        QFETCH(QString, expected);
        Fixture fixture;
        Platform::Faults::add(operation.toStdString(), 5, false,
            fixture.sandbox.path(QStringLiteral("Apps/") + faultTarget).toStdWString());
        RollbackHooks hooks { refuse, refuse };
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(fixture.root, fixture.backup, &error, hooks));
        expected.replace(QStringLiteral("%r"), QDir::toNativeSeparators(fixture.root));
        expected.replace(QStringLiteral("%b"), QDir::toNativeSeparators(fixture.backup));
        QCOMPARE(error, QDir::toNativeSeparators(expected));
        QCOMPARE(snapshot(fixture.backup), fixture.previous);
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("service rollback")).size(), 1);
    }

    // A move that failed half-way left a file behind that cannot be deleted.
    void targetThatCannotBeReplaced()
    {
        Fixture fixture;
        const QString leftover = fixture.root + QStringLiteral("/Zentrova.exe");
        RollbackHooks hooks;
        hooks.move = [&](const QString&, const QString&) {
            Sandbox::writeFile(leftover, "half");
            Platform::Faults::add("file.delete", 32, false, leftover.toStdWString());
            return false;
        };
        hooks.rename = refuse;
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(fixture.root, fixture.backup, &error, hooks));
        QCOMPARE(error, QStringLiteral("Failed to replace file: ") + QDir::toNativeSeparators(leftover));
    }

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
        Platform::setFileAttributes((tree + QStringLiteral("/dangling")).toStdWString(), Platform::FileAttribute::Hidden);
        QVERIFY(QFile::setPermissions(tree + QStringLiteral("/lib/deep"), QFile::ReadOwner | QFile::ExeOwner));
        if (manyFolders)
            addManyFolders(fixture, tree);
        const qsizetype entries = treeOf(tree).size();
        QVERIFY(attributeStoreEntries(attributeStore(fixture)) > 0);

        int asked = 0;
        const auto stop = [&] { return stopAfter >= 0 && ++asked > stopAfter; };
        QCOMPARE(removeTreeNoFollow(tree, stop), stopAfter < 0);
        QCOMPARE(QFileInfo::exists(tree), stopAfter >= 0);
        QVERIFY(fixture.outsideIntact());
        QVERIFY(QFileInfo::exists(fixture.sandbox.path(QStringLiteral("Outside"))));
        if (stopAfter < 0) {
            QCOMPARE(attributeStoreEntries(attributeStore(fixture)), 0);
            return;
        }
        const QStringList left = treeOf(tree);
        QVERIFY(entries - left.size() <= stopAfter);
        QThread::msleep(200);
        QCOMPARE(treeOf(tree), left);
    }

    // A failure deep in one folder keeps that entry and the folders above it; everything else goes.
    void treeRemovalGoesOnAfterAFailure_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target"); // below the tree; kept with its ancestors and contents
        QTest::newRow("file that cannot be deleted") << "file.delete" << "bulk/d07/f2.dat";
        QTest::newRow("folder that cannot be opened") << "file.openDelete" << "bulk/d31";
        QTest::newRow("link that cannot be deleted") << "file.delete" << "bulk/d12/up";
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

        QVERIFY(!removeTreeNoFollow(tree));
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
        removeTreeNoFollow(tree, swap);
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
        const bool removed = removeTreeNoFollow(fixture.backup);
        const bool intact = fixture.outsideIntact();
        ::umount2(target.constData(), MNT_DETACH);
        QVERIFY(!removed);
        QVERIFY(intact);
        QVERIFY(QFileInfo(point).isDir());
        QVERIFY(!QFileInfo::exists(fixture.backup + QStringLiteral("/Zentrova.exe")));
    }

    // Reading a FIFO would block the service for ever; it is refused as a failed copy.
    void specialFileFailsTheCopyWithoutBlocking()
    {
        Fixture fixture;
        const QString fifo = fixture.backup + QStringLiteral("/pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        RollbackHooks hooks { refuse, refuse };
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(fixture.root, fixture.backup, &error, hooks));
        QCOMPARE(error,
            QStringLiteral("Failed to copy file from %1 to %2")
                .arg(QDir::toNativeSeparators(fifo), QDir::toNativeSeparators(fixture.root + QStringLiteral("/pipe"))));
    }
};

QTEST_GUILESS_MAIN(TestInstallationRollback)
#include "tst_installationrollback.moc"

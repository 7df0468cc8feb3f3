#include "installationrollback.h"
#include "previousinstallation.h"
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
    UpdateCore::CheckedInstallRoot checkedRoot; // as the update checked it before replacing it
    QMap<QString, QString> previous;

    explicit Fixture(bool withRoot = true)
    {
        root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        backup = root + kBackupSuffix;
        writePreviousInstallation(backup);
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
        UpdateCore::CheckedInstallRoot::check(root, &checkedRoot);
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
        QVERIFY(rollbackUpdatedInstallation(fixture.checkedRoot, fixture.backup, &error, hooks));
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
        QVERIFY2(rollbackUpdatedInstallation(fixture.checkedRoot, fixture.backup, &error), qPrintable(error));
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
        QVERIFY(!rollbackUpdatedInstallation(fixture.checkedRoot, backup, &error));
        QCOMPARE(error, QStringLiteral("The previous installation backup is not available."));
        QCOMPARE(snapshot(fixture.root), partial);
    }

    // Only a root the update checked is rolled back: text alone names nothing to act on.
    void uncheckedRootTouchesNothing()
    {
        Fixture fixture;
        const QMap<QString, QString> partial = snapshot(fixture.root);
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(UpdateCore::CheckedInstallRoot(), fixture.backup, &error));
        QCOMPARE(error, QStringLiteral("The install path is not safe for automatic replacement."));
        QCOMPARE(snapshot(fixture.root), partial);
        QCOMPARE(snapshot(fixture.backup), fixture.previous);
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
        QVERIFY(!rollbackUpdatedInstallation(fixture.checkedRoot, fixture.backup, &error, hooks));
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
        QVERIFY(!rollbackUpdatedInstallation(fixture.checkedRoot, fixture.backup, &error, hooks));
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
        QVERIFY(!rollbackUpdatedInstallation(fixture.checkedRoot, fixture.backup, &error, hooks));
        QCOMPARE(error, QStringLiteral("Failed to replace file: ") + QDir::toNativeSeparators(leftover));
    }

    // Reading a FIFO would block the service for ever; it is refused as a failed copy.
    void specialFileFailsTheCopyWithoutBlocking()
    {
        Fixture fixture;
        const QString fifo = fixture.backup + QStringLiteral("/pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        RollbackHooks hooks { refuse, refuse };
        QString error;
        QVERIFY(!rollbackUpdatedInstallation(fixture.checkedRoot, fixture.backup, &error, hooks));
        QCOMPARE(error,
            QStringLiteral("Failed to copy file from %1 to %2")
                .arg(QDir::toNativeSeparators(fifo), QDir::toNativeSeparators(fixture.root + QStringLiteral("/pipe"))));
    }
};

QTEST_GUILESS_MAIN(TestInstallationRollback)
#include "tst_installationrollback.moc"

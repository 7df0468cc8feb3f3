#include "e2esystem.h"

#include "installoperationlock.h"
#include "installregistry.h"
#include "programsandfeatures.h"
#include "unflushedfiles.h"
#include "updatejournal.h"

#include <platform/faults.h>
#include <platform/registry.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using UpdateCore::InstallScope;

namespace {

// The files below a folder with their bytes, by relative path.
QMap<QString, QByteArray> filesBelow(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        files.insert(QDir(folder).relativeFilePath(path), Sandbox::readFile(path));
    }
    return files;
}

QString programsAndFeaturesVersion()
{
    Platform::RegistryKey key;
    std::wstring version;
    if (Platform::RegistryKey::open(Platform::RegistryHive::CurrentUser,
            UpdateCore::InstallRegistry::uninstallRegistrySubKey().toStdWString(), &key)
            != 0
        || key.readString(L"DisplayVersion", &version) != 0)
        return QString();
    return QString::fromStdWString(version);
}

} // namespace

// Kestrad is killed at each named point of an update (as a crash or a power loss would end it),
// then runs once more: the installation ends whole at 1.1.0 with the user's data, and nothing of
// the interrupted run is left. The package's folders sort after the main executable, so a kill
// in the copy leaves a root that holds the new executable beside a half-copied tree.
class TestE2eInterruptedUpdate : public QObject {
    Q_OBJECT

private slots:
    void killedRunIsRecoveredByTheNext_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<int>("count"); // for a counted point, else 1
        QTest::addColumn<QString>("recoveryPoint"); // a second kill during the recovery, or empty

        QTest::newRow("journal written") << "journal-written" << 1 << QString();
        QTest::newRow("backup renamed") << "backup-renamed" << 1 << QString();
        QTest::newRow("100 files copied") << "files-copied" << 100 << QString();
        QTest::newRow("user data restored") << "user-data-restored" << 1 << QString();
        QTest::newRow("record written") << "record-written" << 1 << QString();
        QTest::newRow("journal complete") << "journal-complete" << 1 << QString();
        QTest::newRow("backup half removed") << "backup-removal" << 3 << QString();
        QTest::newRow("recovery: root moved aside") << "files-copied" << 100 << "recovery-root-moved";
        QTest::newRow("recovery: backup restored") << "record-written" << 1 << "recovery-backup-restored";
        QTest::newRow("recovery: record written") << "files-copied" << 100 << "recovery-record-written";
    }

    void killedRunIsRecoveredByTheNext()
    {
        QFETCH(QString, point);
        QFETCH(int, count);
        QFETCH(QString, recoveryPoint);
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        for (int folder = 0; folder < 10; ++folder) {
            for (int file = 0; file < 30; ++file)
                system.extraPackageFiles.append({ QStringLiteral("zdata/part%1/file%2.txt").arg(folder).arg(file),
                    QStringLiteral("Zentrova 1.1.0 data %1.%2\n").arg(folder).arg(file).toUtf8() });
        }
        QVERIFY(system.publishUpdate());
        QVERIFY(system.startNotifier());

        Platform::Faults::add("process.crash", uint32_t(count), true, point.toStdWString());
        QCOMPARE(system.runKestradOnce(), -1); // killed
        QVERIFY2(system.updaterLog().filter(QStringLiteral("update successful")).isEmpty() || point == "backup-removal",
            qPrintable(system.updaterLog().join(u'\n')));
        // Once the journal says "complete" the backup may go: every file of the new root, the
        // user's data with them, has its blocks on the disk, so a power loss now loses nothing.
        if (point == "journal-complete" || point == "backup-removal") {
            bool extentsKnown = false;
            const QStringList unflushed = unflushedFilesBelow(system.root, &extentsKnown);
            if (extentsKnown)
                QCOMPARE(unflushed, QStringList());
        }
        if (!recoveryPoint.isEmpty()) {
            Platform::Faults::clear();
            Platform::Faults::add("process.crash", 1, true, recoveryPoint.toStdWString());
            QCOMPARE(system.runKestradOnce(), -1);
        }
        Platform::Faults::clear();
        QCOMPARE(system.runKestradOnce(), 0);

        const QStringList log = system.updaterLog();
        QVERIFY2(log.filter(QStringLiteral("recovery failed")).isEmpty(), qPrintable(log.join(u'\n')));
        // The whole 1.1.0 tree and the user's data, nothing else but what finalization adds.
        QMap<QString, QByteArray> expected;
        expected.insert(QStringLiteral("Zentrova.exe"), system.newMainExe);
        expected.insert(QStringLiteral("readme.txt"),
            Sandbox::readFile(QFileInfo(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_NEW)).path() + "/readme.txt"));
        for (const auto& [path, bytes] : system.extraPackageFiles)
            expected.insert(path, bytes);
        expected.insert(QStringLiteral("UserData/notes.txt"), E2eSystem::userData());
        QMap<QString, QByteArray> actual = filesBelow(system.root);
        QCOMPARE(actual.take(QStringLiteral("uninstall.exe")).isEmpty(), false);
        const QJsonObject marker
            = QJsonDocument::fromJson(actual.take(QStringLiteral(".Zentrova/install.marker.json"))).object();
        actual.remove(QStringLiteral("Logs/session.log")); // generated: whether it is kept is the policy's
        QCOMPARE(actual.keys(), expected.keys());
        QCOMPARE(actual, expected);

        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(marker.value(QStringLiteral("installed_version")).toString(), E2eSystem::kNewVersion);
        QCOMPARE(programsAndFeaturesVersion(), E2eSystem::kNewVersion);

        const QString parent = QFileInfo(system.root).path();
        QCOMPARE(
            QDir(parent).entryList({ QStringLiteral("Zentrova.*") }, QDir::AllEntries | QDir::Hidden), QStringList());
        QCOMPARE(QDir(system.runtimeRoot + QStringLiteral("/Staging"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(system.scope)));
        UpdateCore::InstallOperationLock lock;
        QVERIFY(lock.acquire(system.root, system.scope, QStringLiteral("test")));
    }

    // A journal that names what this installation's update did not make is refused and set aside:
    // the folders it names stay byte for byte, and the run goes on to update the installation.
    void hostileJournalIsRefused_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("stage");
        for (const char* stage : { "replacing", "restored", "complete", "removing" })
            QTest::newRow(qPrintable(QStringLiteral("another folder with its sibling, %1").arg(QLatin1String(stage))))
                << "another folder" << stage;
        QTest::newRow("user folder named as the backup, no identities") << "user backup"
                                                                        << "replacing";
        QTest::newRow("user folder named as the backup, complete") << "user backup"
                                                                   << "complete";
        QTest::newRow("user folder named as the partial tree") << "user partial"
                                                               << "restored";
        QTest::newRow("link as the backup") << "link backup"
                                            << "replacing";
        QTest::newRow("identities do not match") << "other identities"
                                                 << "replacing";
        QTest::newRow("backup in another folder") << "backup elsewhere"
                                                  << "replacing";
        QTest::newRow("root and backup in another folder") << "root elsewhere"
                                                           << "complete";
    }
    void hostileJournalIsRefused()
    {
        QFETCH(QString, shape);
        QFETCH(QString, stage);
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());

        const QString stamp = QStringLiteral("20260101000000000");
        const QString documents = system.sandbox.path(QStringLiteral("Documents"));
        const QString projects = system.sandbox.path(QStringLiteral("Projects"));
        QStringList canaries { documents };
        const auto canary = [&](const QString& folder, bool installationCopy = false) {
            if (installationCopy) {
                for (const auto& [path, bytes] : filesBelow(system.root).asKeyValueRange())
                    QVERIFY(Sandbox::writeFile(folder + u'/' + path, bytes));
            } else {
                QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/report.txt"), "quarterly report\n"));
                QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/sub/data.bin"), QByteArray(3000, 'Z')));
            }
            if (folder != documents)
                canaries.append(folder);
        };
        canary(documents);

        UpdateCore::UpdateJournal journal;
        journal.stage = stage;
        journal.previous = UpdateCore::InstallRegistry::readInstallationStateExact(system.scope);
        journal.root = system.root;
        journal.backup = system.root + QStringLiteral(".backup.") + stamp;
        const auto id = [](const QString& path) { return UpdateCore::folderIdentity(path); };
        if (shape == "another folder" || shape == "root elsewhere") {
            // Every identity is the true one of the folders named: only the root gives it away.
            journal.root = shape == "another folder" ? documents : projects + QStringLiteral("/Zentrova");
            if (shape == "root elsewhere")
                canary(journal.root, true);
            journal.backup = journal.root + QStringLiteral(".backup.") + stamp;
            if (stage == "restored") {
                journal.partial = journal.root + QStringLiteral(".partial.") + stamp;
                canary(journal.partial);
                journal.partialIdentity = id(journal.partial);
                journal.backupIdentity = id(journal.root);
            } else {
                canary(journal.backup, shape == "root elsewhere");
                journal.backupIdentity = id(journal.backup);
            }
            journal.rootIdentity = id(journal.root);
            journal.previous.installPath = journal.root;
            journal.previous.mainExePath = journal.root + QStringLiteral("/Zentrova.exe");
        } else if (shape == "user backup") {
            canary(journal.backup);
            if (stage == "complete") {
                journal.rootIdentity = id(system.root);
                journal.backupIdentity = id(documents);
            }
        } else if (shape == "user partial") {
            journal.partial = system.root + QStringLiteral(".partial.") + stamp;
            canary(journal.partial);
            journal.rootIdentity = id(system.root);
            journal.backupIdentity = id(system.root);
            journal.partialIdentity = id(documents);
        } else if (shape == "link backup") {
            QVERIFY(QFile::link(documents, journal.backup));
            journal.backupIdentity = id(documents);
        } else if (shape == "other identities") {
            canary(journal.backup, true);
            journal.backupIdentity = id(journal.backup);
            ++journal.backupIdentity.inode;
        } else if (shape == "backup elsewhere") {
            journal.backup = projects + QStringLiteral("/Zentrova.backup.") + stamp;
            canary(journal.backup, true);
            journal.backupIdentity = id(journal.backup);
        }
        QVERIFY(UpdateCore::writeUpdateJournal(journal));
        QMap<QString, QMap<QString, QByteArray>> before;
        for (const QString& folder : canaries)
            before.insert(folder, filesBelow(folder));

        QCOMPARE(system.runKestradOnce(), 0);

        const QStringList log = system.updaterLog();
        QVERIFY2(
            log.filter(QStringLiteral("interrupted update journal refused | scope=current-user | reason=")).size() == 1,
            qPrintable(log.join(u'\n')));
        QVERIFY(log.filter(QStringLiteral("interrupted update restored")).isEmpty());
        QVERIFY(log.filter(QStringLiteral("interrupted update completed")).isEmpty());
        for (const QString& folder : canaries)
            QCOMPARE(filesBelow(folder), before.value(folder));
        if (shape == "link backup")
            QCOMPARE(QFileInfo(journal.backup).symLinkTarget(), documents);
        // The installation was never touched by the journal, and the run updated it.
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), system.newMainExe);
        QCOMPARE(Sandbox::readFile(system.userDataFile()), E2eSystem::userData());
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(system.scope)));
    }

    // A backup of the recorded version that no journal names is never put back, even next to a
    // root whose main executable has gone.
    void unnamedBackupIsNeverRestored()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        const QString backup = system.root + QStringLiteral(".backup.20991231235959999");
        QVERIFY(QDir().mkpath(backup));
        for (const auto& [path, bytes] : filesBelow(system.root).asKeyValueRange())
            QVERIFY(Sandbox::writeFile(backup + u'/' + path, bytes));
        QVERIFY(QFile::remove(system.mainExe));
        const QMap<QString, QByteArray> rootBefore = filesBelow(system.root);
        const QMap<QString, QByteArray> backupBefore = filesBelow(backup);

        // The installation without its main executable is not updated: the run ends as failed.
        QCOMPARE(system.runKestradOnce(), 1);

        QCOMPARE(filesBelow(system.root), rootBefore);
        QCOMPARE(filesBelow(backup), backupBefore);
        QVERIFY(system.updaterLog().filter(QStringLiteral("interrupted update")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestE2eInterruptedUpdate)
#include "tst_e2einterruptedupdate.moc"

#include "e2esystem.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTest>

// A crash or power loss during the file replacement leaves the installation root renamed to its
// backup, or a partly copied root beside the backup. These states are built on disk as the
// installer leaves them; the next check must put 1.0.0 back from the backup and then update.
class TestE2eInterruptedUpdate : public QObject {
    Q_OBJECT

private slots:
    void nextRunRestoresThenUpdates_data()
    {
        QTest::addColumn<bool>("partialRoot");
        QTest::newRow("root renamed to its backup") << false;
        QTest::newRow("partial root beside its backup") << true;
    }

    void nextRunRestoresThenUpdates()
    {
        QFETCH(bool, partialRoot);
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        QVERIFY(system.startNotifier());

        const QString backup = system.root + QStringLiteral(".backup.")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
        QVERIFY(QDir().rename(system.root, backup));
        if (partialRoot) {
            // The copy got as far as one file of the new package.
            QVERIFY(Sandbox::writeFile(system.root + QStringLiteral("/readme.txt"), "Zentrova 1.1.0: partly"));
        }

        QCOMPARE(system.runKestradOnce(), 0);

        const QStringList log = system.updaterLog();
        QVERIFY2(log.contains(QStringLiteral("interrupted update restored from backup | backup=%1")
                                  .arg(QDir::toNativeSeparators(backup))),
            qPrintable(log.join(u'\n')));
        QVERIFY(log.contains(QStringLiteral("update successful")));
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), system.newMainExe);
        QVERIFY(system.readme().contains("Zentrova 1.1.0: the sample product"));
        QCOMPARE(Sandbox::readFile(system.userDataFile()), E2eSystem::userData());
        QVERIFY(system.backupFolders().isEmpty());
        QVERIFY(system.waitForTrackedEvents(2));
        QCOMPARE(system.trackedEvents(),
            QStringList({ QStringLiteral("force-update-start"), QStringLiteral("force-update-success") }));
    }
};

QTEST_GUILESS_MAIN(TestE2eInterruptedUpdate)
#include "tst_e2einterruptedupdate.moc"

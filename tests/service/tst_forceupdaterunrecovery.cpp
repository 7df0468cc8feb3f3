#include "forceupdaterunfixture.h"

#include <algorithm>

// Failures after the package was installed, and the previous installation put back.
class TestForceUpdateRunRecovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The uninstaller the service program carries.
        QVERIFY(Platform::registerResource(
            2203, reinterpret_cast<const uint8_t*>(helperBytes().constData()), size_t(helperBytes().size())));
    }
    void init() { g_serviceStopRequested = false; }
    void cleanup() { g_serviceStopRequested = false; }

    // A finalization step fails after the new files are in place: the files come back from the
    // backup, and the registration is put back, or cleared when even the files cannot come back.
    void finalizationFailures_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("rollback"); // "ok", "copy fails", "removal fails"
        QTest::addColumn<QString>("recordVersion"); // empty: no record left
        QTest::addColumn<QString>("entryVersion"); // empty: no entry left
        QTest::addColumn<QString>("warning"); // a line the rollback logs, or empty

        const QString recordRestoreFailed = QStringLiteral(
            "update warning: failed to restore previous registry state - Failed to write registry value: MainExePath");
        // The record write stopped after "InstalledVersion": the previous record goes back.
        QTest::newRow("record denied once") << "record once"
                                            << "ok"
                                            << "1.0.0"
                                            << "1.0.0" << QString();
        QTest::newRow("record denied always") << "record always"
                                              << "ok" << QString() << "1.0.0" << recordRestoreFailed;
        QTest::newRow("entry denied once") << "entry"
                                           << "ok"
                                           << "1.0.0"
                                           << "1.0.0" << QString();
        QTest::newRow("uninstaller refused") << "uninstaller"
                                             << "ok"
                                             << "1.0.0"
                                             << "1.0.0" << QString();
        QTest::newRow("entry, backup cannot be copied back") << "entry"
                                                             << "copy fails" << QString() << QString() << QString();
        QTest::newRow("entry, partial root cannot be removed")
            << "entry"
            << "removal fails" << QString() << QString() << QString();
        QTest::newRow("uninstaller, partial root cannot be removed")
            << "uninstaller"
            << "removal fails" << QString() << QString() << QString();
    }
    void finalizationFailures()
    {
        QFETCH(QString, step);
        QFETCH(QString, rollback);
        QFETCH(QString, recordVersion);
        QFETCH(QString, entryVersion);
        QFETCH(QString, warning);
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        const QString root = machine.root;

        QString finalizationError;
        if (step.startsWith("record")) {
            Platform::Faults::add("registry.setValue", 5, step == "record once", recordValueTarget("MainExePath"));
            finalizationError = "Failed to refresh the installation registry state after update.";
        } else if (step == "entry") {
            Platform::Faults::add("registry.setValue", 5, true,
                (QStringLiteral("HKLM\\") + kUninstallKey + QStringLiteral("\\DisplayVersion")).toStdWString());
            finalizationError = "Failed to refresh the Programs & Features metadata after update.";
        } else {
            Platform::Faults::add("file.openRead", 5, false, (root + "/.uninstall-staged-*").toStdWString());
            finalizationError = "Failed to provision the trusted uninstaller after update.";
        }
        QString rollbackError;
        if (rollback == "copy fails") {
            machine.worker.rollbackHooks.move = [&](const QString&, const QString& target) {
                Platform::Faults::add("file.createFolder", 5, false, target.toStdWString());
                return false;
            };
            machine.worker.rollbackHooks.rename = [](const QString&, const QString&) { return false; };
            rollbackError = "Failed to recreate the install directory while restoring the previous installation.";
        } else if (rollback == "removal fails") {
            Platform::Faults::add("file.delete", 32, false, (root + "/new.dll").toStdWString());
            rollbackError = "Failed to remove the partially updated installation.";
        }

        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const QStringList finalization = log.filter("update failed during finalization: ");
        QCOMPARE(finalization.size(), 1);
        // The error's further lines follow in the same log line, escaped.
        const QString expected = "update failed during finalization: " + finalizationError;
        QVERIFY2(
            finalization[0] == expected || finalization[0].startsWith(expected + "\\n"), qPrintable(finalization[0]));
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.join('\n')));
        else
            QCOMPARE(log.filter("update warning: "), QStringList());

        const InstallationState after = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        QCOMPARE(after.found, !recordVersion.isEmpty());
        QCOMPARE(uninstallValue(L"DisplayVersion"), entryVersion);
        QCOMPARE(uninstallEntryExists(), !entryVersion.isEmpty());
        QString message;
        if (rollback == "ok") {
            QCOMPARE(log.last(), QStringLiteral("update rollback completed"));
            QCOMPARE(treeOf(root), machine.oldTree);
            QCOMPARE(machine.backups(), QStringList());
            if (after.found) {
                QCOMPARE(after.installedVersion, recordVersion);
                QCOMPARE(after.mainExePath, machine.record.mainExePath);
                QCOMPARE(after.lastSuccessfulUpdate, machine.record.lastSuccessfulUpdate);
                QVERIFY(after.lastUpdateCheck >= before);
            }
            QCOMPARE(uninstallValue(L"DisplayIcon"), QDir::toNativeSeparators(machine.record.mainExePath));
            QVERIFY(uninstallValue(L"UninstallString").contains(QDir::toNativeSeparators(root + "/uninstall.exe")));
            message = "The update could not be finalized safely, so the previous version was restored.";
        } else {
            QCOMPARE(log.filter("update rollback"), QStringList({ "update rollback failed: " + rollbackError }));
            QCOMPARE(machine.backups().size(), 1); // the previous files stay in the backup
            QCOMPARE(treeOf(QFileInfo(root).absolutePath() + "/" + machine.backups().value(0)), machine.oldTree);
            // The marker written in this run goes with the registration.
            if (rollback == "removal fails" && step == "entry") {
                QVERIFY(QFile::exists(root + "/new.dll"));
                QVERIFY(!QFile::exists(root + "/.Zentrova/install.marker.json"));
            }
            message = "The update could not be finalized safely, and rollback also failed.\n" + rollbackError;
        }
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("error|Zentrova update failed|%1|popup").arg(message) }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|finalization_failed") }));
    }

    // The installer's own restore failed and left its backup: the run puts the previous files back.
    void failedInstallerRestoreIsCompleted()
    {
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        Platform::Faults::add("file.copy", 32, true, (machine.root + "/new.dll").toStdWString());
        Platform::Faults::add("file.delete", 32, true, machine.root.toStdWString());
        machine.worker.runForceUpdateCheck();

        const QString restoreFailed
            = QStringLiteral("Rollback failed: Failed to remove the partially replaced installation before rollback.");
        const QStringList log = runLog();
        // The error's line break stays inside its log line, escaped.
        QVERIFY2(std::any_of(log.cbegin(), log.cend(),
                     [&](const QString& line) { return line.endsWith(QStringLiteral("\\n") + restoreFailed); }),
            qPrintable(log.join('\n')));
        QCOMPARE(log.last(), QStringLiteral("update rollback completed"));
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        const QStringList messages = machine.notifierMessages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0], kInfoMessage);
        QVERIFY2(messages[1].startsWith("error|Zentrova update failed|Failed to copy file from ")
                && messages[1].endsWith("\n" + restoreFailed + "|popup"),
            qPrintable(messages[1]));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|install_failed") }));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("1.0.0"));
    }

    // What a crash during an install leaves on disk; the recorded version comes back from the
    // newest backup that holds it before the record is judged.
    void interruptedUpdate_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("restoredFrom"); // the backup stamp restored, or empty
        QTest::newRow("root renamed to its backup") << "renamed"
                                                    << "20260101000000000";
        QTest::newRow("partly copied root") << "partial"
                                            << "20260101000000000";
        QTest::newRow("newest of two backups") << "two backups"
                                               << "20260102000000000";
        QTest::newRow("root missing, only an older version's backup") << "older only" << QString();
        QTest::newRow("intact root beside a leftover backup") << "intact" << QString();
    }
    void interruptedUpdate()
    {
        QFETCH(QString, layout);
        QFETCH(QString, restoredFrom);
        Machine machine;
        machine.manifest.remove("force_update_version");
        machine.serve();
        const QString parent = QFileInfo(machine.root).absolutePath();
        const auto backupPath = [&](const QString& stamp) { return parent + "/Zentrova.backup." + stamp; };
        const QString olderVersion = QStringLiteral(ZENTROVA_PE_FIXTURES "/generated.exe");
        QCOMPARE(UpdateCore::componentFileVersion(olderVersion), QStringLiteral("7.0.65535.12"));
        QVERIFY(UpdateCore::validateInstalledExecutableFile(olderVersion));
        const auto writeOlderBackup = [&](const QString& stamp) {
            Machine::writeOldTree(backupPath(stamp));
            QFile::remove(backupPath(stamp) + "/Zentrova.exe");
            QVERIFY(QFile::copy(olderVersion, backupPath(stamp) + "/Zentrova.exe"));
        };

        QStringList expectedTree = machine.oldTree;
        if (layout == "renamed" || layout == "partial" || layout == "two backups") {
            QVERIFY(QDir().rename(machine.root, backupPath("20260101000000000")));
            if (layout == "partial")
                Sandbox::writeFile(machine.root + "/new.dll", "new dll");
            if (layout == "two backups") {
                Machine::writeOldTree(backupPath("20260102000000000"));
                Sandbox::writeFile(backupPath("20260102000000000") + "/newest.txt", "newest");
                expectedTree = treeOf(backupPath("20260102000000000"));
            }
        } else if (layout == "older only") {
            QVERIFY(QDir(machine.root).removeRecursively());
            writeOlderBackup("20251201000000000");
        } else {
            writeOlderBackup("20251201000000000");
        }
        const QStringList backupsBefore = machine.backups();

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        if (!restoredFrom.isEmpty()) {
            QCOMPARE(log.filter("interrupted update"),
                QStringList({ "interrupted update restored from backup | backup="
                    + QDir::toNativeSeparators(backupPath(restoredFrom)) }));
            QCOMPARE(treeOf(machine.root), expectedTree);
            QStringList left = backupsBefore;
            left.removeAll("Zentrova.backup." + restoredFrom);
            QCOMPARE(machine.backups(), left);
            QCOMPARE(log.last(), QStringLiteral("update not required"));
        } else {
            QCOMPARE(log.filter("interrupted update"), QStringList());
            QCOMPARE(machine.backups(), backupsBefore);
            if (layout == "older only") {
                QVERIFY(!QFile::exists(machine.root));
                QVERIFY(log.last().startsWith("stale installation state cleared"));
                QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
            } else {
                QCOMPARE(treeOf(machine.root), machine.oldTree);
                QCOMPARE(log.last(), QStringLiteral("update not required"));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestForceUpdateRunRecovery)
#include "tst_forceupdaterunrecovery.moc"

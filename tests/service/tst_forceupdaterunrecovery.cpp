/*
 * Breaks forced updates at chosen points after the package was accepted and checks that the old or
 * the new installation ends up complete, never a mixture that the log calls successful. A test
 * injects faults or hooks, or lays out folders and a journal as an interrupted run would leave
 * them, and then calls runForceUpdateCheck(), often a second time once the obstacle is gone. The
 * journal carries the state from one run to the next: its stage says how far an update came, and
 * its folder identities and installation id decide whether a folder may be moved or deleted.
 * Faults stay active until they are used up or cleared, so each second run is preceded by
 * Faults::clear() where a lasting fault was set.
 */
#include "forceupdaterunfixture.h"
#include "unflushedfiles.h"
#include "updatejournal.h"
#include "updatelogger.h"

#include <platform/fileops.h>

#include <QRegularExpression>

#include <algorithm>

#include <sys/stat.h>

namespace {

// A journal of the machine's installation as an update begins it: the stage, the root, the backup
// and the record before the update; identities and the rest as each test needs them.
UpdateCore::UpdateJournal journalOf(const Machine& machine, const QString& stage, const QString& backup)
{
    // The identities, the installation id and the partial tree stay unset. A caller that expects
    // the journal to be acted on has to add at least the backup's identity, and has to do so
    // before writing it.
    UpdateCore::UpdateJournal journal;
    journal.stage = stage;
    journal.root = machine.root;
    journal.backup = backup;
    journal.previous = machine.record;
    return journal;
}

// The installation's marker in another folder, as the backup of the root carries it.
bool copyMarkerOf(const Machine& machine, const QString& folder)
{
    // The marker holds the install_id by which a folder is recognised as belonging to this
    // installation. writeOldTree() alone gives a folder without it, so tests add it when the
    // folder is to pass for a real backup.
    const QString marker = QStringLiteral("/.Zentrova/install.marker.json");
    return Sandbox::writeFile(folder + marker, Sandbox::readFile(machine.root + marker));
}

} // namespace

// Failures after the package was installed, and the previous installation put back.
class TestForceUpdateRunRecovery : public QObject {
    Q_OBJECT

private slots:
    // Registered once for the process before the first test, since finalizing an update provisions
    // the uninstaller and each test here relies on that step finding it.
    void initTestCase()
    {
        // The uninstaller the service program carries.
        QVERIFY(Platform::registerResource(
            2203, reinterpret_cast<const uint8_t*>(helperBytes().constData()), size_t(helperBytes().size())));
    }
    // Clears the global stop flag on both sides of each test, so that a run here cannot end early
    // because of a value left from elsewhere.
    void init() { g_serviceStopRequested = false; }
    void cleanup() { g_serviceStopRequested = false; }

    // A finalization step fails after the new files are in place: the files come back from the
    // backup, and the registration is put back, or cleared when even the files cannot come back.
    void finalizationFailures_data()
    {
        // A row combines the step that fails with the way the rollback goes. The two version
        // columns say what the registry must hold afterwards, where an empty text means that the
        // record or the entry is gone altogether.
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
        // The record cannot be written back either: it is not cleared, the journal keeps the repair.
        QTest::newRow("record denied always") << "record always"
                                              << "ok"
                                              << "1.0.0"
                                              << "1.0.0" << recordRestoreFailed;
        // The entry cannot be written at all: the record goes back, the entry's restore only warns.
        QTest::newRow("entry denied always")
            << "entry always"
            << "ok"
            << "1.0.0"
            << "1.0.0"
            << "update warning: failed to restore Programs & Features metadata - Failed to refresh the Programs & "
               "Features metadata.";
        QTest::newRow("entry denied once") << "entry"
                                           << "ok"
                                           << "1.0.0"
                                           << "1.0.0" << QString();
        QTest::newRow("marker denied") << "marker"
                                       << "ok"
                                       << "1.0.0"
                                       << "1.0.0" << QString();
        QTest::newRow("volume not flushed") << "flush"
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
    // Each row lets the new files get into place, breaks one later step and then checks files,
    // record, uninstall entry, messages and events against what the rollback was able to do.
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
            // The third argument makes the fault a single shot. With "record once" it is used up
            // by the finalization, so the rollback can write the record back; with "record always"
            // the rollback's own write fails too and leaves the warning.
            Platform::Faults::add("registry.setValue", 5, step == "record once", recordValueTarget("MainExePath"));
            finalizationError = "Failed to refresh the installation registry state after update.";
        } else if (step.startsWith("entry")) {
            // Only the plain "entry" rows use the fault up at the first hit. With "entry always"
            // the restore of the entry meets it again, which may only add a warning, because
            // DisplayVersion then still holds the old 1.0.0.
            Platform::Faults::add("registry.setValue", 5, step == "entry",
                (QStringLiteral("HKLM\\") + kUninstallKey + QStringLiteral("\\DisplayVersion")).toStdWString());
            finalizationError = "Failed to refresh the Programs & Features metadata after update.";
        } else if (step == "flush") {
            Platform::Faults::add("volume.flush", 21, false, root.toStdWString());
            finalizationError = "Failed to flush the updated installation to disk.";
        } else if (step == "marker") {
            Platform::Faults::add("file.openWrite", 5, true, (root + "/.Zentrova/install.marker.json").toStdWString());
            finalizationError = "Failed to refresh the installation marker after update.";
        } else {
            // The uninstaller is staged under a name that differs from run to run, hence the
            // wildcard. Opening the staged file fails each time, so the step cannot succeed by
            // trying again.
            Platform::Faults::add("file.openRead", 5, false, (root + "/.uninstall-staged-*").toStdWString());
            finalizationError = "Failed to provision the trusted uninstaller after update.";
        }
        QString rollbackError;
        if (rollback == "copy fails") {
            // The fault is added only when the rollback tries its move. Set any earlier it could
            // also hit the creation of the root during the installation, and the run would fail at
            // another step.
            machine.worker.rollbackHooks.move = [&](const QString&, const QString& target) {
                Platform::Faults::add("file.createFolder", 5, false, target.toStdWString());
                return false;
            };
            // With move and rename both refused, only copying the backup back remains, and that
            // fails at its first step because the root folder cannot be created.
            machine.worker.rollbackHooks.rename = [](const QString&, const QString&) { return false; };
            rollbackError = "Failed to recreate the install directory while restoring the previous installation.";
        } else if (rollback == "removal fails") {
            // A single file that cannot be deleted is enough: the root can then not be emptied,
            // and the previous files cannot take its place.
            Platform::Faults::add("file.delete", 32, false, (root + "/new.dll").toStdWString());
            rollbackError = "Failed to remove the partially updated installation.";
        }

        // A second of slack for times that may be stored without fractions.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const QStringList finalization = log.filter("update failed during finalization: ");
        QCOMPARE(finalization.size(), 1);
        // The error's further lines follow in the same log line, escaped.
        const QString expected = "update failed during finalization: " + finalizationError;
        // The text either ends after the known error or continues with the cause. The "\\n" looked
        // for is a backslash and the letter n, as the log writes a line break inside a message.
        QVERIFY2(
            finalization[0] == expected || finalization[0].startsWith(expected + "\\n"), qPrintable(finalization[0]));
        // A row that names no warning requires that none was logged at all, so an unexpected one
        // fails the test as well.
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.join('\n')));
        else
            QCOMPARE(log.filter("update warning: "), QStringList());

        const InstallationState after = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        QCOMPARE(after.found, !recordVersion.isEmpty());
        // An absent value reads as an empty text, so this one comparison serves both outcomes. The
        // check for the entry itself follows, since an entry without this value would look the
        // same.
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
                // The restored record is the old one except for a single time: the last successful
                // update stays as before, while the last check shows this run, since the check did
                // take place.
                QCOMPARE(after.lastSuccessfulUpdate, machine.record.lastSuccessfulUpdate);
                QVERIFY(after.lastUpdateCheck >= before);
            }
            QCOMPARE(uninstallValue(L"DisplayIcon"), QDir::toNativeSeparators(machine.record.mainExePath));
            // The previous size has to return as it was recorded. Working it out again from the
            // small test tree would give another number.
            QCOMPARE(uninstallValue(L"EstimatedSize"), QString::number(kPreviousEstimatedSizeKiB));
            QVERIFY(uninstallValue(L"UninstallString").contains(QDir::toNativeSeparators(root + "/uninstall.exe")));
            message = "The update could not be finalized safely, so the previous version was restored.";
        } else {
            // The filter also catches "update rollback completed", so the one expected line proves
            // that the run did not report both endings.
            QCOMPARE(log.filter("update rollback"), QStringList({ "update rollback failed: " + rollbackError }));
            QCOMPARE(machine.backups().size(), 1); // the previous files stay in the backup
            // backups() returns bare folder names, so the parent of the root is put in front. The
            // backup has to hold the complete old tree, since it is now the only copy of it.
            QCOMPARE(treeOf(QFileInfo(root).absolutePath() + "/" + machine.backups().value(0)), machine.oldTree);
            // The marker written in this run goes with the registration.
            if (rollback == "removal fails" && step == "entry") {
                QVERIFY(QFile::exists(root + "/new.dll"));
                QVERIFY(!QFile::exists(root + "/.Zentrova/install.marker.json"));
            }
            // When both fail, the user's message carries the reason of the rollback's failure on a
            // second line; the finalization error stands only in the log.
            message = "The update could not be finalized safely, and rollback also failed.\n" + rollbackError;
        }
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("error|Zentrova update failed|%1|popup").arg(message) }));
        // The code is the same whether or not the rollback worked: the event tells which phase
        // failed, not how the recovery went.
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|finalization_failed") }));
    }

    // The backup cannot be removed after a successful update: the update stands with a warning, and
    // the journal lets the next run remove the backup.
    void backupLeftAfterSuccessIsRemovedNextRun()
    {
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        const QString parent = QFileInfo(machine.root).absolutePath();
        // The wildcard covers the backup and what lies in it, because its stamp is not known
        // before the run. The fault lasts, so trying again within the run does not help.
        Platform::Faults::add("file.delete", 32, false, (parent + "/Zentrova.backup.*").toStdWString());
        QVERIFY(machine.startNotifier());
        machine.worker.runForceUpdateCheck();

        QCOMPARE(machine.backups().size(), 1);
        const QString backup = parent + "/" + machine.backups().value(0);
        const QStringList log = runLog();
        const QStringList warnings = log.filter("update warning: ");
        QCOMPARE(warnings.size(), 1);
        // Only the start of the line is compared. The entry named has to lie inside the backup,
        // but which one is met first is left open.
        QVERIFY2(warnings[0].startsWith("update warning: backup cleanup failed - " + QDir::toNativeSeparators(backup)
                     + " | entry=" + QDir::toNativeSeparators(backup + "/")),
            qPrintable(warnings[0]));
        QCOMPARE(log.last(), QStringLiteral("update successful"));
        QCOMPARE(Sandbox::readFile(machine.root + "/new.dll"), QByteArray("new dll"));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("2.0.0"));
        QCOMPARE(uninstallValue(L"DisplayVersion"), QStringLiteral("2.0.0"));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-success|success|2.0.0|") }));
        // The journal has to outlive this successful run, as it is what tells the next run which
        // folder it may remove.
        QVERIFY(QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));

        Platform::Faults::clear();
        // The first run raised the record to 2.0.0, which is also the forced version. The second
        // run therefore only finishes the cleanup and then finds the installation up to date.
        machine.worker.runForceUpdateCheck();
        QCOMPARE(messagesContaining("interrupted update"),
            QStringList({ "interrupted update completed | backup=" + QDir::toNativeSeparators(backup) }));
        QCOMPARE(runLog().last(), QStringLiteral("update not required"));
        QCOMPARE(machine.backups(), QStringList());
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
        QCOMPARE(Sandbox::readFile(machine.root + "/new.dll"), QByteArray("new dll"));
    }

    // The installer's own restore failed and left its backup: the run puts the previous files back.
    void failedInstallerRestoreIsCompleted()
    {
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        // Two single-shot faults act one after the other. The failed copy of new.dll makes the
        // installer give up, and the failed removal of the root then breaks the installer's own
        // restore. By the time the worker tries, both are used up, so its rollback can succeed.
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
        // The log escapes the line break before the second error, while the notifier's text keeps
        // a real one. That is why the two checks look for "\\n" and "\n".
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0], kInfoMessage);
        QVERIFY2(messages[1].startsWith("error|Zentrova update failed|Failed to copy file from ")
                && messages[1].endsWith("\n" + restoreFailed + "|popup"),
            qPrintable(messages[1]));
        // The failure happened inside the installer, so it is tracked as install_failed although
        // the worker did the rollback, as it does after a failed finalization.
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|install_failed") }));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("1.0.0"));
    }

    // Before the journal says "complete" (which lets the backup go) the volume of the root is
    // flushed once, when the new files, the user's data, the uninstaller and the marker are all in
    // place; after it no file of the root waits in memory for its blocks.
    void placedTreeIsOnDiskBeforeComplete()
    {
        // The check works from inside the run: a hook takes the place of the flush, looks at the
        // journal and the tree at that moment, and then performs the real flush.
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        QStringList flushedRoots;
        QString stageAtFlush;
        QStringList rootAtFlush;
        QStringList unflushed;
        // Tells whether the file system could be asked about file extents at all. If not, an empty
        // list of files would prove nothing, so the result is then not judged.
        bool extentsKnown = false;
        // Both snapshots are taken before the flush, the extent check after it. The hook returns
        // the result of the real call, so a flush that fails still fails the update.
        machine.worker.flushVolumeHook = [&](const QString& root) {
            flushedRoots.append(root);
            UpdateCore::UpdateJournal journal;
            UpdateCore::readUpdateJournal(InstallScope::LocalMachine, &journal);
            stageAtFlush = journal.stage;
            rootAtFlush = treeOf(machine.root, TreeDetail::Content);
            const uint32_t result = Platform::flushVolume(root.toStdWString());
            unflushed = unflushedFilesBelow(machine.root, &extentsKnown);
            return result;
        };
        machine.worker.runForceUpdateCheck();

        QCOMPARE(runLog().last(), QStringLiteral("update successful"));
        // The one element shows that the flush ran once and for the root, not for each file or for
        // the backup.
        QCOMPARE(flushedRoots, QStringList({ machine.root }));
        // At this moment the journal still says "replacing". If the power went now, the next run
        // would go back to the backup and would not trust files that may not have reached the
        // disk.
        QCOMPARE(stageAtFlush, UpdateCore::kJournalReplacing);
        for (const QString& placed :
            { QStringLiteral("new.dll=new dll"), QStringLiteral("Config/user.json=my overrides"),
                QStringLiteral("Profiles/default/prefs.json=my prefs") })
            QVERIFY2(rootAtFlush.contains(placed), qPrintable(rootAtFlush.join('\n')));
        // Entries have the form path=content, so the pattern is anchored at the start and ends
        // with "=". It asks only for the presence of the marker and the uninstaller, not for their
        // content.
        QVERIFY(!rootAtFlush.filter(QRegularExpression("^\\.Zentrova/install\\.marker\\.json=")).isEmpty());
        QVERIFY(!rootAtFlush.filter(QRegularExpression("^uninstall\\.exe=")).isEmpty());
        if (extentsKnown)
            QCOMPARE(unflushed, QStringList());
        else
            qInfo("the sandbox's file system has no extent map: the placement on disk is not checked");
        QCOMPARE(machine.backups(), QStringList());
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
    }

    // A journal that cannot be read names nothing: with no folder of an update beside the
    // installation it is set aside and the update goes on; with one, the run stops and says why.
    void damagedJournal_data()
    {
        // Six kinds of damage stand alone and three are repeated with a folder beside the root,
        // nine rows in all. The folder decides the outcome: without it the run goes on and
        // updates, with it nothing may be changed.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("sibling"); // "", "backup" or "partial"
        for (const char* damage : { "truncated", "100 MB", "unknown stage", "FIFO", "link", "folder" })
            QTest::newRow(damage) << damage << QString();
        QTest::newRow("truncated, backup beside") << "truncated"
                                                  << "backup";
        QTest::newRow("FIFO, partial tree beside") << "FIFO"
                                                   << "partial";
        QTest::newRow("unknown stage, backup beside") << "unknown stage"
                                                      << "backup";
    }
    // The journal is first written properly and then damaged, so each row differs from an
    // acceptable journal in just one respect.
    void damagedJournal()
    {
        QFETCH(QString, damage);
        QFETCH(QString, sibling);
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        const QString journalPath = UpdateCore::updateJournalPath(InstallScope::LocalMachine);
        const QString status = QFileInfo(journalPath).absolutePath();
        QVERIFY(QDir().mkpath(status));

        UpdateCore::UpdateJournal valid;
        valid.stage = UpdateCore::kJournalReplacing;
        valid.root = machine.root;
        valid.backup = machine.root + ".backup.20260101000000000";
        valid.previous = machine.record;
        QVERIFY(UpdateCore::writeUpdateJournal(valid));
        const QByteArray validBytes = Sandbox::readFile(journalPath);
        const QString elsewhere = machine.sandbox.path("elsewhere.json");
        if (damage == "truncated") {
            QVERIFY(Sandbox::writeFile(journalPath, validBytes.left(validBytes.size() / 2)));
        } else if (damage == "100 MB") {
            // Opening with Truncate drops the valid text, and resize() then extends the file to
            // 104857600 bytes. Such a file has to be refused without the update coming to a halt
            // over it.
            QFile file(journalPath);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(100LL * 1024 * 1024));
        } else if (damage == "unknown stage") {
            // The text stays well-formed JSON and keeps its length, since both words have nine
            // letters. Only the meaning of the stage is unknown.
            QVERIFY(Sandbox::writeFile(journalPath, QByteArray(validBytes).replace("\"replacing\"", "\"finishing\"")));
        } else {
            QVERIFY(QFile::remove(journalPath));
            // A FIFO would block a reader that simply opens it. The link points to a complete,
            // valid journal, so it can be refused only for being a link and not for its content.
            if (damage == "FIFO")
                QCOMPARE(::mkfifo(QFile::encodeName(journalPath).constData(), 0600), 0);
            else if (damage == "folder")
                QVERIFY(QDir().mkpath(journalPath));
            else
                QVERIFY(Sandbox::writeFile(elsewhere, validBytes) && QFile::link(elsewhere, journalPath));
        }
        const QString siblingPath
            = sibling.isEmpty() ? QString() : QStringLiteral("%1.%2.20260101000000000").arg(machine.root, sibling);
        // The neighbour is a full old tree with a name that an update would give it. The journal
        // cannot be read, so nothing proves whose folder it is, and the run must not guess.
        if (!sibling.isEmpty())
            Machine::writeOldTree(siblingPath);
        const QStringList siblingTree = sibling.isEmpty() ? QStringList() : treeOf(siblingPath);

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        // QDir leaves out FIFOs unless System is asked for, and an entry of that kind can be the
        // one set aside here.
        const QStringList aside
            = QDir(status).entryList({ "update-journal.set-aside.*" }, QDir::AllEntries | QDir::Hidden | QDir::System);
        if (sibling.isEmpty()) {
            QCOMPARE(
                log.filter("update journal set aside | scope=local-machine | reason=The update journal ").size(), 1);
            QCOMPARE(log.last(), QStringLiteral("update successful"));
            QCOMPARE(aside.size(), 1);
            // The unusable journal was moved away, and the one that the following successful
            // update wrote was removed again at its end, so the path is free.
            QCOMPARE(Platform::entryKind(journalPath.toStdWString()), Platform::EntryKind::Missing);
            QCOMPARE(Sandbox::readFile(machine.root + "/new.dll"), QByteArray("new dll"));
            // Setting the journal aside has to act on the link itself. The file it points to keeps
            // its bytes.
            if (damage == "link")
                QCOMPARE(Sandbox::readFile(elsewhere), validBytes);
            return;
        }
        // The line names the neighbouring folder, so that someone can look at it and decide. The
        // reason for the refusal stands between the two parts compared and differs by kind of
        // damage.
        QVERIFY2(log.last().startsWith("interrupted update recovery failed | scope=local-machine | error=The update "
                                       "journal ")
                && log.last().endsWith("A folder an interrupted update may have left is beside the installation, so "
                                       "nothing is changed: "
                    + QDir::toNativeSeparators(siblingPath)),
            qPrintable(log.last()));
        // While the question is open the journal stays where it is, still unreadable, so that the
        // next run stops as well instead of going ahead without it.
        QCOMPARE(aside, QStringList());
        QVERIFY(Platform::entryKind(journalPath.toStdWString()) != Platform::EntryKind::Missing);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(treeOf(siblingPath), siblingTree);
    }

    // A journal names only the root's own siblings. Each row's journal records everything else
    // as an update would (the folders' identities, the installation's id, whose marker the named
    // folder carries), so it is refused for what it names alone, and nothing is moved or deleted.
    void journalNamingFoldersNotBesideTheRoot_data()
    {
        // The backup rows use the stage "replacing", where a backup would be put back. The partial
        // tree belongs to "restored", where a leftover of the broken update would be removed.
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("named"); // "backup" or "partial": what the journal names outside
        QTest::addColumn<QString>("place"); // relative to the sandbox
        QTest::newRow("backup in another folder") << "replacing"
                                                  << "backup"
                                                  << "elsewhere/Zentrova.backup.20260101000000000";
        QTest::newRow("backup of another root beside it") << "replacing"
                                                          << "backup"
                                                          << "Program Files/Other.backup.20260101000000000";
        QTest::newRow("partial tree in another folder") << "restored"
                                                        << "partial"
                                                        << "elsewhere/Zentrova.partial.20260101000000001";
    }
    void journalNamingFoldersNotBesideTheRoot()
    {
        QFETCH(QString, stage);
        QFETCH(QString, named);
        QFETCH(QString, place);
        Machine machine;
        // With nothing forced, the run ends as up to date once the journal is refused, so the old
        // tree can still be compared afterwards.
        machine.manifest.remove("force_update_version");
        machine.serve();
        const QString foreign = machine.sandbox.path(place);
        Machine::writeOldTree(foreign);
        // The extra file makes the folder differ from the installation, so that a move or a swap
        // of the two would show in the tree comparison.
        Sandbox::writeFile(foreign + "/elsewhere.txt", "not the installation's");
        // The outside folder gets the real marker and, further down, its true identity. The only
        // thing left to refuse is its place or its name.
        QVERIFY(copyMarkerOf(machine, foreign));

        UpdateCore::UpdateJournal journal;
        journal.stage = stage;
        journal.root = machine.root;
        journal.previous = machine.record;
        journal.installation = markerOf(machine.root).value("install_id").toString();
        QVERIFY(!journal.installation.isEmpty());
        journal.rootIdentity = UpdateCore::folderIdentity(machine.root);
        if (named == "backup") {
            journal.backup = foreign;
            journal.backupIdentity = UpdateCore::folderIdentity(foreign);
        } else {
            // The backup named here is a proper sibling that no longer exists. It takes the root's
            // identity, because a restore renames the backup to the root and a rename keeps the
            // identity. Only the partial tree is out of place then.
            journal.backup = machine.root + ".backup.20260101000000000";
            journal.backupIdentity = journal.rootIdentity;
            journal.partial = foreign;
            journal.partialIdentity = UpdateCore::folderIdentity(foreign);
        }
        QVERIFY(UpdateCore::writeUpdateJournal(journal));
        const QStringList foreignTree = treeOf(foreign);

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const QString refused = "interrupted update journal refused | scope=local-machine | reason=it names folders "
                                "that are not the root's own backup or partial tree: "
            + QDir::toNativeSeparators(foreign) + " | set_aside=";
        // One line about interrupted updates is expected, the refusal. A second would mean that
        // the journal was also acted on.
        QCOMPARE(log.filter("interrupted update").size(), 1);
        QVERIFY2(log.filter("interrupted update")[0].startsWith(refused), qPrintable(log.join('\n')));
        QCOMPARE(treeOf(foreign), foreignTree);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        // A refused journal leaves its usual path, so it does not hold up this run or come up
        // again in the next one.
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
        QCOMPARE(log.last(), QStringLiteral("update not required"));
    }

    // What a crash during an install leaves on disk, with and without the journal of the update.
    // Only the backup that a journal names is ever put back.
    void interruptedUpdate_data()
    {
        // A row pairs a stage with what is on disk. The same layout can end differently: "updated"
        // removes the backup when identities are recorded and sets the journal aside when they are
        // not.
        QTest::addColumn<QString>("stage"); // the journal's stage, or empty for none
        QTest::addColumn<QString>("layout");
        // "restored", "backup removed", "journal dropped", "untouched", "set aside" (refused, the run goes
        // on), "stopped" (refused, the run stops)
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("identities"); // recorded as the update would, or absent as in older journals
        QTest::newRow("replacing: root renamed to its backup") << "replacing"
                                                               << "renamed"
                                                               << "restored" << true;
        QTest::newRow("replacing: new executable in a partial root") << "replacing"
                                                                     << "partial"
                                                                     << "restored" << true;
        QTest::newRow("replacing: rename never happened") << "replacing"
                                                          << "intact"
                                                          << "journal dropped" << true;
        QTest::newRow("replacing: record already raised, backup back") << "replacing"
                                                                       << "raised"
                                                                       << "journal dropped" << true;
        QTest::newRow("restored: partial tree left by a stop") << "restored"
                                                               << "stopped"
                                                               << "restored" << true;
        QTest::newRow("complete: backup left") << "complete"
                                               << "updated"
                                               << "backup removed" << true;
        QTest::newRow("removing: backup half removed") << "removing"
                                                       << "updated"
                                                       << "backup removed" << true;
        // The new files did not reach the disk before a power loss: the backup comes back.
        QTest::newRow("complete: root is not the update's result") << "complete"
                                                                   << "exe emptied"
                                                                   << "restored" << true;
        // At "removing" the backup may already be partly deleted, so it can no longer be trusted
        // to restore from. With the root unusable too, the run has to stop instead of choosing
        // between two incomplete trees.
        QTest::newRow("removing: root is not the update's result") << "removing"
                                                                   << "exe emptied"
                                                                   << "stopped" << true;
        // What an older journal cannot prove is not acted on.
        QTest::newRow("older journal: complete, root intact") << "complete"
                                                              << "updated"
                                                              << "set aside" << false;
        QTest::newRow("older journal: root renamed to its backup") << "replacing"
                                                                   << "renamed"
                                                                   << "stopped" << false;
        QTest::newRow("no journal: root renamed to a backup") << QString() << "renamed"
                                                              << "untouched" << true;
        QTest::newRow("no journal: leftover backup, executable gone") << QString() << "exe gone"
                                                                      << "untouched" << true;
    }
    // The layout is built first and the journal written last, so that the recorded identities
    // belong to the folders as they lie on disk. The outcome then selects the checks, and three of
    // the outcomes return early.
    void interruptedUpdate()
    {
        QFETCH(QString, stage);
        QFETCH(QString, layout);
        QFETCH(QString, outcome);
        QFETCH(bool, identities);
        Machine machine;
        machine.manifest.remove("force_update_version");
        machine.serve();
        const QString parent = QFileInfo(machine.root).absolutePath();
        const QString backup = parent + "/Zentrova.backup.20260101000000000";
        const QString partial = parent + "/Zentrova.partial.20260101000000001";
        const QString newTree = parent + "/new";
        Sandbox::writeFile(newTree + "/new.dll", "new dll");

        // The expected result is the old tree unless a layout says otherwise. For "renamed" and
        // "partial" that means that the backup has to come back in full.
        QStringList expectedTree = machine.oldTree;
        if (layout == "renamed" || layout == "partial") {
            QVERIFY(QDir().rename(machine.root, backup));
            if (layout == "partial") {
                // The root exists again and even holds an executable with the right content, so
                // its mere presence is no proof of a finished update. The folder is a new one,
                // though, and the old one now has the backup's name.
                Sandbox::writeFile(machine.root + "/new.dll", "new dll");
                QVERIFY(QFile::copy(backup + "/Zentrova.exe", machine.root + "/Zentrova.exe"));
            }
        } else if (layout == "raised") {
            // Only the registry is ahead: the record says 2.0.0 while the files are still the old
            // ones. The checks at the end expect 1.0.0 again.
            QVERIFY(InstallRegistry::updateInstalledVersion(InstallScope::LocalMachine, "2.0.0"));
        } else if (layout == "stopped") {
            // The tree prepared above becomes the leftover of a broken update that was moved out
            // of the way, next to an intact root.
            QVERIFY(QDir().rename(newTree, partial));
        } else if (layout == "updated" || layout == "exe gone" || layout == "exe emptied") {
            // The previous root, with its marker.
            Machine::writeOldTree(backup);
            QVERIFY(copyMarkerOf(machine, backup));
            if (layout == "exe gone")
                QVERIFY(QFile::remove(machine.root + "/Zentrova.exe"));
            // The file still exists but has no bytes, so a check for existence alone would accept
            // the root. Its content shows that the update's result is not there.
            if (layout == "exe emptied")
                QVERIFY(QFile::resize(machine.root + "/Zentrova.exe", 0));
            // For the emptied executable the backup is what should end up at the root; in the
            // other two layouts the root is expected to stay as it is now.
            expectedTree = treeOf(layout == "exe emptied" ? backup : machine.root);
        }
        if (!stage.isEmpty()) {
            UpdateCore::UpdateJournal journal;
            journal.stage = stage;
            journal.root = machine.root;
            journal.backup = backup;
            journal.partial = layout == "stopped" ? partial : QString();
            journal.previous = machine.record;
            if (identities) {
                journal.installation = markerOf(machine.root).value("install_id").toString();
                // As the update recorded them: the previous root keeps its identity as the backup.
                journal.backupIdentity = UpdateCore::folderIdentity(QFile::exists(backup) ? backup : machine.root);
                journal.rootIdentity = UpdateCore::folderIdentity(machine.root);
                journal.partialIdentity = UpdateCore::folderIdentity(journal.partial);
            }
            QVERIFY(UpdateCore::writeUpdateJournal(journal));
        }
        // Without a backup value(0) is empty and the path means the parent folder. The outcomes
        // that compare this tree belong to rows that do have a backup.
        const QStringList backupsBefore = machine.backups();
        const QString namedBackup = parent + "/" + backupsBefore.value(0);
        const QStringList namedBackupTree = treeOf(namedBackup);

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const bool journalLeft = QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine));
        // Stopping leaves it all in place: the backup with its content and also the journal, so
        // that a later run has the same evidence to decide on.
        if (outcome == "stopped") {
            QCOMPARE(log.filter("interrupted update").size(), 1);
            QVERIFY2(log.last().startsWith("interrupted update recovery failed | scope=local-machine | error="),
                qPrintable(log.join('\n')));
            QCOMPARE(machine.backups(), backupsBefore);
            QCOMPARE(treeOf(namedBackup), namedBackupTree);
            QVERIFY(journalLeft);
            return;
        }
        // In the remaining outcomes no journal may be left, whether it was carried out, dropped,
        // set aside or never written.
        QVERIFY(!journalLeft);
        if (outcome == "set aside") {
            QCOMPARE(log.filter("interrupted update journal refused | scope=local-machine | reason=").size(), 1);
            QCOMPARE(log.filter("interrupted update").size(), 1);
            QCOMPARE(machine.backups(), backupsBefore);
            // The root and the backup are both left alone. The older journal lacks the identities,
            // and with a working root there is no need to act without proof.
            QCOMPARE(treeOf(machine.root), expectedTree);
            QCOMPARE(treeOf(namedBackup), namedBackupTree);
            QCOMPARE(log.last(), QStringLiteral("update not required"));
            return;
        }
        if (outcome == "untouched") {
            QCOMPARE(log.filter("interrupted update"), QStringList());
            QCOMPARE(machine.backups(), backupsBefore);
            // Without a journal a folder is not put back merely because of its name. If the root
            // was renamed it stays absent, and if only the executable is gone the record is
            // cleared as stale.
            if (layout == "renamed") {
                QVERIFY(!QFile::exists(machine.root));
            } else {
                QCOMPARE(treeOf(machine.root), expectedTree);
                QVERIFY(log.last().startsWith("stale installation state cleared"));
            }
            return;
        }
        // "backup removed" and "journal dropped" log other lines or none, so only a restore has
        // its message checked. The state on disk is checked for all three.
        if (outcome == "restored")
            QCOMPARE(log.filter("interrupted update restored"),
                QStringList(
                    { "interrupted update restored from backup | backup=" + QDir::toNativeSeparators(backup) }));
        QCOMPARE(treeOf(machine.root), expectedTree);
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(QDir(parent).entryList({ "Zentrova.partial.*" }, QDir::AllEntries | QDir::Hidden), QStringList());
        QCOMPARE(log.last(), QStringLiteral("update not required"));
        const InstallationState after = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        // This matters most for "raised", where the record had been at 2.0.0: files, record and
        // uninstall entry have to agree on the old version again.
        QCOMPARE(after.installedVersion, QStringLiteral("1.0.0"));
        QCOMPARE(uninstallValue(L"DisplayVersion"), QStringLiteral("1.0.0"));
    }

    // A file in the backup that will not go (held open, immutable) after a successful update: each
    // run names it and tries again, and none is stopped by it: the next update goes through, and
    // once the file can go the backup goes too.
    void undeletableBackupFileDoesNotStopLaterUpdates()
    {
        // Three runs follow each other: an update whose backup will not go, a second update while
        // one file of that backup is still held, and a run after the file has been let go.
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        const QString parent = QFileInfo(machine.root).absolutePath();
        const QString busy = QStringLiteral("The process cannot access the file because it is being used by another "
                                            "process.");
        // In the first run the whole backup resists, so all of it is still there when the second
        // run begins. From then on only old.dll does.
        Platform::Faults::add("file.delete", 32, false, (parent + "/Zentrova.backup.*").toStdWString());
        machine.worker.runForceUpdateCheck();
        QCOMPARE(runLog().last(), QStringLiteral("update successful"));
        QCOMPARE(machine.backups().size(), 1);
        const QString backup = parent + "/" + machine.backups().value(0);

        // The next run updates again while one file of that backup still will not go.
        Platform::Faults::clear();
        const QString held = backup + "/old.dll";
        Platform::Faults::add("file.delete", 32, false, held.toStdWString());
        // The second package needs an executable of its own version, and version, forced version,
        // hashes and size in the manifest all have to match it. Forcing 3.0.0 over the installed
        // 2.0.0 is what makes the run update again.
        const QByteArray exe3 = HelperProgram::bytesWithFileVersion(QStringLiteral("3.0.0.0"));
        ZipWriter zip;
        zip.addFile("Zentrova.exe", exe3, 0755);
        zip.addFile("new.dll", "newer dll");
        machine.package = zip.bytes();
        machine.manifest.insert("version", "3.0.0");
        machine.manifest.insert("force_update_version", "3.0.0");
        machine.manifest.insert("zip_sha256", sha256(machine.package));
        machine.manifest.insert("zip_size", machine.package.size());
        machine.manifest.insert("main_exe_sha256", sha256(exe3));
        machine.serve();
        // The log keeps growing over the runs, so its length is noted here and the lines before it
        // are cut off, which leaves just the second run's.
        const qsizetype linesBefore = runLog().size();
        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog().mid(linesBefore);
        // Joining the matches and comparing with one text proves that there is a single warning.
        // It names the first backup and the held file, so the second update's own backup was
        // removed without trouble.
        QCOMPARE(log.filter("update warning: backup cleanup failed").join('\n'),
            "update warning: backup cleanup failed - " + QDir::toNativeSeparators(backup)
                + " | entry=" + QDir::toNativeSeparators(held) + " | error=" + busy);
        QCOMPARE(log.filter("interrupted update recovery failed"), QStringList());
        QCOMPARE(log.last(), QStringLiteral("update successful"));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("3.0.0"));
        QCOMPARE(Sandbox::readFile(machine.root + "/new.dll"), QByteArray("newer dll"));
        // Only the first backup is left. The one from the second update must not pile up beside
        // it.
        QCOMPARE(machine.backups(), QStringList({ QFileInfo(backup).fileName() }));
        // The marker, which proves the folder to be the installation's backup, goes last.
        const QStringList left = treeOf(backup, TreeDetail::Content);
        // The pattern drops each entry that begins with .Zentrova, so old.dll has to be the only
        // other thing left. What could be deleted was deleted, although one file failed.
        QCOMPARE(left.filter(QRegularExpression("^(?!\\.Zentrova)")), QStringList({ "old.dll=old dll" }));
        QVERIFY2(left.contains(".Zentrova/"), qPrintable(left.join('\n')));
        // The pending removal no longer occupies the journal's own path, which the second update
        // needed for itself. It waits as a single leftover record instead.
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
        QCOMPARE(UpdateCore::leftoverJournalPaths(InstallScope::LocalMachine).size(), 1);

        Platform::Faults::clear();
        const qsizetype linesAfterSecond = runLog().size();
        machine.worker.runForceUpdateCheck();
        const QStringList third = runLog().mid(linesAfterSecond);
        // With the fault cleared, the third run removes the rest and its record, using what the
        // leftover record says about the folder.
        QCOMPARE(third.filter("interrupted update"),
            QStringList({ "interrupted update completed | backup=" + QDir::toNativeSeparators(backup) }));
        QCOMPARE(third.last(), QStringLiteral("update not required"));
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(UpdateCore::leftoverJournalPaths(InstallScope::LocalMachine), QStringList());
    }

    // A crash while the installation sat in its backup: the journal's recorded identity decides,
    // whatever the length of the name's stamp (a clock past the year 9999 writes 18 digits). What is
    // not the root's own sibling, or not the object the journal recorded, is never restored, and the
    // record of the installation stays while the backup is there.
    void backupFoundByRecordedIdentity_data()
    {
        // The stamp ends the backup's name. sameObject says whether the journal records that
        // folder's identity or another one's, and restored what is expected of the run.
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<bool>("sameObject");
        QTest::addColumn<bool>("restored");
        QTest::newRow("17 digits") << "20260101000000000" << true << true;
        QTest::newRow("18 digits, year 10000") << "100000101000000000" << true << true;
        QTest::newRow("1 digit") << "7" << true << true;
        QTest::newRow("18 digits, another folder's identity") << "100000101000000000" << false << false;
        // The last two rows record the right identity and are still refused: the identity does not
        // make up for a name that an update would not give. The one-digit row shows that the
        // number of digits does not matter.
        QTest::newRow("not digits") << "2026010100000000x" << true << false;
        QTest::newRow("no stamp") << "" << true << false;
    }
    void backupFoundByRecordedIdentity()
    {
        QFETCH(QString, stamp);
        QFETCH(bool, sameObject);
        QFETCH(bool, restored);
        Machine machine;
        machine.manifest.remove("force_update_version");
        machine.serve();
        const QString backup = machine.root + ".backup." + stamp;
        // A real rename, so the folder under the backup's name is the same object as the former
        // root, which is just what a crash after the rename leaves.
        QVERIFY(QDir().rename(machine.root, backup));
        const QString other = machine.sandbox.path("other");
        QVERIFY(QDir().mkpath(other));
        UpdateCore::UpdateJournal journal = journalOf(machine, UpdateCore::kJournalReplacing, backup);
        // The other folder exists and has an identity of its own, so the refusal comes from two
        // real identities that differ and not from one that is missing.
        journal.backupIdentity = UpdateCore::folderIdentity(sameObject ? backup : other);
        QVERIFY(UpdateCore::writeUpdateJournal(journal));

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const InstallationState record = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        // Checked for both outcomes. The installation's folder is absent in a refused row, which
        // could pass for a stale record, but clearing it would lose track of an installation that
        // still sits in its backup.
        QVERIFY(record.found);
        QCOMPARE(record.installPath, machine.root);
        QCOMPARE(record.installedVersion, QStringLiteral("1.0.0"));
        QVERIFY(uninstallEntryExists());
        if (restored) {
            QCOMPARE(log.filter("interrupted update restored"),
                QStringList(
                    { "interrupted update restored from backup | backup=" + QDir::toNativeSeparators(backup) }));
            QCOMPARE(log.last(), QStringLiteral("update not required"));
            QCOMPARE(treeOf(machine.root), machine.oldTree);
            QVERIFY(!QFile::exists(backup));
            QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
            return;
        }
        QVERIFY2(log.last().startsWith("interrupted update recovery failed | scope=local-machine | error=The update "
                                       "journal is refused: "),
            qPrintable(log.join('\n')));
        QCOMPARE(log.filter("stale installation state"), QStringList());
        // After a refusal the backup is untouched and no new root appears. The journal stays too,
        // so the evidence is there for the next attempt.
        QCOMPARE(treeOf(backup), machine.oldTree);
        QVERIFY(!QFile::exists(machine.root));
        QVERIFY(QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
    }

    // A leftover record (what a finished update whose backup would not go leaves, or what someone
    // wrote by hand) has its folder removed only when that folder is the root's own backup as the
    // update made it: a sibling named after the root, the object the record names, carrying the
    // marker of the installation the record names. Anything else stays in place; the record is set
    // aside with the reason and the run goes on. Each refused row fails one of these alone.
    void leftoverRecordsRemoveOnlyTheInstallationsBackup_data()
    {
        // Of six rows only the first removes the folder. The placeholders in the reasons are %1
        // for the folder, %2 for the installation's id, %3 for the folder's real identity and %4
        // for the recorded one.
        QTest::addColumn<QString>("place"); // relative to the sandbox
        QTest::addColumn<QString>("marker"); // "installation", "none" or "another installation"
        QTest::addColumn<bool>("recordedIdentity"); // the record names the folder's own identity
        QTest::addColumn<QString>("reason"); // empty: removed
        const QString sibling = QStringLiteral("Program Files/Zentrova.backup.1");
        QTest::newRow("the installation's backup") << sibling << "installation" << true << QString();
        QTest::newRow("a user's folder without the marker") << sibling << "none" << true
                                                            << "the folder %1 carries no "
                                                               "install marker";
        QTest::newRow("another installation's marker")
            << sibling << "another installation" << true
            << "the folder %1 carries the marker of installation 7e1d0a4c-0000-4000-8000-000000000002, not of the "
               "installation %2 the journal records";
        QTest::newRow("a folder outside the root's parent")
            << "elsewhere/Zentrova.backup.1"
            << "installation" << true << "it names a folder that is not the root's own backup: %1";
        QTest::newRow("another root's backup")
            << "Program Files/Other.backup.1"
            << "installation" << true << "it names a folder that is not the root's own backup: %1";
        QTest::newRow("a backup replaced by another folder") << sibling << "installation" << false
                                                             << "the backup %1 is the folder %3, not %4 as the "
                                                                "journal records";
    }
    void leftoverRecordsRemoveOnlyTheInstallationsBackup()
    {
        QFETCH(QString, place);
        QFETCH(QString, marker);
        QFETCH(bool, recordedIdentity);
        QFETCH(QString, reason);
        Machine machine;
        machine.manifest.remove("force_update_version");
        machine.serve();
        const QString folder = machine.sandbox.path(place);
        // The tree is written without a marker, which is already the "none" case; the branches
        // below add the right marker or another installation's.
        Machine::writeOldTree(folder);
        const QString installation = markerOf(machine.root).value("install_id").toString();
        QVERIFY(!installation.isEmpty());
        if (marker == "installation") {
            QVERIFY(copyMarkerOf(machine, folder));
        } else if (marker == "another installation") {
            const QJsonObject other { { "install_id", "7e1d0a4c-0000-4000-8000-000000000002" },
                { "install_path", machine.sandbox.path("Program Files/Other") } };
            QVERIFY(Sandbox::writeFile(folder + "/.Zentrova/install.marker.json", QJsonDocument(other).toJson()));
        }
        // Exists only to supply a real identity that is not the backup's, as if the folder had
        // been exchanged after the record was written.
        const QString elsewhere = machine.sandbox.path("other folder");
        QVERIFY(QDir().mkpath(elsewhere));

        UpdateCore::UpdateJournal journal = journalOf(machine, UpdateCore::kJournalRemoving, folder);
        journal.installation = installation;
        journal.rootIdentity = UpdateCore::folderIdentity(machine.root);
        journal.backupIdentity = UpdateCore::folderIdentity(recordedIdentity ? folder : elsewhere);
        QVERIFY(UpdateCore::writeUpdateJournal(journal));
        // Turns the journal just written into a leftover record, and the returned path must not be
        // empty. The run therefore meets it as unfinished cleanup and not as an interrupted
        // update.
        QVERIFY(!UpdateCore::keepUpdateJournalAsLeftover(InstallScope::LocalMachine).isEmpty());
        const QStringList folderTree = treeOf(folder);

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        QCOMPARE(log.last(), QStringLiteral("update not required"));
        // The record goes in both outcomes, either carried out or set aside, so a refused one is
        // not judged again in each later run.
        QCOMPARE(UpdateCore::leftoverJournalPaths(InstallScope::LocalMachine), QStringList());
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        const QString status = QFileInfo(UpdateCore::updateJournalPath(InstallScope::LocalMachine)).absolutePath();
        const QStringList aside = QDir(status).entryList({ "update-journal.set-aside.*" }, QDir::Files);
        if (reason.isEmpty()) {
            QCOMPARE(log.filter("update journal set aside"), QStringList());
            QCOMPARE(log.filter("interrupted update"),
                QStringList({ "interrupted update completed | backup=" + QDir::toNativeSeparators(folder) }));
            QVERIFY(!QFile::exists(folder));
            QCOMPARE(aside, QStringList());
            return;
        }
        QCOMPARE(treeOf(folder), folderTree);
        // Writes an identity as device and inode with a colon between them, as the log does, for
        // example 5:1234.
        const auto identity
            = [](const Platform::FileIdentity& id) { return QStringLiteral("%1:%2").arg(id.device).arg(id.inode); };
        // Uses replace() and not arg(), because a reason contains only some of the four
        // placeholders and arg() would fill the lowest one present with whatever value comes
        // first.
        const QString expected = "update journal set aside | scope=local-machine | reason="
            + QString(reason)
                  .replace("%1", QDir::toNativeSeparators(folder))
                  .replace("%2", installation)
                  .replace("%3", identity(UpdateCore::folderIdentity(folder)))
                  .replace("%4", identity(journal.backupIdentity))
            + " | set_aside=" + QDir::toNativeSeparators(status + "/" + aside.value(0));
        QCOMPARE(log.filter("update journal set aside"), QStringList({ expected }));
        QCOMPARE(log.filter("interrupted update"), QStringList());
        // One file was set aside. Its name comes from the folder listing and is part of the
        // expected line, so the log has to point to a file that exists.
        QCOMPARE(aside.size(), 1);
    }

    // Another process holds the hive's writer lock past the finalization's waits and lets go just
    // after the previous record could not be written back. The failed write stored nothing, so the
    // record, left as it was, still names the previous version; the journal keeps the repair, which
    // the next run carries out before it updates.
    void busyHiveLeavesTheRecordToTheNextRun()
    {
        // The order in time is the point of this test: the lock is held before the run, both
        // record writes give up, and only then is it released, so that the rest of the rollback
        // can write to the hive.
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        const QString hive = QString::fromStdWString(Platform::registryHivePath(Platform::RegistryHive::LocalMachine));
        QProcess holder;
        // The lock is taken by a separate process, as it would be in practice. The helper reports
        // "held" once it has it, and the run must not start before that line has arrived.
        holder.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("flock-hold"), hive + ".lock" });
        QVERIFY(holder.waitForReadyRead(60000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
        // Closing the helper's input tells it to finish, which frees the lock, and waiting for its
        // end makes sure that the lock is gone before the run goes on.
        const auto release = [&] {
            holder.closeWriteChannel();
            holder.waitForFinished(60000);
        };
        // The observer runs when the line is logged, so the release falls right after the failed
        // restore. It refers to local variables and therefore has to be removed before they go,
        // which happens straight after the run.
        UpdateCore::UpdateLogger::setLineObserver([&](const QString& line) {
            if (line.startsWith(QStringLiteral("update warning: failed to restore previous registry state - ")))
                release();
        });
        // A short wait makes each blocked write give up quickly instead of slowing the test down.
        // It is set around this one run only.
        Platform::setRegistryWriteWaitForTesting(200);
        machine.worker.runForceUpdateCheck();
        Platform::setRegistryWriteWaitForTesting(0);
        UpdateCore::UpdateLogger::setLineObserver({});
        // Called again in case the awaited line never came, so the helper does not keep the lock
        // while the checks below read the hive.
        release();

        const InstallationState kept = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        QVERIFY(kept.found);
        QCOMPARE(kept.installedVersion, QStringLiteral("1.0.0"));
        QCOMPARE(kept.mainExePath, machine.record.mainExePath);
        const QStringList log = runLog();
        const QString busy = "Failed to open registry key: " + kRecordKey
            + " (the registry hive is busy: another process is writing it)";
        QVERIFY2(log.contains("update failed during finalization: Failed to refresh the installation registry state "
                              "after update.\\n"
                     + busy),
            qPrintable(log.join('\n')));
        // Exactly two warnings in this order: the record could not be written back, and the repair
        // was left to the journal. The uninstall entry, restored after the release, adds none.
        QCOMPARE(log.filter("update warning: "),
            QStringList({ "update warning: failed to restore previous registry state - " + busy,
                "update warning: previous registry state left to the next run | journal="
                    + QDir::toNativeSeparators(UpdateCore::updateJournalPath(InstallScope::LocalMachine)) }));
        QCOMPARE(log.last(), QStringLiteral("update rollback completed"));
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(uninstallValue(L"DisplayVersion"), QStringLiteral("1.0.0"));
        UpdateCore::UpdateJournal journal;
        QVERIFY(UpdateCore::readUpdateJournal(InstallScope::LocalMachine, &journal));
        // The stage "restored" says that the files are back already. The journal is kept only for
        // the registry part, which the next run still has to do.
        QCOMPARE(journal.stage, UpdateCore::kJournalRestored);

        const qsizetype linesBefore = runLog().size();
        machine.worker.runForceUpdateCheck();
        const QStringList next = runLog().mid(linesBefore);
        // The message is the same as for a restore of files, although the tree was already back
        // and only the record was still to be repaired.
        QCOMPARE(next.filter("interrupted update"),
            QStringList(
                { "interrupted update restored from backup | backup=" + QDir::toNativeSeparators(journal.backup) }));
        // The manifest still forces 2.0.0, so the same run that finishes the repair goes on to
        // update, this time with the hive free.
        QCOMPARE(next.last(), QStringLiteral("update successful"));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("2.0.0"));
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(InstallScope::LocalMachine)));
    }

    // The journal cannot be written for lack of space: the update does not start, the installation
    // is untouched, and the failure names the full disk.
    void journalOnFullDiskNamesTheCause()
    {
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        const QString journal = UpdateCore::updateJournalPath(InstallScope::LocalMachine);
        // The fault targets the name with ".new" added, under which the journal is written first.
        // Failing there leaves no half-written journal at the real path, which the last check
        // confirms.
        Platform::Faults::add("file.openWrite", 112, false, (journal + ".new").toStdWString());
        machine.worker.runForceUpdateCheck();

        // Compares the complete line, so the path and the cause both have to be in it. A bare
        // "failed to write" would not help anyone who has to free space.
        QVERIFY2(runLog().contains("update failed: Failed to write the update journal: " + journal
                     + ". There is not enough space on the disk."),
            qPrintable(runLog().join('\n')));
        // The journal has to be on disk before the root is moved, since without it a crash could
        // not be undone. If it cannot be written, the files must not have been touched.
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        QVERIFY(!QFile::exists(journal));
    }
};

// A QCoreApplication is enough here, as the tests need an event loop and child processes but no
// display. The .moc include follows because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestForceUpdateRunRecovery)
#include "tst_forceupdaterunrecovery.moc"

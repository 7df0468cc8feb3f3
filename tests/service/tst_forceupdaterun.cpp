/*
 * Runs complete forced updates of machine.worker against a simulated Machine and checks what each
 * run leaves behind. A test prepares the record, policy, manifest or server routes, publishes them
 * with serve(), calls runForceUpdateCheck() and then compares the log, the installation tree, the
 * registry, the notifier's messages and the tracked events. The call returns when the run is over,
 * so the results are read straight after it. Manifest changes have to come before serve(), and a
 * route that replaces one of its answers has to be set after it. The tests share the registered
 * uninstaller resource and the global flag g_serviceStopRequested, which is cleared around each
 * test.
 */
#include "forceupdaterunfixture.h"

#include <platform/fileops.h>

#include <QRandomGenerator>

#include <sys/stat.h>

class TestForceUpdateRun : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test, so the resource is registered for the whole
    // process and not per Machine. Pointer and size come from separate helperBytes() calls, so
    // both calls have to describe the same bytes.
    void initTestCase()
    {
        // The uninstaller the service program carries.
        QVERIFY(Platform::registerResource(
            2203, reinterpret_cast<const uint8_t*>(helperBytes().constData()), size_t(helperBytes().size())));
    }
    // The stop flag is global and outlives a Machine. It is cleared on both sides of a test
    // because a failing QVERIFY or QCOMPARE returns from the test function at once and can skip a
    // reset in its body; cleanup() still runs then.
    void init() { g_serviceStopRequested = false; }
    void cleanup() { g_serviceStopRequested = false; }

    // The full path of an update from 1.0.0 to 2.0.0 with the user notified. It checks everything
    // the run touches, and it also starts a second run from inside the first.
    void successfulUpdate()
    {
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        int nestedRuns = 0;
        // The hook stands in for the real 8 second wait, so it has to append to graceWaits itself
        // for the check below to see the requested time. Returning true tells the run that the
        // wait was not cut short; the stop test returns false for the opposite.
        machine.worker.graceSleepHook = [&](int ms, const std::function<bool()>&) {
            machine.graceWaits.append(ms);
            // A timer tick during a run changes nothing.
            ++nestedRuns;
            // This call has to return without doing anything. If it started a run of its own, that
            // run would reach this hook again and nestedRuns would pass 1, and the log would hold
            // a second start line.
            machine.worker.runForceUpdateCheck();
            return true;
        };

        // One second of slack, so that the comparisons with the stored times still hold if a time
        // is kept in whole seconds: a run at 12:00:05.700 stored as 12:00:05 is still not before
        // 12:00:04.700.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        machine.worker.runForceUpdateCheck();
        QVERIFY(!machine.worker.running);
        QVERIFY(machine.worker.lastRunSucceeded);
        // quitAfterRun is not set here, so the worker must not ask to quit after the run. The next
        // test sets it and expects one quit.
        QCOMPARE(machine.quits, 0);
        QCOMPARE(nestedRuns, 1);
        QCOMPARE(machine.graceWaits, QList<int>({ 8000 }));

        // filter() returns each line that contains the text, so comparing with a list of one line
        // proves both the wording and that just one run started.
        const QStringList log = runLog();
        QCOMPARE(log.filter(QStringLiteral("force update check started")),
            QStringList({ QStringLiteral("force update check started | preferred_scope=local-machine | "
                                         "resolved_scope=local-machine") }));
        // These lines are checked for presence as whole lines, not for their order; only the
        // closing line has its place checked.
        for (const QString& line : { QStringLiteral("manifest downloaded"), QStringLiteral("installed version: 1.0.0"),
                 QStringLiteral("package version: 2.0.0"), QStringLiteral("force update version: 2.0.0"),
                 QStringLiteral("update required"), QStringLiteral("waiting 8000 ms before closing the running app"),
                 QStringLiteral("files replaced") })
            QVERIFY2(log.contains(line), qPrintable(line));
        QCOMPARE(log.last(), QStringLiteral("update successful"));
        QVERIFY(messagesContaining(QStringLiteral("update failed")).isEmpty());

        // New files, the user's files kept, nothing left over.
        const QString root = machine.root;
        // The package replaces the program's files instead of being laid over them: old.dll, which
        // it does not contain, has to be gone. Config/app.json takes the package's content, while
        // user.json in the same folder keeps the user's.
        QCOMPARE(Sandbox::readFile(root + "/new.dll"), QByteArray("new dll"));
        QVERIFY(!QFile::exists(root + "/old.dll"));
        QCOMPARE(Sandbox::readFile(root + "/Config/app.json"), QByteArray("new app config"));
        QCOMPARE(Sandbox::readFile(root + "/Config/user.json"), QByteArray("my overrides"));
        QCOMPARE(Sandbox::readFile(root + "/Profiles/default/prefs.json"), QByteArray("my prefs"));
        // The old tree sits in a backup during the update, and the download and the unpacked files
        // have folders of their own. After a success all three places have to be empty.
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        QCOMPARE(entriesOf(machine.stagingFolder()), QStringList());

        // Record, marker, uninstaller and Programs and Features describe the new version.
        const InstallationState updated = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        QVERIFY(updated.found);
        QCOMPARE(updated.installedVersion, QStringLiteral("2.0.0"));
        QCOMPARE(updated.mainExePath, root + "/Zentrova.exe");
        QCOMPARE(updated.updaterHome, machine.home);
        QVERIFY(updated.updaterInstalled);
        QVERIFY(updated.lastUpdateCheck >= before);
        QVERIFY(updated.lastSuccessfulUpdate >= before);
        const QString uninstaller = root + "/uninstall.exe";
        QVERIFY(UpdateCore::validateInstalledExecutableFile(uninstaller));
        const QJsonObject marker = markerOf(root);
        QCOMPARE(marker.value("installed_version").toString(), QStringLiteral("2.0.0"));
        // The marker's hash is compared with the bytes packed for the new executable, while the
        // uninstaller's is computed from the file on disk. A marker written before the files were
        // final would fail one of the two.
        QCOMPARE(marker.value("main_exe_sha256").toString(), sha256(newExeBytes()));
        QCOMPARE(marker.value("uninstaller_path").toString(), uninstaller);
        QCOMPARE(marker.value("uninstaller_sha256").toString(), HashVerifier::computeSha256(uninstaller));
        QCOMPARE(uninstallValue(L"DisplayVersion"), QStringLiteral("2.0.0"));
        QCOMPARE(uninstallValue(L"DisplayIcon"), QDir::toNativeSeparators(root + "/Zentrova.exe"));
        // The value counts KiB: 1048576 x 1024 bytes is 1 GiB. The test tree is far smaller, so
        // the number comes from the lower limit and not from adding up the files.
        QCOMPARE(uninstallValue(L"EstimatedSize"), QStringLiteral("1048576")); // the 1 GiB floor
        QVERIFY(uninstallValue(L"UninstallString").contains(QDir::toNativeSeparators(uninstaller)));

        QVERIFY(QFile::exists(
            UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, machine.home).statusDirectory
            + "/Kestrad.ready.json"));
        // The list is compared whole, so the order and the absence of further messages are checked
        // too. The fields are kind, title, text and the way it is shown; the readiness refresh has
        // an empty title and text, hence the three bars in a row.
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("refresh-readiness|||popup"),
                QStringLiteral("success|Zentrova updated|The required update was installed successfully.|silent"),
                QStringLiteral(
                    "restart|Restart required|Please restart Zentrova to finish applying the update.|silent") }));
        // The fields are event, status, version and error code. The last one is empty after a
        // success, which leaves the trailing bar; the failure tests expect a code there.
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-success|success|2.0.0|") }));
    }

    // Without notify_user no message of the run is shown and the grace wait is skipped; the
    // readiness refresh and tracking stay.
    void successWithoutNotifyingTheUser()
    {
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        QVERIFY(machine.startNotifier());
        // With this set the worker asks to quit once after the run, also when the run succeeded,
        // which the count of 1 below confirms.
        machine.worker.quitAfterRun = true;
        machine.worker.runForceUpdateCheck();
        QCOMPARE(runLog().last(), QStringLiteral("update successful"));
        QCOMPARE(machine.quits, 1);
        QCOMPARE(machine.graceWaits, QList<int>());
        QCOMPARE(machine.notifierMessages(), QStringList({ QStringLiteral("refresh-readiness|||popup") }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-success|success|2.0.0|") }));
    }

    // Every ending before the update decision: one line, no tracking, no message, the files and
    // (but for a stale record) the registration untouched.
    void endingsBeforeTheDecision_data()
    {
        // The situation selects a branch in the test body. The expected line is a prefix, because
        // several endings go on with details such as a path or a reason that the table does not
        // pin down.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("lastLine"); // what the last log line starts with
        QTest::newRow("no record") << "no record"
                                   << "installation state not found";
        QTest::newRow("install lock held") << "lock held"
                                           << "update skipped: ";
        QTest::newRow("unusable record") << "main executable gone"
                                         << "stale installation state cleared | scope=local-machine | reason=";
        QTest::newRow("manifest missing") << "manifest 404"
                                          << "update failed: manifest download failed - ";
        // A successful request with no body is a failed download with no reason.
        QTest::newRow("empty manifest") << "empty manifest"
                                        << "update failed: manifest download failed - ";
        // A manifest that lacks what the update needs is refused by its validation, with its text.
        QTest::newRow("zip size 0") << "zip size 0"
                                    << "update failed: manifest validation failed - Invalid file size in manifest";
        QTest::newRow("empty installer hash") << "empty installer hash"
                                              << "update failed: manifest validation failed - Required field for "
                                                 "platform 'windows' must not be empty: installer_sha256";
        QTest::newRow("package on another host") << "foreign package host"
                                                 << "update failed: manifest validation failed - Update URL host "
                                                    "does not match manifest host";
        QTest::newRow("no forced version") << "no forced version"
                                           << "update not required";
        QTest::newRow("installed is newer than the package") << "downgrade"
                                                             << "update failed: invalid force update configuration - ";
    }
    void endingsBeforeTheDecision()
    {
        QFETCH(QString, situation);
        QFETCH(QString, lastLine);
        Machine machine;
        // Declared after machine and therefore destroyed before it, so the lock is let go while
        // the simulated machine still exists.
        MutexHolder holder;
        if (situation == "no record") {
            QVERIFY(InstallRegistry::clearInstallationState(InstallScope::LocalMachine));
        } else if (situation == "lock held") {
            // The name is built by the same function from the same root and scope as the run's own
            // lock, otherwise the two would not meet. A result of 0 confirms that the holder has
            // the mutex before the run starts.
            QCOMPARE(
                holder.start(UpdateCore::InstallOperationLock::mutexNameFor(machine.root, InstallScope::LocalMachine),
                    Platform::MutexAccess::Administrators),
                qint64(0));
        } else if (situation == "main executable gone") {
            QVERIFY(QFile::remove(machine.root + "/Zentrova.exe"));
            // The test itself has just removed the executable, so the snapshot is taken again.
            // Otherwise the comparison after the run would blame the run for the missing file.
            machine.oldTree = treeOf(machine.root);
        } else if (situation == "foreign package host") {
            // The URL points to the same test server and differs only in the host's name, so the
            // refusal can come only from comparing the host texts, not from a download that fails.
            machine.manifest.insert(
                "zip_url", machine.server.url("/zentrova/package.zip", QStringLiteral("localhost")).toString());
        } else if (situation == "zip size 0") {
            machine.manifest.insert("zip_size", 0);
        } else if (situation == "empty installer hash") {
            machine.manifest.insert("installer_sha256", "");
        } else if (situation == "no forced version") {
            machine.manifest.remove("force_update_version");
        } else if (situation == "downgrade") {
            // The record claims 3.0.0 while the manifest offers and forces 2.0.0. Installing that
            // would go backwards, so the run has to end as a configuration error and not as an
            // update or as up to date.
            machine.record.installedVersion = "3.0.0";
            QVERIFY(InstallRegistry::writeInstallationState(machine.record));
        }
        // For "manifest 404" nothing is published at all, so the request finds no route. For
        // "empty manifest" only that one route exists, answering successfully with no body.
        if (situation == "empty manifest")
            machine.server.setRoute("/zentrova/manifest.json", Response::ok(QByteArray()));
        else if (situation != "manifest 404")
            machine.serve();
        QVERIFY(machine.startNotifier());
        // Read after the situation was set up, so that it holds the changed record, such as
        // version 3.0.0 or none at all, and the later comparison shows only what the run did.
        const InstallationState before = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        machine.worker.runForceUpdateCheck();

        QVERIFY(!machine.worker.running);
        // Only an installation found up to date counts as a run that did its job.
        QCOMPARE(machine.worker.lastRunSucceeded, situation == "no forced version");
        // The last line (of several for a multi-line text) is what the run ended with.
        const QStringList log = runLog();
        // The search keeps the last match, so a similar earlier line does not count as the ending;
        // -1 means that no line matched.
        qsizetype ending = -1;
        for (qsizetype i = 0; i < log.size(); ++i)
            if (log[i].startsWith(lastLine))
                ending = i;
        // The match may be one of the last three lines, which leaves room for a text that spans
        // several. With 5 lines logged the index has to be 2 or more. With 2 lines the lower limit
        // would be -1, so the test for 0 is needed as well.
        QVERIFY2(ending >= 0 && ending >= log.size() - 3, qPrintable(log.join('\n')));
        QCOMPARE(messagesContaining("force update check started").size(), 1);
        // In these rows the table holds the complete text, so the prefix check is sharpened to
        // equality. For the empty manifest this proves that nothing follows the dash.
        if (situation == "empty manifest" || situation == "zip size 0" || situation == "empty installer hash")
            QCOMPARE(log.last(), lastLine);
        QCOMPARE(machine.trackedEvents(), QStringList());
        if (situation == "no record") // the notifier of an unknown installation is not trusted
            QVERIFY(Platform::readSessionMessages(1).empty() && Platform::readSessionMessages(0).empty());
        else
            QCOMPARE(machine.notifierMessages(), QStringList());
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        // None of these endings may get as far as the download: the manifest alone, or the state
        // of the machine, has to decide.
        QCOMPARE(machine.server.requests("/zentrova/package.zip").size(), 0);

        const InstallationState after = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        if (situation == "main executable gone") {
            QVERIFY(!after.found);
            QVERIFY(!uninstallEntryExists());
            // The reason is logged once on a line of its own, besides the line saying that the
            // record was cleared. The record and the uninstall entry go together.
            QVERIFY(messagesContaining("installation state is not usable for force update - ").size() == 1);
        } else {
            QCOMPARE(after.found, before.found);
            QCOMPARE(after.installedVersion, before.installedVersion);
        }
        // Only the check time may change, and only once the record was usable.
        if (situation == "lock held")
            QCOMPARE(after.lastUpdateCheck, before.lastUpdateCheck);
        else if (after.found)
            QVERIFY(after.lastUpdateCheck > before.lastUpdateCheck);
    }

    // A hive that cannot be read is no missing installation: whichever scope records it, the run
    // ends naming the hive and the cause and writes nothing (both hives, the installation and the
    // Status folder stay as they were); once the hive is put back the next run finds the
    // installation: it updates it, or, where the manifest forces nothing (to keep the table quick),
    // finds it up to date.
    void damagedHive_data()
    {
        // Six kinds of damage and the denied key, each for two scopes, make 14 rows. Only the two
        // "random bytes" rows run a full update after the repair; the other twelve end with
        // "update not required".
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("updateWhenMended");
        const QString corrupt = QStringLiteral("The configuration registry database is corrupt.");
        for (const InstallScope scope : { InstallScope::LocalMachine, InstallScope::CurrentUser }) {
            const QString scopeText = InstallRegistry::scopeToString(scope);
            for (const char* damage :
                { "truncated", "zero-length", "random bytes", "another schema", "folder", "FIFO" })
                QTest::addRow("%s, %s", qPrintable(scopeText), damage)
                    << int(scope) << damage << corrupt << (QByteArray(damage) == "random bytes");
            // Here the file is intact and only opening the key fails, so the cause differs from
            // the corruption text. The run must still not take the refusal for a missing record.
            QTest::addRow("%s, record key denied", qPrintable(scopeText))
                << int(scope) << "denied" << QStringLiteral("Access is denied.") << false;
        }
    }
    // The test has two runs: one against the damaged hive, which must leave everything alone, and
    // one after the original bytes are back, which must find the installation again.
    void damagedHive()
    {
        QFETCH(int, scope);
        QFETCH(QString, damage);
        QFETCH(QString, cause);
        QFETCH(bool, updateWhenMended);
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        const auto hiveOf = [](InstallScope of) {
            return QString::fromStdWString(
                Platform::registryHivePath(of == InstallScope::LocalMachine ? Platform::RegistryHive::LocalMachine
                                                                            : Platform::RegistryHive::CurrentUser));
        };
        // The record is moved, not copied: the machine-wide one is cleared first, so that the
        // damaged user hive is the only place that knows of the installation. The worker's
        // preferred scope has to follow, because the expected message names that hive.
        if (InstallScope(scope) == InstallScope::CurrentUser) {
            // The same installation, recorded per user.
            QVERIFY(InstallRegistry::clearInstallationState(InstallScope::LocalMachine));
            machine.record.scope = InstallScope::CurrentUser;
            QVERIFY(InstallRegistry::writeInstallationState(machine.record));
            machine.worker.preferredScope = InstallScope::CurrentUser;
        }
        const QString hive = hiveOf(InstallScope(scope));
        const QString otherHive = hiveOf(
            InstallScope(scope) == InstallScope::LocalMachine ? InstallScope::CurrentUser : InstallScope::LocalMachine);
        // Taken after the record was moved to its scope and before the damage. These bytes are
        // written back later, so they have to contain the record that the second run is to find.
        const QByteArray intact = Sandbox::readFile(hive);
        QVERIFY(!intact.isEmpty());
        const QString hiveName = InstallScope(scope) == InstallScope::LocalMachine ? "HKLM" : "HKCU";

        // Each branch leaves something different at the hive's path. The random bytes keep the
        // original length, and the renamed tables swap four letters for four, so the file's size
        // gives neither away.
        if (damage == "truncated") {
            QVERIFY(Sandbox::writeFile(hive, intact.left(intact.size() / 2)));
        } else if (damage == "zero-length") {
            QVERIFY(Sandbox::writeFile(hive, QByteArray()));
        } else if (damage == "random bytes") {
            QByteArray noise(intact.size(), Qt::Uninitialized);
            for (char& byte : noise)
                byte = char(QRandomGenerator::global()->bounded(256));
            QVERIFY(Sandbox::writeFile(hive, noise));
        } else if (damage == "another schema") {
            // The hive's own tables under other names: a sound database, of another schema.
            QVERIFY(Sandbox::writeFile(hive, QByteArray(intact).replace("keys", "kexs").replace("vals", "vxls")));
        } else if (damage == "folder" || damage == "FIFO") {
            QVERIFY(QFile::remove(hive));
            // Opening a FIFO for reading normally blocks until a writer appears, so a run that
            // opened the path without looking at its kind first would hang here instead of
            // failing.
            if (damage == "folder")
                QVERIFY(QDir().mkpath(hive));
            else
                QCOMPARE(::mkfifo(QFile::encodeName(hive).constData(), 0644), 0);
        } else {
            // The arguments are the operation, the error code, whether the fault is used up after
            // one hit, and the target. It has to stay active here, since the run may open the key
            // more than once.
            Platform::Faults::add("registry.openKey", 5, false, (hiveName + "\\" + kRecordKey).toStdWString());
        }
        // Only a regular file is read for the later comparison, since reading the FIFO would block
        // the test itself. For a folder or FIFO the unchanged kind is the proof instead.
        const Platform::EntryKind damagedKind = Platform::entryKind(hive.toStdWString());
        const bool damagedFile = damagedKind == Platform::EntryKind::File;
        const QByteArray damaged = damagedFile ? Sandbox::readFile(hive) : QByteArray();
        const QByteArray other = Sandbox::readFile(otherHive);
        const QString status = UpdateCore::scopedUpdaterRuntimePaths(InstallScope(scope), machine.home).statusDirectory;
        const QStringList statusBefore = entriesOf(status);

        machine.worker.runForceUpdateCheck();

        QVERIFY(!machine.worker.lastRunSucceeded);
        QCOMPARE(runLog().last(),
            QStringLiteral("installation state cannot be read - The registry hive %1 (%2) cannot be read: %3")
                .arg(hiveName, QDir::toNativeSeparators(hive), cause));
        QCOMPARE(messagesContaining("installation state not found"), QStringList());
        QCOMPARE(Platform::entryKind(hive.toStdWString()), damagedKind);
        if (damagedFile)
            QCOMPARE(Sandbox::readFile(hive), damaged);
        QCOMPARE(Sandbox::readFile(otherHive), other);
        QCOMPARE(entriesOf(status), statusBefore);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        // The run ends before it asks the server for anything, as without a record there is
        // nothing to compare a manifest with.
        QCOMPARE(machine.server.requests("/zentrova/manifest.json").size(), 0);

        // The hive mended, the next run finds the installation and updates it.
        Platform::Faults::clear();
        // rmdir() removes only an empty folder, so this also fails if the run put a file into the
        // folder that stands in the hive's place.
        if (damagedKind == Platform::EntryKind::Directory)
            QVERIFY(QDir().rmdir(hive));
        else
            QVERIFY(Platform::deleteFile(hive.toStdWString()) == 0);
        QVERIFY(Sandbox::writeFile(hive, intact));
        // The changed manifest has to be served again to take effect. Without a forced version the
        // second run stops at the comparison, which still proves that the record was found.
        if (!updateWhenMended) {
            machine.manifest.remove("force_update_version");
            machine.serve();
        }
        machine.worker.runForceUpdateCheck();
        QCOMPARE(runLog().last(), updateWhenMended ? QStringLiteral("update successful") : "update not required");
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope(scope)).installedVersion,
            updateWhenMended ? QStringLiteral("2.0.0") : QStringLiteral("1.0.0"));
    }

    // A recorded version that is blank or no version at all counts as the oldest, 0.0.0: the
    // required update goes ahead as for any older version.
    void unusableRecordedVersionCountsAsOldest_data()
    {
        QTest::addColumn<QString>("recorded");
        // With nothing usable recorded the start event names the package's version, 2.0.0. The
        // text "one" is no version either, but it is recorded, so it is reported as it stands.
        QTest::addColumn<QString>("trackedVersion"); // the start report names what is recorded, if anything
        QTest::newRow("empty") << QString() << "2.0.0";
        QTest::newRow("blank") << "   "
                               << "2.0.0";
        QTest::newRow("not a version") << "one"
                                       << "one";
    }
    void unusableRecordedVersionCountsAsOldest()
    {
        QFETCH(QString, recorded);
        QFETCH(QString, trackedVersion);
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        // A product without a version resource, so reading the record cannot take the version from it.
        QByteArray withoutVersion = helperBytes();
        // The length 12 is given because the name has 11 characters and its closing zero byte
        // belongs to the match. The replacement has the same 12 bytes, so nothing behind it in the
        // file moves.
        const QByteArray section(".zv_version\0", 12);
        withoutVersion.replace(section, QByteArray(".zv_nothing\0", 12));
        QVERIFY(Sandbox::writeFile(machine.record.mainExePath, withoutVersion));
        // Checks the test's own premise: if a version could still be read from the executable, the
        // fallback to 0.0.0 would not be exercised.
        QVERIFY(UpdateCore::componentFileVersion(machine.record.mainExePath).isEmpty());
        machine.record.installedVersion = recorded;
        QVERIFY(InstallRegistry::writeInstallationState(machine.record));
        // The executable has just changed, so the marker is written again with its new hash. The
        // uninstaller keeps its bytes and therefore its hash.
        QVERIFY(UpdateCore::writeInstallMarker(machine.record, sha256(withoutVersion),
            machine.root + QStringLiteral("/uninstall.exe"), sha256(helperBytes())));
        // The record gives the text back trimmed: three blanks read as an empty version, while
        // "one" stays "one".
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            recorded.trimmed());
        machine.serve();
        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const qsizetype fallback = log.indexOf("installed version missing or invalid; falling back to 0.0.0");
        QVERIFY2(fallback >= 0, qPrintable(log.join('\n')));
        // Takes the four lines right after the fallback line, so their order is checked and not
        // just their presence.
        QCOMPARE(log.mid(fallback + 1, 4),
            QStringList({ "installed version: 0.0.0", "package version: 2.0.0", "force update version: 2.0.0",
                "update required" }));
        QCOMPARE(log.last(), QStringLiteral("update successful"));
        QCOMPARE(Sandbox::readFile(machine.root + "/new.dll"), QByteArray("new dll"));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("2.0.0"));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ QStringLiteral("force-update-start|started|%1|").arg(trackedVersion),
                QStringLiteral("force-update-success|success|2.0.0|") }));
    }

    void packageFailures_data()
    {
        // The code is what the failure event carries. A package that arrived but is wrong counts
        // as a failed verification, one that did not arrive as a failed download.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("not found") << "404"
                                   << "download_failed"
                                   << "update failed: Failed to download package: ";
        QTest::newRow("other bytes") << "hash"
                                     << "verification_failed"
                                     << "update failed: Package SHA256 verification failed.";
        QTest::newRow("shorter") << "size"
                                 << "verification_failed"
                                 << "update failed: Package size mismatch.";
    }
    void packageFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, code);
        QFETCH(QString, lastLine);
        Machine machine;
        machine.serve();
        if (failure == "404") {
            machine.server.setRoute("/zentrova/package.zip", Response::withStatus(404, "gone"));
        } else if (failure == "hash") {
            QByteArray other = machine.package;
            // XOR with 0x55 changes any byte, for example 0x00 to 0x55, so the package is sure to
            // differ. Its length stays the same, so the size check passes and the hash has to find
            // the difference.
            other[other.size() - 1] = char(other.at(other.size() - 1) ^ 0x55);
            machine.server.setRoute("/zentrova/package.zip", Response::ok(other));
        } else {
            // The first 100 bytes have another hash as well, yet the expected text is about the
            // size, so the size has to be judged before the hash.
            machine.server.setRoute("/zentrova/package.zip", Response::ok(machine.package.left(100)));
        }
        QVERIFY(machine.startNotifier());
        machine.worker.runForceUpdateCheck();

        QVERIFY(!machine.worker.lastRunSucceeded);
        const QString last = runLog().last();
        QVERIFY2(last.startsWith(lastLine), qPrintable(last));
        QCOMPARE(messagesContaining("update failed").size(), 1);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        // The user sees the same message for all three failures; only the log line and the tracked
        // code tell them apart.
        QCOMPARE(machine.notifierMessages(), QStringList({ kInfoMessage, kDownloadFailedMessage }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|") + code }));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("1.0.0"));
    }

    void installFailureKeepsTheOldTree()
    {
        // The package unpacks well but holds Other.exe instead of the main executable. Hash and
        // size in the manifest are made to match it, so it passes the verification and is refused
        // only by the installer.
        Machine machine;
        ZipWriter zip;
        zip.addFile("Zentrova-2.0/Other.exe", helperBytes(), 0755);
        machine.package = zip.bytes();
        machine.manifest.insert("zip_sha256", sha256(machine.package));
        machine.manifest.insert("zip_size", machine.package.size());
        machine.serve();
        QVERIFY(machine.startNotifier());
        machine.worker.runForceUpdateCheck();

        const QString installerError = QStringLiteral("The extracted package does not contain Zentrova.exe.");
        QVERIFY(!machine.worker.lastRunSucceeded);
        QCOMPARE(runLog().last(), QStringLiteral("update failed: ") + installerError);
        // The refusal has to come before or be undone without any trace: the old files are as they
        // were, and no backup, download or unpacked folder stays.
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        QCOMPARE(entriesOf(machine.stagingFolder()), QStringList());
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("error|Zentrova update failed|%1|popup").arg(installerError) }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|install_failed") }));
    }

    // A stop while the package trickles in ends the run within a second: it is logged as the stop
    // it is, no failure, its file goes, nothing is reported. A stop in the grace period ends the
    // run before the installer starts.
    void stopsEndTheRunQuietly_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("serviceStop");
        QTest::newRow("worker stop in the download") << "download" << false;
        QTest::newRow("service stop in the download") << "download" << true;
        QTest::newRow("stop in the grace period") << "grace" << false;
    }
    void stopsEndTheRunQuietly()
    {
        QFETCH(QString, moment);
        QFETCH(bool, serviceStop);
        Machine machine;
        // Without notifications the grace period is skipped, so the run goes straight to the
        // download that this row wants to stop.
        if (moment == "download")
            machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        if (moment == "download") {
            // 16 bytes every 100 ms are 160 bytes a second, so a package of 16000 bytes would take
            // 100 seconds. The stop therefore arrives in the middle of the transfer.
            Response trickle = Response::ok(machine.package);
            trickle.trickleBytes = 16;
            trickle.trickleIntervalMs = 100;
            machine.server.setRoute("/zentrova/package.zip", trickle);
        }
        QVERIFY(machine.startNotifier());

        const auto requestStop = [&] {
            if (serviceStop)
                g_serviceStopRequested = true;
            else
                machine.worker.stop();
        };
        // Started only when a stop is requested. isValid() after the run thus proves that the stop
        // happened at all, and elapsed() measures how long the run took to end.
        QElapsedTimer sinceStop;
        QTimer watcher;
        watcher.setInterval(10);
        // The timer lives in the test's thread, which is busy inside the run, so it fires only
        // while the run processes events. It waits for the package request, so that the stop
        // cannot come before the download, and then stops itself so that only one stop is
        // requested.
        connect(&watcher, &QTimer::timeout, &machine.worker, [&] {
            if (machine.server.requests("/zentrova/package.zip").isEmpty())
                return;
            watcher.stop();
            sinceStop.start();
            requestStop();
        });
        if (moment == "download")
            watcher.start();
        else
            machine.worker.graceSleepHook = [&](int, const std::function<bool()>& stopping) {
                // After the request the run's own predicate has to report the stop. The hook then
                // returns false, which says that the wait was cut short.
                sinceStop.start();
                requestStop();
                return !stopping();
            };
        machine.worker.runForceUpdateCheck();
        QVERIFY(sinceStop.isValid());
        // Far inside the 8 s grace period and the transfer's time-out that a missed stop would wait for.
        QVERIFY2(sinceStop.elapsed() < 4000, qPrintable(QString::number(sinceStop.elapsed())));

        QCOMPARE(messagesContaining("update failed"), QStringList());
        QCOMPARE(runLog().last(), kServiceStoppingError);
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        // A stop makes the worker ask to quit although quitAfterRun was not set.
        QCOMPARE(machine.quits, 1);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        g_serviceStopRequested = false;
        const QStringList messages = machine.notifierMessages();
        QVERIFY2(messages == (moment == "grace" ? QStringList({ kInfoMessage }) : QStringList()),
            qPrintable(messages.join('\n')));
        // The start was already reported when the stop came. Neither a success nor a failure may
        // follow it.
        QCOMPARE(machine.trackedEvents(), QStringList({ kStartTracked }));

        // After a stop of the worker no run starts.
        if (!serviceStop) {
            // The count stays at the one start line of the first run. The service stop row is left
            // out, as its flag has been cleared above and would no longer hold a run back.
            machine.worker.runForceUpdateCheck();
            QCOMPARE(messagesContaining("force update check started").size(), 1);
        }
    }
};

// Runs the tests under a QCoreApplication, which gives timers and sockets an event loop without
// needing a display. The .moc include below is needed because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(TestForceUpdateRun)
#include "tst_forceupdaterun.moc"

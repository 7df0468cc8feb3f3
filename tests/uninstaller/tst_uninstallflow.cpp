/*
 * Runs the real uninstaller against sandbox installations and follows it from its arguments to its
 * exit code: silent and confirmed removal, hand-over to an elevated copy, lock conflicts, leftover
 * registry entries and the version it reports. Tests prepare a SandboxInstallation, where needed
 * add faults, scripted answers or a lock holder, and only then call run(). Results are read from
 * outside through the log, the dialog records, the tracked requests, the files and the registry.
 * Log and dialog records build up over several runs of one installation, so later checks must
 * allow for the earlier runs. Removal, and the work of an elevated copy, can outlast run() and has
 * to be waited for.
 */
#include "sandboxinstallation.h"

#include "installregistry.h"

#include <platform/dialogs.h>
#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/platform.h>
#include <platform/registry.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

using namespace UpdateCore;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

// Returns the boxes of the whole session in the order shown, so a second run on the same
// installation adds to the list and does not start a new one.
std::vector<Platform::Dialogs::DialogRecord> dialogs()
{
    return Platform::Dialogs::readDialogRecords(Platform::currentSessionId());
}

// Ended processes whose parent is gone wait as zombies until the system reaps them.
bool isRunning(uint32_t processId)
{
    const QByteArray stat = Sandbox::readFile(QStringLiteral("/proc/%1/stat").arg(processId));
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain a parenthesis or a space, so the last one counts. In "42 (a) b) S 1" the last ')' is
    // at index 8, and index 10 holds 'S'.
    const qsizetype state = stat.lastIndexOf(')') + 2;
    // Without any ')', as in empty content, lastIndexOf gives -1 and state becomes 1, which the
    // first test turns into "not running". The size test guards the index against a cut-off line.
    return state > 1 && state < stat.size() && stat[state] != 'Z';
}

} // namespace

// The real uninstaller, provisioned into sandbox installations, from its command line to its exit code.
class TestUninstallFlow : public QObject {
    Q_OBJECT

private slots:
    // Kestrad carries this very uninstaller as resource 2203; provisioning writes it as "uninstall.exe" (every
    // installation here is provisioned so, and the other cases run it).
    void kestradCarriesTheProvisionedUninstaller()
    {
#ifndef ZENTROVA_KESTRAD
        QSKIP("The service program is not part of this build.");
#else
        const QByteArray program = Sandbox::readFile(QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM));
        // An empty byte array is contained in any other, so without this check an unreadable
        // program file would let the search further down succeed for no reason.
        QVERIFY(program.size() > 1024);
        QProcess nm;
        nm.start(QStringLiteral("/usr/bin/nm"), { QStringLiteral("--defined-only"), QStringLiteral(ZENTROVA_KESTRAD) });
        QVERIFY(nm.waitForFinished(30000));
        qulonglong begin = 0, end = 0;
        for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
            // A defined symbol is printed as address, type and name, for example "0000000000004010
            // D zv_resource_2203_begin", which gives begin = 0x4010. Lines with another number of
            // fields are passed over before fields[2] is read.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() == 3 && fields[2] == "zv_resource_2203_begin")
                begin = fields[0].toULongLong(nullptr, 16);
            else if (fields.size() == 3 && fields[2] == "zv_resource_2203_end")
                end = fields[0].toULongLong(nullptr, 16);
        }
        // Zero means the symbol was not found. A missing end symbol needs no check of its own,
        // since the unsigned difference below then wraps to a huge number and cannot equal the
        // size.
        QVERIFY(begin != 0);
        QCOMPARE(end - begin, qulonglong(program.size()));
        // The symbols prove only the length of the resource. This proves that its bytes are in the
        // service program.
        QVERIFY(Sandbox::readFile(QStringLiteral(ZENTROVA_KESTRAD)).contains(program));

        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        QCOMPARE(QFileInfo(installation.uninstaller).fileName(), QStringLiteral("uninstall.exe"));
        QCOMPARE(QFileInfo(installation.uninstaller).path(), installation.root);
        QVERIFY(Sandbox::readFile(installation.uninstaller) == program);
#endif
    }

    void silentPerUserRemoval()
    {
        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 0);
        QVERIFY(installation.waitUntilRemoved());
        QVERIFY(!QFileInfo::exists(installation.desktopLink));
        QVERIFY(!QFileInfo::exists(installation.startMenuLink));
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        RegistryKey key;
        // RegistryKey::open returns an error code with 0 for success, so a non-zero result is what
        // shows the Programs and Features entry to be gone.
        QVERIFY(RegistryKey::open(
                    RegistryHive::CurrentUser, InstallRegistry::uninstallRegistrySubKey().toStdWString(), &key)
            != 0);
        RegistryKey run;
        // The Run key is shared with other programs and must survive, only the two values may go.
        // It also has to open here, or the failed reads below would prove nothing.
        QCOMPARE(
            RegistryKey::open(RegistryHive::CurrentUser, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &run),
            0u);
        for (const wchar_t* name : { L"ZentrovaVellion", L"ZentrovaUpdateBackground" }) {
            std::wstring value;
            QVERIFY(run.readString(name, &value) != 0);
        }
        QVERIFY(dialogs().empty());

        const QStringList events = installation.trackedEvents();
        QCOMPARE(events.size(), 2);
        // The '&' on both sides of the version makes the match exact, so that 3.1.40 would not
        // pass for 3.1.4.
        QVERIFY2(events[0].startsWith(QStringLiteral("/track/uninstall-start?"))
                && events[0].contains(QStringLiteral("&version=3.1.4&"))
                && events[0].endsWith(QStringLiteral("&result=started")),
            qPrintable(events[0]));
        QVERIFY2(events[1].startsWith(QStringLiteral("/track/uninstall-success?"))
                && events[1].endsWith(QStringLiteral("&result=success")),
            qPrintable(events[1]));
        const QString log = installation.log();
        // Checks only that these lines are present, not their order.
        for (const char* line : { "] uninstall started\r\n", "] install lock acquired\r\n", "] uninstall completed\r\n",
                 "] cleanup batch launched with inherited process token\r\n", "] install lock released\r\n" })
            QVERIFY2(log.contains(QLatin1String(line)), qPrintable(log));
    }

    // Registry entries that stay (a denied Run value, a busy hive) are each named and make the run fail, even
    // when silent; like files that stay, they keep the uninstaller, its marker and the Programs and Features
    // entry, so that a later run finishes once the cause is gone.
    void registryEntriesThatStayAreReported()
    {
        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        const std::wstring recordKey = L"HKCU\\SOFTWARE\\Zentrova\\Zentrova";
        // True while a later run still has what it needs: the program, its marker and the entry
        // that leads the user to it. It looks afresh at each call, so it serves after both failed
        // runs.
        const auto keptForAnotherRun = [&] {
            RegistryKey entry;
            return QFileInfo::exists(installation.uninstaller)
                && QFileInfo::exists(installation.root + QStringLiteral("/.Zentrova/install.marker.json"))
                && RegistryKey::open(
                       RegistryHive::CurrentUser, InstallRegistry::uninstallRegistrySubKey().toStdWString(), &entry)
                == 0;
        };
        // Two faults are set, yet the first run is expected to report one entry. The record key is
        // not counted among the failures while the Run value is stuck, and the record is still
        // found afterwards.
        Platform::Faults::add("registry.deleteTree", Platform::Error::Busy, false, recordKey);
        Platform::Faults::add("registry.deleteValue", Platform::Error::AccessDenied, false,
            L"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\ZentrovaVellion");
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 1);

        QString log = installation.log();
        for (const char* line :
            { "] registry entry left in place: HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\"
              "ZentrovaVellion: Access is denied. (0x00000005)\r\n",
                "] uninstall incomplete: 1 registry entries could not be removed\r\n" })
            QVERIFY2(log.contains(QLatin1String(line)), qPrintable(log));
        QVERIFY2(!log.contains(QLatin1String("] uninstall completed")), qPrintable(log));
        QVERIFY(keptForAnotherRun());
        QVERIFY(InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        const QStringList events = installation.trackedEvents();
        QCOMPARE(events.size(), 2);
        // Leftover registry entries make the run a failure for tracking as well, although the
        // uninstall had started normally.
        QVERIFY2(events[1].startsWith(QStringLiteral("/track/uninstall-failed?"))
                && events[1].contains(QStringLiteral("registry_cleanup_failed")),
            qPrintable(events[1]));
        auto shown = dialogs();
        QCOMPARE(shown.size(), size_t(1));
        QVERIFY(shown[0].caption == L"Uninstall Incomplete");
        QVERIFY(shown[0].text.find(L"\\Run\\ZentrovaVellion: ") != std::wstring::npos);
        QVERIFY(shown[0].text.find(L"then run uninstall again.") != std::wstring::npos);

        // The Run value can go now; the record that stays keeps the entry that leads here.
        Platform::Faults::clear();
        Platform::Faults::add("registry.deleteTree", Platform::Error::Busy, false, recordKey);
        // The log goes on growing from run to run. Cutting it at the old length leaves only the
        // second run's lines, otherwise the first run's complaint about ZentrovaVellion would
        // break the check that the name no longer appears.
        const qsizetype logged = log.size();
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 1);
        log = installation.log().mid(logged);
        QVERIFY2(log.contains(QLatin1String("] registry entry left in place: HKCU\\SOFTWARE\\Zentrova\\Zentrova: The "
                                            "requested resource is in use. (0x000000AA)\r\n")),
            qPrintable(log));
        QVERIFY2(!log.contains(QLatin1String("ZentrovaVellion")), qPrintable(log));
        QVERIFY(keptForAnotherRun());
        shown = dialogs();
        // One box from each failed run, so the second run's box is at index 1.
        QCOMPARE(shown.size(), size_t(2));
        QVERIFY(shown[1].text.find(L"HKCU\\SOFTWARE\\Zentrova\\Zentrova: ") != std::wstring::npos);

        Platform::Faults::clear();
        // With no fault left, the same program finishes what two incomplete runs kept, which shows
        // that they left enough behind to start from.
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 0);
        QVERIFY(installation.waitUntilRemoved());
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        RegistryKey entry;
        QVERIFY(RegistryKey::open(
                    RegistryHive::CurrentUser, InstallRegistry::uninstallRegistrySubKey().toStdWString(), &entry)
            != 0);
        RegistryKey run;
        QCOMPARE(
            RegistryKey::open(RegistryHive::CurrentUser, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &run),
            0u);
        std::wstring value;
        QVERIFY(run.readString(L"ZentrovaVellion", &value) != 0);
    }

    void confirmation()
    {
        // A folder name is no option: only the command-line arguments make a run silent.
        SandboxInstallation installation(InstallScope::CurrentUser, QStringLiteral("Programs/silent/Zentrova"));
        QVERIFY(installation.ready);
        // No answer is scripted yet, and the box is recorded as answered "No". Declining is a
        // normal end with exit code 0, unlike a declined elevation, which gives 1.
        QCOMPARE(installation.run({}), 0);
        const auto shown = dialogs();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Zentrova"));
        QCOMPARE(shown[0].text,
            std::wstring(L"Are you sure you want to uninstall Zentrova?\n\nThis will remove the application, updater "
                         L"broker, user notifications, shortcuts, and update cache."));
        QCOMPARE(shown[0].buttons, std::wstring(L"yesno"));
        QCOMPARE(shown[0].icon, std::wstring(L"question"));
        QCOMPARE(shown[0].answer, std::wstring(L"No"));
        QVERIFY(installation.intact());
        // The question comes before the first request and before the lock, so a "No" leaves no
        // trace of either.
        QVERIFY(installation.trackedEvents().isEmpty());
        QVERIFY(!installation.log().contains(QStringLiteral("install lock")));

        // Yes, then the completion box.
        Platform::Dialogs::scriptAnswer(L"Uninstall Zentrova", L"Yes");
        QCOMPARE(installation.run({}), 0);
        QVERIFY(installation.waitUntilRemoved());
        const auto all = dialogs();
        // The list still holds the first run's question at index 0. The second run adds its
        // question at 1 and the completion box at 2.
        QCOMPARE(all.size(), size_t(3));
        QCOMPARE(QString::fromStdWString(all[1].answer), QStringLiteral("Yes"));
        QCOMPARE(QString::fromStdWString(all[2].caption), QStringLiteral("Uninstall Complete"));
        QCOMPARE(QString::fromStdWString(all[2].text),
            QStringLiteral("Zentrova has been uninstalled. Any remaining locked files are scheduled for cleanup."));
        QCOMPARE(QString::fromStdWString(all[2].icon), QStringLiteral("information"));
        // The completion box does not force itself to the front, whereas the "Uninstall Blocked"
        // box is expected to.
        QVERIFY(!all[2].foreground);
        QCOMPARE(installation.trackedEvents().size(), 2);
    }

    void machineWideHandOver_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("declined");
        QTest::newRow("silent: elevated copy removes") << true << false;
        QTest::newRow("not silent: only the elevated copy asks") << false << false;
        QTest::newRow("declined") << true << true;
    }

    void machineWideHandOver()
    {
        QFETCH(bool, silent);
        QFETCH(bool, declined);
        SandboxInstallation installation(InstallScope::LocalMachine);
        QVERIFY(installation.ready);
        // Makes the first process see itself as not elevated, so it must start an elevated copy
        // instead of removing anything itself.
        Platform::Faults::add("elevation.notElevated", 5, false);
        if (declined)
            Platform::Faults::add("runas.declined", 1223, false);
        // This is the exit code of the first process only. 0 means that the work was handed over,
        // not that it is done, so the checks for the copy have to wait for it.
        QCOMPARE(
            installation.run(silent ? QStringList { QStringLiteral("/silent") } : QStringList()), declined ? 1 : 0);
        if (declined) {
            // A declined elevation must end the run before any change and before any request, and
            // it shows its box even though the run is silent.
            QVERIFY(installation.intact());
            const auto shown = dialogs();
            QCOMPARE(shown.size(), size_t(1));
            QCOMPARE(shown[0].caption, std::wstring(L"Elevation Required"));
            QCOMPARE(shown[0].text,
                std::wstring(L"Administrator approval is required to uninstall this machine-wide installation."));
            QCOMPARE(shown[0].icon, std::wstring(L"error"));
            QVERIFY(installation.trackedEvents().isEmpty());
            QVERIFY(installation.log().contains(
                QStringLiteral("] uninstall blocked: machine-wide uninstall requires elevation\r\n")));
            return;
        }
        if (!silent) {
            // The copy started without "/silent" asks (and is answered No); the first process never asked.
            QDeadlineTimer deadline(15000);
            while (dialogs().empty() && !deadline.hasExpired())
                QThread::msleep(20);
            const auto shown = dialogs();
            QCOMPARE(shown.size(), size_t(1));
            QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Zentrova"));
            // A process id other than the first one's proves that the elevated copy asked.
            QVERIFY(shown[0].processId != installation.lastProcessId);
            // The copy may still be working after its box is recorded. Looking at the files before
            // it has ended could miss a removal that is yet to come.
            while (isRunning(shown[0].processId) && !deadline.hasExpired())
                QThread::msleep(20);
            QVERIFY(!deadline.hasExpired());
            QVERIFY(installation.intact());
            QVERIFY(installation.trackedEvents().isEmpty());
            return;
        }
        // The detached elevated copy does the work, silently as it was asked.
        QVERIFY(installation.waitUntilRemoved());
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
        QVERIFY(!QFileInfo::exists(installation.startMenuLink));
        QVERIFY(dialogs().empty());
        // The copy runs detached, so its requests may arrive after the files are gone. Waiting for
        // both avoids counting too early.
        QVERIFY(installation.server.waitForRequests(2));
        QVERIFY(installation.log().contains(
            QStringLiteral("] machine-wide update service removed before filesystem cleanup\r\n")));
    }

    // An update holding the lock through the library blocks the uninstall; one that died holding it does not.
    void lockOfAnUpdate_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("box"); // empty: the uninstall goes on
        QTest::addColumn<QString>("logged");
        // In this row and the next the run must stop, but with different texts: a lock owned by
        // someone else is a conflict, one that cannot be created is an error.
        QTest::newRow("held") << QStringLiteral("held")
                              << QStringLiteral("Another installation, update, or uninstall is already in progress "
                                                "for this Zentrova installation.")
                              << QStringLiteral("install lock conflict: another operation already owns the install "
                                                "lock");
        QTest::newRow("cannot be created")
            << QStringLiteral("create fails") << QStringLiteral("Windows could not create the uninstall safety lock.")
            << QStringLiteral("install lock error: CreateMutex failed");
        // When the owner of a Windows mutex dies, the next one to wait for it still becomes its
        // owner. The run is therefore expected to log the lock as acquired and go on.
        QTest::newRow("abandoned") << QStringLiteral("abandoned") << QString()
                                   << QStringLiteral("install lock acquired");
    }

    void lockOfAnUpdate()
    {
        QFETCH(QString, state);
        QFETCH(QString, box);
        QFETCH(QString, logged);
        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        InstallLockHolder holder;
        if (state == QLatin1String("create fails")) {
            // The fault is tied to the name of this installation's lock, and no holder is started,
            // so creation itself is what fails.
            Platform::Faults::add("mutex.create", 5, false, installation.lockName().toStdWString());
        } else {
            // The update names the root in another form; the lock is the same.
            QVERIFY(holder.start(QString(installation.root).replace(QLatin1Char('/'), QLatin1Char('\\'))
                + QStringLiteral("\\data\\..\\")));
            if (state == QLatin1String("abandoned"))
                QVERIFY(holder.kill());
        }
        const int exitCode = installation.run({ QStringLiteral("/silent") });
        const QStringList events = installation.trackedEvents();
        QVERIFY2(installation.log().contains(QStringLiteral("] ") + logged + QStringLiteral("\r\n")),
            qPrintable(installation.log()));
        // The start request is sent before the lock is tried, so even a blocked run sends two:
        // start, then failure.
        QCOMPARE(events.size(), 2);
        if (box.isEmpty()) {
            QCOMPARE(exitCode, 0);
            QVERIFY(installation.waitUntilRemoved());
            QVERIFY(events[1].startsWith(QStringLiteral("/track/uninstall-success?")));
            return;
        }
        QCOMPARE(exitCode, 1);
        QVERIFY(installation.intact());
        const auto shown = dialogs();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Blocked"));
        QCOMPARE(QString::fromStdWString(shown[0].text), box);
        QCOMPARE(shown[0].icon, std::wstring(L"error"));
        QVERIFY2(events[1].startsWith(QStringLiteral("/track/uninstall-failed?"))
                && events[1].endsWith(QStringLiteral("&result=failed&error=lock_failed")),
            qPrintable(events[1]));
        // A run that never got the lock must not claim to have released it.
        QVERIFY(!installation.log().contains(QStringLiteral("install lock released")));
        // The holder can still release its lock, so the blocked run has not taken it away. The row
        // where creation fails has no holder to ask.
        if (state == QLatin1String("held"))
            QVERIFY(holder.release());
    }

    // The version sent with each request: the record's, or the Programs and Features one when that is blank.
    void trackedVersion_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("installedVersion");
        QTest::addColumn<QString>("sent");
        // The rows cover a plain value, one whose blanks must be trimmed, one that is nothing but
        // blanks, and no value at all. The last two fall back to 3.1.4 from the Programs and
        // Features entry.
        QTest::newRow("recorded") << true << QStringLiteral("2.0.1") << QStringLiteral("2.0.1");
        QTest::newRow("recorded with blanks") << true << QStringLiteral(" 2.0.1 ") << QStringLiteral("2.0.1");
        QTest::newRow("blank") << true << QStringLiteral("   ") << QStringLiteral("3.1.4");
        QTest::newRow("missing") << false << QString() << QStringLiteral("3.1.4");
    }

    void trackedVersion()
    {
        QFETCH(bool, present);
        QFETCH(QString, installedVersion);
        QFETCH(QString, sent);
        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        RegistryKey record;
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, L"SOFTWARE\\Zentrova\\Zentrova", &record), 0u);
        // An absent value is made by deleting it, because writing an empty string would still
        // leave a value in the record.
        QCOMPARE(present ? record.setString(L"InstalledVersion", installedVersion.toStdWString())
                         : record.deleteValue(L"InstalledVersion"),
            0u);
        // Held by an update, so the run ends after its two requests.
        InstallLockHolder holder;
        QVERIFY(holder.start(installation.root));
        // Exit code 1 is expected because of the held lock. It also confirms that the run stopped
        // there and removed nothing that the version depends on.
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 1);
        const QStringList events = installation.trackedEvents();
        QCOMPARE(events.size(), 2);
        // Start and failure must carry the same version. With '&' directly on both sides, a
        // version sent with its blanks would not match.
        for (const QString& event : events)
            QVERIFY2(event.contains(QStringLiteral("&version=") + sent + QLatin1Char('&')), qPrintable(event));
    }
};

QTEST_GUILESS_MAIN(TestUninstallFlow)
#include "tst_uninstallflow.moc"

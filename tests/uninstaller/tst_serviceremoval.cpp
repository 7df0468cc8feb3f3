/*
 * Qt tests that run the uninstaller's removal functions against the platform layer's services and
 * registry and against real processes and files. The service tests build a ServiceFixture, which
 * copies the helper program into a sandbox and can register and start it as a service. They then
 * call StopAndDeleteService and check three things together: the result, the error text and
 * whether the service is still registered. Where waiting matters, a FakeClock replaces time and
 * sleep, so the polling schedule can be compared exactly and the 30 s limits cost no real time.
 * Faults added just before the call make one chosen platform operation answer with an error. The
 * later tests cover command line parsing, ending processes by path and the conditional removal of
 * registry data.
 */
#include "helperprogram.h"
#include "sandbox.h"

#include "pathprimitives.h"
#include "serviceremoval.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

using namespace Uninstaller;
namespace Services = Platform::Services;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

// The fixture, the faults and the history lookup all go by this name. install() repeats it as
// literal text in the command line, so both must change together.
const wchar_t* const kName = L"ZentrovaKestrad";
const wchar_t* const kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The quotes keep a path with blanks in one piece; without them the program would be read as
// ending at the first blank. Quotes inside the path are not escaped.
std::wstring quoted(const QString& path)
{
    return L"\"" + path.toStdWString() + L"\"";
}

// A sandbox with the test helper registered as the update service, at a path with a blank.
struct ServiceFixture {
    // Must stay declared before program, whose initializer calls sandbox.path(); members are
    // initialized in declaration order.
    Sandbox sandbox;
    QString program = sandbox.path(QStringLiteral("Program Files/Zentrova/UpdaterBroker/Kestrad.exe"));

    ServiceFixture()
    {
        Sandbox::writeFile(program, QByteArray());
        // QFile::copy refuses to overwrite an existing file, so the empty placeholder has to go
        // before the helper is copied to the same path.
        QFile::remove(program);
        QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), program);
        // The owner's execute bit is needed for the copy to be started as a process on this host.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Ends a service process that a test left running, as the foreign and the ignored-stop cases
    // do. After a successful removal the open fails and nothing is killed. The check for process
    // id 0 matters: kill() with 0 would signal the test's own process group.
    ~ServiceFixture()
    {
        Services::ServiceHandle handle;
        Services::ServiceStatus status;
        if (Services::openService(kName, &handle) == 0 && Services::queryServiceStatus(handle, &status) == 0
            && status.processId != 0)
            ::kill(static_cast<pid_t>(status.processId), SIGKILL);
    }

    // Registers the service and, with start set, waits up to 10 s of real time for Running, so
    // that a test begins from a settled state. With start false the service is registered but has
    // no process. False means that some step failed.
    bool install(bool start, const QString& options = QString())
    {
        Services::ServiceConfig config;
        config.name = kName;
        // The program path comes first and quoted, because the removal compares this part with the
        // installation's path. The options, possibly empty, follow as further arguments for the
        // helper.
        config.commandLine = quoted(program) + L" service ZentrovaKestrad " + options.toStdWString();
        Services::ServiceHandle handle;
        if (Services::createService(config, &handle) != 0)
            return false;
        if (!start)
            return true;
        return Services::startService(handle) == 0
            && Services::waitForServiceState(handle, Services::State::Running, 10000) == 0;
    }

    // Only an open that returns 0 counts as existing; any other answer, an injected one included,
    // reads as absent.
    static bool exists()
    {
        Services::ServiceHandle handle;
        return Services::openService(kName, &handle) == 0;
    }
};

// A clock that only moves when the code under test sleeps.
struct FakeClock {
    // Starts above zero; only differences between readings matter to the sleep counts checked
    // below.
    uint64_t now = 1000;
    std::vector<uint32_t> sleeps;
    // Optional. Gets the number of sleeps so far, the current one included, so a test can change
    // the service's state at a chosen poll.
    std::function<void(size_t)> onSleep;

    // The hooks capture this object by pointer, so the clock must outlive the call they are passed
    // to and must not be moved meanwhile.
    ServiceWaitHooks hooks()
    {
        return { [this] { return now; },
            [this](uint32_t ms) {
                // The sleep is recorded and the time advanced before onSleep runs, so the first
                // callback sees a count of 1 and the new time.
                sleeps.push_back(ms);
                now += ms;
                if (onSleep)
                    onSleep(sleeps.size());
            } };
    }
};

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// of the same name without that ending, which then runs once per row.
class TestServiceRemoval : public QObject {
    Q_OBJECT

private slots:
    void runningServiceStoppedAndDeleted()
    {
        ServiceFixture fixture;
        QVERIFY(fixture.install(true));
        Services::ServiceHandle handle;
        Services::ServiceStatus status;
        QCOMPARE(Services::openService(kName, &handle), 0u);
        QCOMPARE(Services::queryServiceStatus(handle, &status), 0u);
        QVERIFY(status.processId != 0);
        // The refused call replaces this text with its own message, and the successful call after
        // it must leave the string empty.
        std::wstring error = L"stale";
        // Other separators name the same program; other letter case names another file on this host.
        QString expected = fixture.program;
        // From here on the path has backslashes only, while the fixture registered it with forward
        // slashes.
        expected.replace(QLatin1Char('/'), QLatin1Char('\\'));
        QString otherCase = expected;
        otherCase.replace(QStringLiteral("Kestrad.exe"), QStringLiteral("KESTRAD.EXE"));
        QVERIFY(!StopAndDeleteService(otherCase.toStdWString(), &error));
        QCOMPARE(QString::fromStdWString(error),
            QStringLiteral("The registered Zentrova update service does not point to this installation."));
        // The refusal must come before anything is deleted, since the next call still needs the
        // registered service.
        QVERIFY(ServiceFixture::exists());
        QVERIFY2(StopAndDeleteService(expected.toStdWString(), &error), qPrintable(QString::fromStdWString(error)));
        QVERIFY(error.empty());
        QVERIFY(!ServiceFixture::exists());
        // Stopped through the service's own handler, which reported it.
        const std::vector<Services::ServiceStatus> history = Services::readServiceStatusHistory(kName);
        // Guards the index below: with fewer than two entries, size() - 2 would wrap around or
        // miss the pending state. The history is read by name after the service has been deleted.
        QVERIFY(history.size() >= 2);
        QCOMPARE(history[history.size() - 2].currentState, Services::State::StopPending);
        QCOMPARE(history.back().currentState, Services::State::Stopped);
    }

    // Covers the two cases with nothing to stop. With no service registered the call succeeds and
    // clears the old error text; a registered service that was never started is simply deleted.
    void stoppedOrAbsentService()
    {
        ServiceFixture fixture;
        std::wstring error = L"stale";
        QVERIFY(StopAndDeleteService(fixture.program.toStdWString(), &error));
        QVERIFY(error.empty());

        QVERIFY(fixture.install(false));
        QVERIFY(StopAndDeleteService(fixture.program.toStdWString(), &error));
        QVERIFY(!ServiceFixture::exists());
    }

    // The other path has the same file name in a different folder, so the whole path must decide,
    // not the name. The service must still be running afterwards, which shows that the path is
    // checked before a stop is sent.
    void foreignServiceLeftAlone()
    {
        ServiceFixture fixture;
        QVERIFY(fixture.install(true));
        std::wstring error;
        QVERIFY(
            !StopAndDeleteService(fixture.sandbox.path(QStringLiteral("Other/Kestrad.exe")).toStdWString(), &error));
        QCOMPARE(QString::fromStdWString(error),
            QStringLiteral("The registered Zentrova update service does not point to this installation."));
        Services::ServiceHandle handle;
        Services::ServiceStatus status;
        QCOMPARE(Services::openService(kName, &handle), 0u);
        QCOMPARE(Services::queryServiceStatus(handle, &status), 0u);
        QCOMPARE(status.currentState, Services::State::Running);
    }

    void serviceThatIgnoresStopTimesOut()
    {
        ServiceFixture fixture;
        QVERIFY(fixture.install(true, QStringLiteral("--ignore-stop")));
        // Without this clock the test would really wait out the 30 s limit.
        FakeClock clock;
        std::wstring error;
        QVERIFY(!StopAndDeleteService(fixture.program.toStdWString(), &error, clock.hooks()));
        QCOMPARE(QString::fromStdWString(error),
            QStringLiteral("The Zentrova update service did not stop before the uninstall safety timeout expired."));
        QVERIFY(ServiceFixture::exists());
        // A running service reports no wait hint: it is polled every 250 ms up to the 30 s limit.
        QCOMPARE(clock.sleeps.size(), size_t(121));
        // 120 sleeps of 250 ms make exactly 30000 ms, which is not yet past the limit; the 121st
        // brings the total to 30250 ms and ends the wait.
        QVERIFY(std::all_of(clock.sleeps.begin(), clock.sleeps.end(), [](uint32_t ms) { return ms == 250; }));
    }

    // A stop answered "not active" (the service ended meanwhile) is no failure: the removal waits for
    // STOPPED and deletes. A refused stop fails with the system's text and leaves the service alone.
    void stopAnswers_data()
    {
        // The answer is the error code injected for the stop request. The message decides the
        // expected outcome: empty text means success and a deleted service.
        QTest::addColumn<uint>("answer");
        QTest::addColumn<QString>("message"); // empty: removed
        QTest::newRow("not active (1062)") << uint(Platform::Error::ServiceNotActive) << QString();
        QTest::newRow("refused") << 5u
                                 << "Windows could not stop the Zentrova update service: Access is denied. (0x00000005)";
    }
    void stopAnswers()
    {
        QFETCH(uint, answer);
        QFETCH(QString, message);
        ServiceFixture fixture;
        QVERIFY(fixture.install(true));
        Services::ServiceHandle handle;
        QCOMPARE(Services::openService(kName, &handle), 0u);
        // Added after install() and openService(), so that the stop sent by the removal is the
        // first control request to meet it.
        Platform::Faults::add("services.control", answer, true, kName);
        FakeClock clock;
        // Later sleeps call the same callback, so this flag keeps the stop from being sent again.
        bool stoppedMeanwhile = false;
        // The service ends on its own right after the stop was answered.
        clock.onSleep = [&](size_t) {
            if (!stoppedMeanwhile) {
                stoppedMeanwhile = true;
                // This is the same operation the fault was set on. It reaches the service only
                // because the removal's own stop has already used up the injected answer.
                Services::controlService(handle, Services::Control::Stop);
                // Waits in real time until the process has really stopped, so the removal's next
                // poll finds Stopped whatever the speed of the host.
                Services::waitForServiceState(handle, Services::State::Stopped, 10000);
            }
        };
        std::wstring error;
        const bool removed = StopAndDeleteService(fixture.program.toStdWString(), &error, clock.hooks());
        QCOMPARE(QString::fromStdWString(error), message);
        QCOMPARE(removed, message.isEmpty());
        QCOMPARE(ServiceFixture::exists(), !removed);
        if (!removed) {
            Services::ServiceStatus status;
            QCOMPARE(Services::queryServiceStatus(handle, &status), 0u);
            // Also shows that the refused stop led to no waiting: a single sleep would have run
            // the callback and stopped the service.
            QCOMPARE(status.currentState, Services::State::Running);
        }
    }

    // A service already stopping gets no second stop: the removal waits at the service's own wait hint
    // for STOPPED and deletes it.
    void stopPendingServiceGetsNoSecondStop()
    {
        ServiceFixture fixture;
        const QString controls = fixture.sandbox.path(QStringLiteral("controls.txt"));
        const QString release = fixture.sandbox.path(QStringLiteral("release"));
        // The helper writes the controls it receives to the first file and stays in StopPending
        // until the second file appears.
        QVERIFY(fixture.install(true, QStringLiteral("--controls %1 --hold-stop %2").arg(controls, release)));
        Services::ServiceHandle handle;
        QCOMPARE(Services::openService(kName, &handle), 0u);
        // The test sends this stop itself, so the removal meets a service that is already
        // stopping.
        QCOMPARE(Services::controlService(handle, Services::Control::Stop), 0u);
        Services::ServiceStatus status;
        QCOMPARE(Services::waitForServiceState(handle, Services::State::StopPending, 10000, &status), 0u);
        QCOMPARE(status.waitHint, 3000u);

        FakeClock clock;
        clock.onSleep = [&](size_t count) {
            // The first sleep leaves the service pending. During the second it is released and
            // reaches Stopped, so the next poll ends the wait after exactly two sleeps.
            if (count == 2) { // the service finishes its stop while the removal waits
                // A failed check in here returns from the callback only, but Qt Test still records
                // the test as failed.
                QVERIFY(Sandbox::writeFile(release, QByteArray()));
                QCOMPARE(Services::waitForServiceState(handle, Services::State::Stopped, 10000), 0u);
            }
        };
        std::wstring error;
        QVERIFY2(StopAndDeleteService(fixture.program.toStdWString(), &error, clock.hooks()),
            qPrintable(QString::fromStdWString(error)));
        QVERIFY(!ServiceFixture::exists());
        // The interval is a tenth of the wait hint: 3000 / 10 = 300 ms.
        QCOMPARE(clock.sleeps, (std::vector<uint32_t> { 300, 300 }));
        QCOMPARE(Sandbox::readFile(controls), QByteArray("1\n")); // the one stop sent before
    }

    // The interval is a tenth of the hint, kept between 250 and 2000 ms. 2400 gives 240 and is
    // raised to 250, 10000 gives 1000 unchanged, and 60000 gives 6000 and is cut to 2000.
    void pollIntervals_data()
    {
        QTest::addColumn<uint>("hint");
        QTest::addColumn<uint>("interval");
        QTest::newRow("none") << 0u << 250u;
        QTest::newRow("short") << 2400u << 250u;
        QTest::newRow("ten seconds") << 10000u << 1000u;
        QTest::newRow("a minute") << 60000u << 2000u;
    }

    void pollIntervals()
    {
        QFETCH(uint, hint);
        QFETCH(uint, interval);
        QCOMPARE(ServiceStopPollIntervalMs(hint), interval);
    }

    void markedForDeleteIsConfirmed()
    {
        ServiceFixture fixture;
        QVERIFY(fixture.install(false));
        // Deletion reports "marked for delete" and the record stays until the confirmation sees it go.
        Platform::Faults::add("services.delete", Platform::Error::ServiceMarkedForDelete, true, kName);
        FakeClock clock;
        clock.onSleep = [](size_t count) {
            // From the second sleep on, opening the service answers "marked for delete" too, which
            // the confirmation accepts as gone. That makes two polls of 250 ms.
            if (count == 2)
                Platform::Faults::add("services.open", Platform::Error::ServiceMarkedForDelete, true, kName);
        };
        std::wstring error;
        QVERIFY2(StopAndDeleteService(fixture.program.toStdWString(), &error, clock.hooks()),
            qPrintable(QString::fromStdWString(error)));
        QCOMPARE(clock.sleeps, (std::vector<uint32_t> { 250, 250 }));

        // A record that never goes away fails after 30 s.
        Platform::Faults::add("services.delete", Platform::Error::ServiceMarkedForDelete, true, kName);
        // This clock has no callback, so nothing changes the answer to the open and the wait runs
        // into its limit. The record is still there from the first half, because the injected
        // answer took the place of a real deletion.
        FakeClock stuck;
        QVERIFY(!StopAndDeleteService(fixture.program.toStdWString(), &error, stuck.hooks()));
        QCOMPARE(QString::fromStdWString(error),
            QStringLiteral("The Zentrova update service is still registered after delete was requested."));
    }

    // Each row fails a different step of the removal with code 5 and expects that step's own
    // sentence, followed by the system text and the code as eight hex digits.
    void windowsErrorsDescribed_data()
    {
        QTest::addColumn<QByteArray>("operation");
        QTest::addColumn<QString>("message");
        QTest::newRow("manager")
            << QByteArray("services.openManager")
            << "Windows could not connect to the Service Control Manager: Access is denied. (0x00000005)";
        QTest::newRow("open") << QByteArray("services.open")
                              << "Windows could not open the Zentrova update service for removal: Access is denied. "
                                 "(0x00000005)";
        QTest::newRow("status") << QByteArray("services.queryStatus")
                                << "Windows could not query the Zentrova update service before removal: Access is "
                                   "denied. (0x00000005)";
        QTest::newRow("delete") << QByteArray("services.delete")
                                << "Windows could not delete the Zentrova update service registration: Access is "
                                   "denied. (0x00000005)";
    }

    void windowsErrorsDescribed()
    {
        QFETCH(QByteArray, operation);
        QFETCH(QString, message);
        ServiceFixture fixture;
        QVERIFY(fixture.install(false));
        // The fault is added after install(), which uses some of the same operations and would
        // fail itself. Connecting to the manager concerns no single service, so that row passes an
        // empty name instead of kName.
        Platform::Faults::add(operation.toStdString(), 5, true, operation.endsWith("Manager") ? L"" : kName);
        std::wstring error;
        QVERIFY(!StopAndDeleteService(fixture.program.toStdWString(), &error));
        QCOMPARE(QString::fromStdWString(error), message);
        // exists() opens the service again, so in the "open" row it holds only because the
        // injected failure was used up by the removal.
        QVERIFY(ServiceFixture::exists());
    }

    // A quoted path runs to its closing quote, an unquoted one to the first blank, so "D:\Program
    // Files\..." yields just "D:/Program". With an unclosed quote the quote stays part of the
    // name, which makes the text relative and puts the current folder in front. Empty input stays
    // empty instead of becoming the current folder.
    void commandLines_data()
    {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QString>("program");
        QTest::newRow("quoted with option") << "\"D:\\Program Files\\Zentrova\\Kestrad.exe\" --service"
                                            << "D:/Program Files/Zentrova/Kestrad.exe";
        QTest::newRow("unquoted with blank") << "D:\\Program Files\\Zentrova\\Kestrad.exe --service"
                                             << "D:/Program";
        QTest::newRow("no arguments") << "D:\\Apps\\Kestrad.exe"
                                      << "D:/Apps/Kestrad.exe";
        QTest::newRow("unclosed quote") << "\"D:\\Apps\\Kestrad.exe"
                                        << "<current folder>/\"D:/Apps/Kestrad.exe";
        QTest::newRow("empty") << ""
                               << "";
    }

    void commandLines()
    {
        QFETCH(QString, commandLine);
        QFETCH(QString, program);
        // Relative text is resolved against the current folder.
        program.replace(QStringLiteral("<current folder>"), QDir::currentPath());
        QCOMPARE(QString::fromStdWString(ExtractExecutablePathFromCommandLine(commandLine.toStdWString())), program);
    }

    void processesAtThePathEnded()
    {
        Sandbox sandbox;
        const QString ours = sandbox.path(QStringLiteral("Apps/Zentrova/Zentrova.exe"));
        const QString elsewhere = sandbox.path(QStringLiteral("Other/Zentrova.exe"));
        // Another file on this case-sensitive host, whose name only reads alike.
        const QString otherCase = sandbox.path(QStringLiteral("Apps/Zentrova/ZENTROVA.EXE"));
        QVERIFY(HelperProgram::copyTo(ours));
        QVERIFY(HelperProgram::copyTo(elsewhere));
        QVERIFY(HelperProgram::copyTo(otherCase));
        // Declared after the sandbox, so these objects are destroyed before it and no longer run
        // programs from its folders.
        QProcess first, second, other, namesake;
        QVERIFY(HelperProgram::start(&first, ours, { QStringLiteral("sleep"), QStringLiteral("60000") }));
        QVERIFY(HelperProgram::start(&second, ours, { QStringLiteral("sleep"), QStringLiteral("60000") }));
        QVERIFY(HelperProgram::start(&other, elsewhere, { QStringLiteral("sleep"), QStringLiteral("60000") }));
        QVERIFY(HelperProgram::start(&namesake, otherCase, { QStringLiteral("sleep"), QStringLiteral("60000") }));

        std::vector<uint32_t> sleeps;
        QString windowsForm = ours;
        windowsForm.replace(QLatin1Char('/'), QLatin1Char('\\'));
        TerminateProcessesAtPath(windowsForm.toStdWString(), [&](uint32_t ms) { sleeps.push_back(ms); });
        // QProcess learns of the end only while it waits or handles events, so this must come
        // before exitStatus() is read.
        QVERIFY(first.waitForFinished(60000));
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit); // killed, not asked
        QCOMPARE(other.state(), QProcess::Running);
        QCOMPARE(namesake.state(), QProcess::Running);
        // One pause of 300 ms for the whole call, although two processes were ended.
        QCOMPARE(sleeps, std::vector<uint32_t> { 300 });
        // A link at the path is not the program: nothing is ended through it.
        const QString link = sandbox.path(QStringLiteral("Apps/Zentrova/Link.exe"));
        // The link leads to the program that "other" is running. If the link were followed, that
        // process would be ended.
        QVERIFY(QFile::link(elsewhere, link));
        TerminateProcessesAtPath(link.toStdWString(), [](uint32_t) {});
        QCOMPARE(other.state(), QProcess::Running);
        // The survivors are ended here, because destroying a QProcess that is still running prints
        // a warning.
        for (QProcess* process : { &other, &namesake }) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Both hives hold a value of the same name, so only the command can decide. The first starts
    // our program, and its extra argument must not prevent the match; the second starts a program
    // of the same name in another folder and must stay.
    void runValuesOnlyWhenTheyStartOurProgram()
    {
        Sandbox sandbox;
        const QString ours = sandbox.path(QStringLiteral("Apps/Zentrova/Zentrova.exe"));
        RegistryKey key;
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, kRunKey, &key), 0u);
        QCOMPARE(key.setString(L"Zentrova", quoted(ours) + L" --minimized"), 0u);
        QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, kRunKey, &key), 0u);
        QCOMPARE(key.setString(L"Zentrova", quoted(sandbox.path(QStringLiteral("Other/Zentrova.exe")))), 0u);

        RemoveRunValueIfCommandTargets(RegistryHive::CurrentUser, L"Zentrova", ours.toStdWString());
        RemoveRunValueIfCommandTargets(RegistryHive::LocalMachine, L"Zentrova", ours.toStdWString());
        // Reading back a removed value gives empty text.
        QVERIFY(ReadRegistryString(RegistryHive::CurrentUser, kRunKey, L"Zentrova").empty());
        QVERIFY(!ReadRegistryString(RegistryHive::LocalMachine, kRunKey, L"Zentrova").empty());
    }

    // Two records with the same key path differ only in their InstallPath. The one naming the root
    // is removed, the one naming a neighbouring folder stays.
    void registryTreesOnlyWhenTheyNameTheRoot()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        const wchar_t* record = L"SOFTWARE\\Zentrova\\Zentrova";
        RegistryKey key;
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, record, &key), 0u);
        QCOMPARE(key.setString(L"InstallPath", root.toStdWString()), 0u);
        // The subkey makes sure the whole tree is removed: the plain Windows call for deleting a
        // key refuses one that has subkeys.
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, std::wstring(record) + L"\\Sub", &key), 0u);
        QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, record, &key), 0u);
        QCOMPARE(key.setString(L"InstallPath", sandbox.path(QStringLiteral("Apps/Other")).toStdWString()), 0u);

        RemoveRegistryTreeIfPathMatches(RegistryHive::CurrentUser, record, L"InstallPath", root.toStdWString());
        RemoveRegistryTreeIfPathMatches(RegistryHive::LocalMachine, record, L"InstallPath", root.toStdWString());
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, record, &key), Platform::Error::FileNotFound);
        QCOMPARE(RegistryKey::open(RegistryHive::LocalMachine, record, &key), 0u);
    }
};

// Runs the tests with a QCoreApplication and needs no display. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServiceRemoval)
#include "tst_serviceremoval.moc"

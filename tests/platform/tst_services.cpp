/*
 * Runs the service manager calls against real processes. ServiceFixture copies the test helper
 * into a sandbox as the service program, and create records it as a service with options that
 * steer how the helper behaves; the tests then start, control, stop or kill it. The outcome is
 * read from several sides: the current status, the status history, the record of the process end
 * and files the helper writes. Where a test needs the helper at a certain point of its start-up, a
 * gate file holds it there until the test writes that file. Most states are reached in another
 * process, so the tests wait for them with a time limit.
 */
#include "finishedprogram.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/errors.h>
#include <platform/eventreport.h>
#include <platform/faults.h>
#include <platform/services.h>

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace Services = Platform::Services;
using Services::ServiceHandle;
using Services::ServiceStatus;

namespace {

// The fixture's create and destructor both use this name, so a test that goes through the fixture
// has one service, which the destructor can find without a handle.
const std::wstring kName = L"ZentrovaKestrad";

// The program lies below "Program Files"; without the quotes the space would split its path into
// two arguments.
std::wstring quoted(const QString& path)
{
    return L"\"" + path.toStdWString() + L"\"";
}

// A sandbox with the helper copied in as the service program.
class ServiceFixture {
public:
    // QFile::copy neither creates missing folders nor overwrites a file. Writing an empty file
    // first brings the folders into being, and removing it clears the way for the copy. The
    // execute permission is needed because the service manager and one test run this copy
    // directly.
    ServiceFixture()
    {
        program = sandbox.path(QStringLiteral("Program Files/Zentrova/Kestrad"));
        Sandbox::writeFile(program, QByteArray());
        QFile::remove(program);
        QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The destructor body runs before the sandbox member is destroyed, so the service can still be
    // looked up here.
    ~ServiceFixture()
    {
        // Leave no service process behind a failed test.
        ServiceHandle handle;
        ServiceStatus status;
        // A stopped service reports process id 0, and kill() with 0 would send SIGKILL to the
        // whole process group of the test itself, so the id has to be checked first.
        if (Services::openService(kName, &handle) == 0 && Services::queryServiceStatus(handle, &status) == 0
            && status.processId != 0)
            ::kill(static_cast<pid_t>(status.processId), SIGKILL);
    }

    // Builds a command line of the quoted program, the word service, the service name and then the
    // options, which the helper reads as its own arguments. Empty options leave a trailing space,
    // and recordErrors expects exactly that text. The handle may be null when only the return code
    // matters.
    uint32_t create(const QString& options, ServiceHandle* handle, uint32_t startType = Services::StartType::Demand)
    {
        Services::ServiceConfig config;
        config.name = kName;
        config.displayName = L"Zentrova Update Service";
        config.commandLine = quoted(program) + L" service " + kName + L" " + options.toStdWString();
        config.startType = startType;
        return Services::createService(config, handle);
    }

    QString file(const QString& name) const { return sandbox.path(name); }

    // Gives the reported states from oldest to newest. The history is looked up by name and not
    // through a handle, so it can still be read after the service has been deleted.
    std::vector<uint32_t> historyStates() const
    {
        std::vector<uint32_t> states;
        for (const ServiceStatus& status : Services::readServiceStatusHistory(kName))
            states.push_back(status.currentState);
        return states;
    }

    // Looks through all reports so far, so a state the service has already left still counts. The
    // states are kept in one local vector because begin and end must belong to the same one.
    bool historyHas(uint32_t state) const
    {
        const std::vector<uint32_t> states = historyStates();
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    Sandbox sandbox;
    // The copied helper; it goes into the command line of the service and is also started
    // directly, past the service manager, by dispatcherNeedsServiceManager.
    QString program;
};

// A failed query yields 0 in place of a state and its error code is lost; tests that care about
// the error call queryServiceStatus themselves.
uint32_t stateOf(const ServiceHandle& handle)
{
    ServiceStatus status;
    return Services::queryServiceStatus(handle, &status) == 0 ? status.currentState : 0;
}

// Asks anew on each call, so it can be polled inside QTRY_VERIFY_WITH_TIMEOUT until the end of the
// process has been recorded.
Services::ServiceProcessExit processExit(const ServiceHandle& handle)
{
    Services::ServiceProcessExit exit;
    Services::queryServiceProcessExit(handle, &exit);
    return exit;
}

// Turns the helper's report into keys and values. Lines are split at the first equals sign, except
// the signal mask, which has a colon: "SigBlk:", a tab and "4000" become key SigBlk and value
// 4000, the tab being trimmed. A line without a separator, or with nothing before it, is skipped,
// and a repeated key keeps its last value.
QMap<QString, QString> readProbe(const QString& path)
{
    QMap<QString, QString> values;
    for (const QByteArray& line : Sandbox::readFile(path).split('\n')) {
        const int separator = line.indexOf(line.startsWith("SigBlk") ? ':' : '=');
        if (separator > 0)
            values.insert(
                QString::fromUtf8(line.left(separator)), QString::fromUtf8(line.mid(separator + 1)).trimmed());
    }
    return values;
}

// Signal n is bit n - 1 of the mask. On Linux SIGTERM is 15, so a mask of 4000 hex has bit 14 set
// and blocks it, while SIGINT, signal 2, would need bit 1. Text that is not hexadecimal counts as
// 0, which means no signal is blocked, so callers should know that they hold a mask.
bool maskHas(const QString& hexMask, int signal)
{
    return (hexMask.toULongLong(nullptr, 16) >> (signal - 1)) & 1;
}

} // namespace

class ServicesTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order of their declaration. A slot ending in _data is not a
    // test: it supplies the rows for the slot of the same name, which then runs once for each row.
    void recordErrors();
    void invalidNames_data();
    void invalidNames();
    void lifecycle_data();
    void lifecycle();
    void controlsFollowAcceptedSet();
    void stopBeforeHandlerIsDelivered();
    void deleteWhileRunning();
    void processEndWithoutStopped_data();
    void processEndWithoutStopped();
    void stopWaitDeadline();
    void dispatcherNeedsServiceManager_data();
    void dispatcherNeedsServiceManager();
    void childSignalMask_data();
    void childSignalMask();
    void storeLockIsRootsAlone();
};

// Walks one service name through its refusals without a service process coming up. The order
// matters, since each step relies on the record that the step before it left or removed.
void ServicesTest::recordErrors()
{
    ServiceFixture fixture;
    ServiceHandle handle;
    QCOMPARE(Services::openService(kName, &handle), Platform::Error::ServiceDoesNotExist);
    QVERIFY(!handle.isValid());

    QCOMPARE(fixture.create(QString(), &handle), Platform::Error::Success);
    QCOMPARE(fixture.create(QString(), nullptr), Platform::Error::ServiceExists);

    ServiceHandle opened;
    // The name is matched without regard to letter case, yet the configuration read back keeps the
    // spelling it was created with.
    QCOMPARE(Services::openService(L"zentrovakestrad", &opened), Platform::Error::Success);
    Services::ServiceConfig config;
    QCOMPARE(Services::queryServiceConfig(opened, &config), Platform::Error::Success);
    QCOMPARE(config.name, kName);
    QCOMPARE(config.commandLine, quoted(fixture.program) + L" service " + kName + L" ");
    // The fixture sets no service type, so this is the default of ServiceConfig.
    QCOMPARE(config.serviceType, Services::OwnProcess);

    ServiceStatus status;
    QCOMPARE(Services::queryServiceStatus(opened, &status), Platform::Error::Success);
    QCOMPARE(status.currentState, Services::State::Stopped);
    QCOMPARE(status.processId, 0u);
    QCOMPARE(Services::controlService(opened, Services::Control::Stop, &status), Platform::Error::ServiceNotActive);

    // The fault is bound to this service and used up by one call, so the second query succeeds
    // again.
    Platform::Faults::add("services.queryStatus", Platform::Error::AccessDenied, true, kName);
    QCOMPARE(Services::queryServiceStatus(opened, &status), Platform::Error::AccessDenied);
    QCOMPARE(Services::queryServiceStatus(opened, &status), Platform::Error::Success);

    // Deleting a stopped service removes it at once; the old handle no longer reaches anything,
    // not even a service created again under the same name.
    QCOMPARE(Services::deleteService(opened), Platform::Error::Success);
    QCOMPARE(Services::openService(kName, &handle), Platform::Error::ServiceDoesNotExist);
    QCOMPARE(fixture.create(QString(), nullptr), Platform::Error::Success);
    // The name exists again, but the handle stands for the deleted record and must not slip over
    // to the new one.
    QCOMPARE(Services::queryServiceStatus(opened, &status), Platform::Error::ServiceDoesNotExist);

    // A disabled service and a program that cannot be run do not start.
    QCOMPARE(Services::openService(kName, &handle), Platform::Error::Success);
    QCOMPARE(Services::deleteService(handle), Platform::Error::Success);
    QCOMPARE(fixture.create(QString(), &handle, Services::StartType::Disabled), Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::ServiceDisabled);
    QCOMPARE(Services::deleteService(handle), Platform::Error::Success);

    // Creating a service does not check that its program exists. The missing file shows only at
    // the start, which fails and leaves the service stopped.
    Services::ServiceConfig missing;
    missing.name = kName;
    missing.commandLine = quoted(fixture.file(QStringLiteral("nothing/Kestrad"))) + L" --service";
    QCOMPARE(Services::createService(missing, &handle), Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::FileNotFound);
    QCOMPARE(stateOf(handle), Services::State::Stopped);
}

// Files of a service are found by its name, so a separator or ".." in it would lead to another
// path. The empty name and the line break are refused in the same way.
void ServicesTest::invalidNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("slash") << QStringLiteral("Zentrova/Kestrad");
    QTest::newRow("backslash") << QStringLiteral("Zentrova\\Kestrad");
    QTest::newRow("dot-dot") << QStringLiteral("..");
    QTest::newRow("line break") << QStringLiteral("Zentrova\nKestrad");
}

void ServicesTest::invalidNames()
{
    QFETCH(QString, name);
    Sandbox sandbox;
    Services::ServiceConfig config;
    config.name = name.toStdWString();
    // A usable command line, so that the name is the only thing left to refuse.
    config.commandLine = L"/bin/true";
    QCOMPARE(Services::createService(config), Platform::Error::InvalidName);
    ServiceHandle handle;
    // Opening has to report the bad name itself, not merely that no such service exists.
    QCOMPARE(Services::openService(config.name, &handle), Platform::Error::InvalidName);
}

void ServicesTest::lifecycle_data()
{
    QTest::addColumn<int>("stopSignal"); // 0: through the service manager
    QTest::newRow("service manager") << 0;
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// Takes a service from start to end, once for each way of stopping it. Whether the stop comes
// through the service manager or as a signal, the same four states, exit codes and process id have
// to be found afterwards.
void ServicesTest::lifecycle()
{
    QFETCH(int, stopSignal);
    ServiceFixture fixture;
    qputenv("ZENTROVA_PLATFORM_SESSION", "3"); // the caller's session is not inherited
    qputenv("Zentrova_UPDATER_ROOT", "/elsewhere"); // nor anything else of the caller's environment
    ServiceHandle handle;
    const QString probe = fixture.file(QStringLiteral("probe.txt"));
    // The 7 is the exit code of the process. It is kept apart from the exit code in the service
    // status, which stays 0 because the service reports a regular stop.
    QCOMPARE(fixture.create(QStringLiteral("--exit 7 --probe \"%1\"").arg(probe), &handle), Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::Success);

    ServiceStatus status;
    QCOMPARE(Services::queryServiceStatus(handle, &status), Platform::Error::Success);
    // The helper runs on its own and may have reported Running before this query, so both states
    // are right here.
    QVERIFY(status.currentState == Services::State::StartPending || status.currentState == Services::State::Running);
    // Kept for later, because the status shows process id 0 once the service has stopped.
    const uint32_t processId = status.processId;
    QVERIFY(processId != 0);

    QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 10000, &status), Platform::Error::Success);
    QCOMPARE(status.processId, processId);
    QCOMPARE(status.controlsAccepted, Services::Accept::Stop | Services::Accept::Shutdown);
    QCOMPARE(Services::startService(handle), Platform::Error::ServiceAlreadyRunning);

    // Read only after Running has been reported, since the helper writes the file during its
    // start-up.
    const QMap<QString, QString> values = readProbe(probe);
    QCOMPARE(values.value(QStringLiteral("session")), QStringLiteral("0"));
    QCOMPARE(values.value(QStringLiteral("descriptors")), QStringLiteral("0,1,2"));
    QCOMPARE(values.value(QStringLiteral("marker")), QString::fromStdWString(kName));
    QCOMPARE(values.value(QStringLiteral("folder")), QStringLiteral("/"));
    // The full list of names is compared, so a variable that leaks in from the test process fails
    // the check even if nobody thought of it.
    QCOMPARE(values.value(QStringLiteral("environment")),
        QStringLiteral("HOME,LANG,PATH,ZENTROVA_PLATFORM_ROOT,ZENTROVA_PLATFORM_SERVICE"));
    QCOMPARE(values.value(QStringLiteral("root")), fixture.sandbox.root()); // the machine it is recorded on
    // SIGTERM is blocked in the service, so it does not end the process by its default action;
    // stopBeforeHandlerIsDelivered depends on this.
    QVERIFY(maskHas(values.value(QStringLiteral("SigBlk")), SIGTERM));

    if (stopSignal == 0) {
        QCOMPARE(Services::stopService(handle, 10000, &status), Platform::Error::Success);
    } else {
        QCOMPARE(::kill(static_cast<pid_t>(processId), stopSignal), 0);
        QCOMPARE(
            Services::waitForServiceState(handle, Services::State::Stopped, 10000, &status), Platform::Error::Success);
    }
    QCOMPARE(status.win32ExitCode, 0u);
    QCOMPARE(status.processId, 0u);

    // The whole history is compared, so a state that is reported twice, skipped or out of order
    // fails the test.
    const std::vector<uint32_t> expected = { Services::State::StartPending, Services::State::Running,
        Services::State::StopPending, Services::State::Stopped };
    QCOMPARE(fixture.historyStates(), expected);
    const std::vector<ServiceStatus> history = Services::readServiceStatusHistory(kName);
    QCOMPARE(history.front().waitHint, 5000u);
    // The current status has dropped the process id, but the last history entry still names the
    // process that made the report.
    QCOMPARE(history.back().processId, processId);

    // The service reports Stopped while its process is still finishing, so the exit record may
    // come later and has to be polled.
    QTRY_VERIFY_WITH_TIMEOUT(processExit(handle).exited, 60000);
    QCOMPARE(processExit(handle).processId, processId);
    QCOMPARE(processExit(handle).exitCode, 7);
    // What the service prints goes to its output file; dispatcher=0 there shows that the
    // dispatcher returned without an error.
    QVERIFY(Sandbox::readFile(QString::fromStdWString(Services::serviceFilePath(kName, L".output")))
                .contains("dispatcher=0"));
}

// The helper writes the number of each control it receives to a file, one to a line. That file
// shows which controls reached the service and which ones the service manager refused on its own:
// interrogate is 4, stop is 1, and 200 lies in the range left to services for their own use.
void ServicesTest::controlsFollowAcceptedSet()
{
    ServiceFixture fixture;
    ServiceHandle handle;
    const QString controls = fixture.file(QStringLiteral("controls.txt"));
    const QString gate = fixture.file(QStringLiteral("gate"));
    QCOMPARE(fixture.create(QStringLiteral("--controls \"%1\" --gate \"%2\"").arg(controls, gate), &handle),
        Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::Success);
    QTRY_VERIFY_WITH_TIMEOUT(fixture.historyHas(Services::State::StartPending), 60000);

    // While starting the service accepts nothing but an interrogation.
    QCOMPARE(Services::controlService(handle, Services::Control::Stop), Platform::Error::ServiceCannotAcceptCtrl);
    QCOMPARE(Services::controlService(handle, Services::Control::Interrogate), Platform::Error::Success);
    // The refused stop must leave no trace: had it been delivered, a line with 1 would stand
    // before the 4.
    QTRY_COMPARE_WITH_TIMEOUT(Sandbox::readFile(controls), QByteArray("4\n"), 60000);

    // Only now can the helper go on to Running; until the gate file exists it stays in
    // StartPending, which the checks above need.
    Sandbox::writeFile(gate, QByteArray());
    QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 10000), Platform::Error::Success);
    // Pause and continue are refused because the running service does not accept them. Shutdown is
    // refused with another error although the service does accept it, since callers may not send
    // it through this function.
    QCOMPARE(Services::controlService(handle, Services::Control::Pause), Platform::Error::InvalidServiceControl);
    QCOMPARE(Services::controlService(handle, Services::Control::Continue), Platform::Error::InvalidServiceControl);
    QCOMPARE(Services::controlService(handle, Services::Control::Shutdown), Platform::Error::InvalidParameter);
    QCOMPARE(Services::controlService(handle, 200), Platform::Error::Success);
    QTRY_COMPARE_WITH_TIMEOUT(Sandbox::readFile(controls), QByteArray("4\n200\n"), 60000);
    QCOMPARE(stateOf(handle), Services::State::Running);

    ServiceStatus status;
    QCOMPARE(Services::stopService(handle, 10000, &status), Platform::Error::Success);
    // No polling is needed here: stopService has already waited for Stopped, and the service gets
    // there only after its handler has received the 1.
    QCOMPARE(Sandbox::readFile(controls), QByteArray("4\n200\n1\n"));
    QCOMPARE(Services::controlService(handle, Services::Control::Stop), Platform::Error::ServiceNotActive);
}

// Sends SIGTERM in the gap between the start of the service main and the registration of its
// handler. The signal must neither kill the process nor get lost.
void ServicesTest::stopBeforeHandlerIsDelivered()
{
    ServiceFixture fixture;
    ServiceHandle handle;
    const QString gate = fixture.file(QStringLiteral("register-gate"));
    const QString probe = fixture.file(QStringLiteral("probe.txt"));
    QCOMPARE(fixture.create(QStringLiteral("--register-gate \"%1\" --probe \"%2\"").arg(gate, probe), &handle),
        Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::Success);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(probe), 60000); // the service main runs, no handler yet

    ServiceStatus status;
    QCOMPARE(Services::queryServiceStatus(handle, &status), Platform::Error::Success);
    // The signal has to be sent before the gate opens. The other way round the handler might
    // already exist, and the test would pass without touching the case it is for.
    QCOMPARE(::kill(static_cast<pid_t>(status.processId), SIGTERM), 0);
    Sandbox::writeFile(gate, QByteArray());

    QCOMPARE(Services::waitForServiceState(handle, Services::State::Stopped, 10000, &status), Platform::Error::Success);
    QCOMPARE(status.win32ExitCode, 0u);
    // The held-back stop reaches the handler once it exists, however start-up goes on meanwhile.
    const std::vector<uint32_t> states = fixture.historyStates();
    // The search for Running begins at the first StopPending. StartPending, Running, StopPending,
    // Stopped passes, and so does the same list without Running; Running after StopPending fails,
    // because a stopping service must not claim to run again.
    const auto stopPending = std::find(states.begin(), states.end(), Services::State::StopPending);
    QVERIFY(stopPending != states.end());
    QVERIFY(std::find(stopPending, states.end(), Services::State::Running) == states.end());
    QCOMPARE(states.back(), Services::State::Stopped);
}

// Deleting a running service only marks it. From then on opening, creating, starting and deleting
// are refused with the same error, while the handle already open can still query and stop it.
void ServicesTest::deleteWhileRunning()
{
    ServiceFixture fixture;
    ServiceHandle handle;
    QCOMPARE(fixture.create(QString(), &handle), Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::Success);
    QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 10000), Platform::Error::Success);

    QCOMPARE(Services::deleteService(handle), Platform::Error::Success);
    QCOMPARE(Services::deleteService(handle), Platform::Error::ServiceMarkedForDelete);
    ServiceHandle other;
    QCOMPARE(Services::openService(kName, &other), Platform::Error::ServiceMarkedForDelete);
    QCOMPARE(fixture.create(QString(), nullptr), Platform::Error::ServiceMarkedForDelete);
    QCOMPARE(Services::startService(handle), Platform::Error::ServiceMarkedForDelete);
    QCOMPARE(stateOf(handle), Services::State::Running); // the open handle still works

    // The STOPPED report removes it; the history stays readable.
    QCOMPARE(Services::controlService(handle, Services::Control::Stop), Platform::Error::Success);
    // controlService does not wait for the stop, so the error changes from marked for deletion to
    // not existing only some time later.
    QTRY_COMPARE_WITH_TIMEOUT(Services::openService(kName, &other), Platform::Error::ServiceDoesNotExist, 60000);
    QCOMPARE(fixture.historyStates().back(), Services::State::Stopped);

    // Creating the service anew begins an empty history, so the reports of the deleted one do not
    // mix with its own.
    QCOMPARE(fixture.create(QString(), &handle), Platform::Error::Success);
    QVERIFY(fixture.historyStates().empty());
}

void ServicesTest::processEndWithoutStopped_data()
{
    QTest::addColumn<bool>("kill");
    QTest::newRow("exits after STOP_PENDING") << false;
    QTest::newRow("killed") << true;
}

// Covers a process that ends without ever reporting Stopped, either by leaving after StopPending
// or by being killed. The service manager has to notice the end and set the state itself.
void ServicesTest::processEndWithoutStopped()
{
    // This local variable hides the function of the same name, which is why the calls below are
    // written as ::kill.
    QFETCH(bool, kill);
    ServiceFixture fixture;
    ServiceHandle handle;
    QCOMPARE(fixture.create(QStringLiteral("--exit-without-stopped --exit 3"), &handle), Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::Success);
    ServiceStatus status;
    QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 10000, &status), Platform::Error::Success);
    const uint32_t processId = status.processId;
    if (kill)
        QCOMPARE(::kill(static_cast<pid_t>(processId), SIGKILL), 0);
    else
        QCOMPARE(Services::controlService(handle, Services::Control::Stop), Platform::Error::Success);

    QCOMPARE(Services::waitForServiceState(handle, Services::State::Stopped, 10000, &status), Platform::Error::Success);
    // Both rows give this code, since the service never reported one of its own; how the process
    // really ended is told by the exit record only.
    QCOMPARE(status.win32ExitCode, Platform::Error::ProcessAborted);
    QTRY_VERIFY_WITH_TIMEOUT(processExit(handle).exited, 60000);
    // A process ended by a signal has no exit code, so it shows -1 together with the signal. The
    // one that left by itself shows 3 and signal 0.
    QCOMPARE(processExit(handle).exitCode, kill ? -1 : 3);
    QCOMPARE(processExit(handle).signal, kill ? SIGKILL : 0);

    // It can be started again.
    QCOMPARE(Services::startService(handle), Platform::Error::Success);
    QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 10000, &status), Platform::Error::Success);
    QVERIFY(status.processId != processId);
    // The new start has to clear the exit record, or the end of the first process would be taken
    // for that of the second.
    QVERIFY(!processExit(handle).exited);
    ::kill(static_cast<pid_t>(status.processId), SIGKILL);
}

// Checks the time limit of stopService with a clock of its own, so that the 30 seconds pass
// without real waiting. The helper ignores the stop, which leaves the time limit as the only way
// out.
void ServicesTest::stopWaitDeadline()
{
    ServiceFixture fixture;
    ServiceHandle handle;
    QCOMPARE(fixture.create(QStringLiteral("--ignore-stop"), &handle), Platform::Error::Success);
    QCOMPARE(Services::startService(handle), Platform::Error::Success);
    QCOMPARE(Services::waitForServiceState(handle, Services::State::Running, 10000), Platform::Error::Success);

    uint64_t clock = 1000;
    int sleeps = 0;
    Services::WaitHooks hooks;
    hooks.tickCount = [&clock] { return clock; };
    // Time moves only in here, by exactly the amount asked for, which makes the final clock value
    // and the number of sleeps exact. Both hooks refer to local variables, so they must not be
    // used after this function returns.
    hooks.sleep = [&](uint32_t milliseconds) {
        clock += milliseconds;
        ++sleeps;
    };
    ServiceStatus status;
    QCOMPARE(Services::stopService(handle, 30000, &status, hooks), Platform::Error::ServiceRequestTimeout);
    QCOMPARE(status.currentState, Services::State::Running);
    // The clock starts at 1000 and the limit is 30000, hence 31000 with no overshoot. Spread over
    // 600 sleeps, that is 50 ms between two looks at the status.
    QCOMPARE(clock, uint64_t(31000));
    QCOMPARE(sleeps, 600);
}

void ServicesTest::dispatcherNeedsServiceManager_data()
{
    QTest::addColumn<bool>("marker");
    QTest::newRow("plain start") << false;
    QTest::newRow("copied marker") << true;
}

// Starts the service program by hand, with the arguments the service manager would pass. The
// dispatcher has to refuse with 1063, even when the environment carries the marker that a real
// service process gets.
void ServicesTest::dispatcherNeedsServiceManager()
{
    QFETCH(bool, marker);
    ServiceFixture fixture;
    ServiceHandle handle;
    // The service is on record, so the refusal cannot come from an unknown name.
    QCOMPARE(fixture.create(QString(), &handle), Platform::Error::Success);
    QProcess process;
    if (marker) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZENTROVA_PLATFORM_SERVICE"), QString::fromStdWString(kName));
        process.setProcessEnvironment(environment);
    }
    process.start(fixture.program, { QStringLiteral("service"), QString::fromStdWString(kName) });
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.readAllStandardOutput(), QByteArray("dispatcher=1063\n"));
    QCOMPARE(process.exitCode(), 0);
    // A refused dispatcher must not report a status in the name of the service either.
    QVERIFY(fixture.historyStates().empty());
}

void ServicesTest::childSignalMask_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("blocked");
    QTest::newRow("unblocked") << QStringLiteral("unblock") << false;
    QTest::newRow("inherited") << QStringLiteral("keep") << true;
}

// The helper starts a child in the given mode and the child's signal mask ends up in the output
// file. With unblock the child must be free of the blocked signals, with keep it inherits them.
void ServicesTest::childSignalMask()
{
    QFETCH(QString, mode);
    QFETCH(bool, blocked);
    Sandbox sandbox;
    const QString output = sandbox.path(QStringLiteral("mask.txt"));
    QProcess process;
    process.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("child-signal-mask"), output, mode });
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QString mask = QString::fromUtf8(Sandbox::readFile(output)).section(QLatin1Char(':'), 1).trimmed();
    // An empty text would be read as mask 0 and let the unblocked row pass without any evidence.
    QVERIFY(!mask.isEmpty());
    QCOMPARE(maskHas(mask, SIGTERM), blocked);
    QCOMPARE(maskHas(mask, SIGINT), blocked);
}

// Only root opens the store's lock: an ordinary user cannot hold it, a lock file left open to
// others is replaced (and reported with its owner) even while a user holds it, and a lock another
// process keeps ends the wait after its bound with 1055 and a report naming the holder.
void ServicesTest::storeLockIsRootsAlone()
{
    SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
    ServiceFixture fixture;
    SandboxUser user(fixture.sandbox);
    QVERIFY(user.isValid());
    QStringList reports;
    Platform::setEventReporter([&reports](const std::wstring& line) { reports << QString::fromStdWString(line); });
    ServiceHandle handle;
    QCOMPARE(fixture.create(QString(), &handle), Platform::Error::Success);
    // Takes the path of a service file, drops its last part and appends the name of the lock:
    // /a/b/name becomes /a/b/.lock.
    const QString lock = QString::fromStdWString(Services::serviceFilePath(kName, L"")).section(u'/', 0, -2)
        + QStringLiteral("/.lock");
    QCOMPARE(Sandbox::fileMode(lock), 0600);
    // The lock file is open to its owner alone, so the helper run as the user fails and exits with
    // 1.
    QCOMPARE(user.runHelper({ QStringLiteral("flock-hold"), lock }), 1);

    // A lock file as an earlier version left it, readable by all, held by the user.
    QVERIFY(QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QProcess userHolder;
    // The user gets a copy of the helper of its own, as the one in the fixture can be run by its
    // owner only.
    QVERIFY(user.start(&userHolder, user.copyIntoSandbox(QStringLiteral(ZENTROVA_TEST_HELPER)),
        { QStringLiteral("flock-hold"), lock }));
    QVERIFY(userHolder.waitForReadyRead(60000));
    // The helper prints this line once it has the lock. Going on earlier could let the query run
    // before the lock is taken.
    QCOMPARE(userHolder.readLine().trimmed(), QByteArray("held"));
    ServiceStatus status;
    // The query succeeds although the user still holds a lock: that lock belongs to the old file,
    // and the query locks the new one put in its place.
    QCOMPARE(Services::queryServiceStatus(handle, &status), Platform::Error::Success);
    QCOMPARE(Sandbox::fileMode(lock), 0600);
    QVERIFY2(reports.filter(QStringLiteral("foreign entry replaced | path=%1 | kind=file | owner=0").arg(lock)).size() == 1,
        qPrintable(reports.join(u'\n')));

    // Another root process that keeps the lock: the call gives up after its bound (10 s). It runs
    // in a process of its own, killed when it outlives a few times that bound, so a wait without
    // a bound fails here and leaves nothing behind.
    QProcess rootHolder;
    // Started after the replacement, so this process locks the new file, the one that later calls
    // have to wait for.
    rootHolder.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("flock-hold"), lock });
    QVERIFY(rootHolder.waitForReadyRead(60000));
    QCOMPARE(rootHolder.readLine().trimmed(), QByteArray("held"));
    constexpr int kCallBoundMs = 40000;
    // A handle cannot be passed to another process, so its name and record id are handed over for
    // the helper to query with.
    const FinishedProgram query = runProgramToEnd(QStringLiteral(ZENTROVA_TEST_HELPER),
        { QStringLiteral("service-query"), QString::fromStdWString(handle.name),
            QString::fromStdString(handle.recordId) },
        {}, kCallBoundMs);
    QVERIFY2(query.endedInTime, "the status query was still waiting for the store's lock after 40 s");
    const QStringList printed = QString::fromUtf8(query.standardOutput).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(printed.contains(QStringLiteral("result=%1").arg(Platform::Error::ServiceDatabaseLocked)),
        query.standardOutput.constData());
    // Exactly one report is expected, with the full wait of 10 s and the process id of the root
    // holder, not that of the user who still has the old file.
    QVERIFY2(
        printed.filter(QStringLiteral("event: lock wait timed out | path=%1 | waited_ms=10000 | holder=%2 (")
                           .arg(lock, QString::number(rootHolder.processId())))
                .size()
            == 1,
        query.standardOutput.constData());
    // Closing its input tells the holder to finish, which frees the lock; the next query then has
    // to succeed without a restart or repair.
    rootHolder.closeWriteChannel();
    QVERIFY(rootHolder.waitForFinished(60000));
    QCOMPARE(Services::queryServiceStatus(handle, &status), Platform::Error::Success);
    userHolder.closeWriteChannel();
    userHolder.waitForFinished(60000);
    Platform::setEventReporter({});
}

QTEST_GUILESS_MAIN(ServicesTest)
#include "tst_services.moc"

#include "forceupdateworker.h"
#include "sandbox.h"
#include "servicehost.h"
#include "updatelogmessages.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <future>
#include <mutex>
#include <thread>

namespace Services = Platform::Services;

namespace {

// Stands in for the service manager around serviceMain: takes the handler and records every report
// with whether the application object still existed at that moment.
struct FakeServiceManager {
    std::mutex mutex;
    QList<Services::ServiceStatus> history;
    QList<bool> applicationAlive;
    Services::ControlHandler handler;
    std::promise<void> running;
    ServiceHostHooks hooks;

    FakeServiceManager()
    {
        hooks.registerControlHandler = [this](const std::wstring&, const Services::ControlHandler& h, uint32_t*) {
            handler = h;
            return Services::ServiceStatusHandle(7);
        };
        hooks.setStatus = [this](Services::ServiceStatusHandle handle, const Services::ServiceStatus& status) {
            std::lock_guard lock(mutex);
            if (handle != 7)
                return uint32_t(6);
            history.append(status);
            applicationAlive.append(QCoreApplication::instance() != nullptr);
            if (status.currentState == Services::State::Running)
                running.set_value();
            return uint32_t(0);
        };
    }

    // A control from another thread, as the dispatcher sends it.
    void sendControl(uint32_t control)
    {
        std::thread dispatcher([this, control] { handler(control); });
        dispatcher.join();
    }

    QList<uint32_t> states()
    {
        std::lock_guard lock(mutex);
        QList<uint32_t> result;
        for (const auto& status : history)
            result.append(status.currentState);
        return result;
    }
};

// The runs that started, from the updater log.
QStringList checksStarted()
{
    return updateLogMessages().filter(QRegularExpression(QStringLiteral("^force update check started \\|")));
}

} // namespace

class TestServiceHost : public QObject {
    Q_OBJECT

private slots:
    // Start-up as the program does it draws no warning from Qt.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void optionsSelectTheMode_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("mode");
        QTest::newRow("none") << QStringList() << int(LaunchMode::OneShot);
        QTest::newRow("service") << QStringList { "--service" } << int(LaunchMode::Service);
        QTest::newRow("background") << QStringList { "--background" } << int(LaunchMode::Background);
        QTest::newRow("both, service last")
            << QStringList { "--background", "x", "--service" } << int(LaunchMode::Service);
        QTest::newRow("both, service first") << QStringList { "--service", "--background" } << int(LaunchMode::Service);
        QTest::newRow("letter case") << QStringList { "--Service", "--BACKGROUND" } << int(LaunchMode::OneShot);
        QTest::newRow("with a value") << QStringList { "--service=1", "-background" } << int(LaunchMode::OneShot);
    }
    void optionsSelectTheMode()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, mode);
        QCOMPARE(int(launchModeFromArguments(arguments)), mode);
    }

    // Other controls are ignored; a stop gives STOP_PENDING, then STOPPED once everything is gone.
    void stopWhileRunning()
    {
        Sandbox sandbox;
        FakeServiceManager manager;
        bool running = false;
        qsizetype reportsAfterOtherControls = 0;
        bool stopRequestedAfterOtherControls = true;
        // The service main runs on this thread, as the program's first Qt thread; the controls come
        // from the dispatcher's.
        std::thread dispatcher([&] {
            running = manager.running.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            if (running) {
                for (uint32_t control :
                    { Services::Control::Pause, Services::Control::Continue, Services::Control::Interrogate, 99u })
                    manager.handler(control);
                reportsAfterOtherControls = manager.states().size();
                stopRequestedAfterOtherControls = g_serviceStopRequested;
            }
            manager.handler(Services::Control::Stop);
        });
        serviceMain(manager.hooks);
        dispatcher.join();
        QVERIFY(running);
        QCOMPARE(reportsAfterOtherControls, 2);
        QVERIFY(!stopRequestedAfterOtherControls);

        const QList<uint32_t> expected { Services::State::StartPending, Services::State::Running,
            Services::State::StopPending, Services::State::Stopped };
        QCOMPARE(manager.states(), expected);
        const auto& h = manager.history;
        QCOMPARE(h[0].waitHint, 5000u);
        QCOMPARE(h[0].controlsAccepted, 0u);
        QCOMPARE(h[1].controlsAccepted, 5u);
        QCOMPARE(h[2].waitHint, 300000u);
        QCOMPARE(h[3].controlsAccepted, 5u);
        QCOMPARE(h[3].waitHint, 0u);
        for (const auto& status : h) {
            QCOMPARE(status.serviceType, Services::OwnProcess);
            QCOMPARE(status.win32ExitCode, 0u);
            QCOMPARE(status.checkPoint, 0u);
        }
        QCOMPARE(manager.applicationAlive.last(), false);
    }

    // A stop or shutdown that the dispatcher delivers after STOPPED reports nothing: a STOP_PENDING
    // after STOPPED would make the process's exit read as a crash.
    void controlsAfterStoppedReportNothing()
    {
        Sandbox sandbox;
        FakeServiceManager manager;
        manager.hooks.startupHook = [&] { manager.sendControl(Services::Control::Stop); };
        serviceMain(manager.hooks);
        const QList<uint32_t> expected { Services::State::StartPending, Services::State::StopPending,
            Services::State::Stopped };
        QCOMPARE(manager.states(), expected);

        manager.sendControl(Services::Control::Stop);
        manager.sendControl(Services::Control::Shutdown);
        QCOMPARE(manager.states(), expected);
    }

    // A stop during start-up, before or right at registration, must never be followed by RUNNING.
    void stopDuringStartupIsKept_data()
    {
        QTest::addColumn<bool>("atRegistration");
        QTest::newRow("after the application exists") << false;
        QTest::newRow("handed over at registration") << true;
    }
    void stopDuringStartupIsKept()
    {
        QFETCH(bool, atRegistration);
        Sandbox sandbox;
        FakeServiceManager manager;
        if (atRegistration) {
            auto registerHandler = manager.hooks.registerControlHandler;
            manager.hooks.registerControlHandler
                = [registerHandler](const std::wstring& name, const Services::ControlHandler& h, uint32_t* error) {
                      h(Services::Control::Shutdown);
                      return registerHandler(name, h, error);
                  };
        } else {
            manager.hooks.startupHook = [&] { manager.sendControl(Services::Control::Stop); };
        }
        serviceMain(manager.hooks);

        const QList<uint32_t> expected { Services::State::StartPending, Services::State::StopPending,
            Services::State::Stopped };
        QCOMPARE(manager.states(), expected);
        QVERIFY(g_serviceStopRequested);
        QCOMPARE(manager.applicationAlive.last(), false);
    }

    // Background mode starts the six-hour timer, one-shot mode does not; both schedule a check that
    // runs as soon as the event loop starts.
    void userModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("timerStarted");
        QTest::addColumn<int>("exitCode");
        // No installation here: the one-shot check tells its caller that its run could not start.
        QTest::newRow("background") << int(LaunchMode::Background) << int(UpdateCore::InstallScope::CurrentUser) << true
                                    << 0;
        QTest::newRow("one-shot") << int(LaunchMode::OneShot) << int(UpdateCore::InstallScope::Unknown) << false << 1;
    }
    void userModes()
    {
        QFETCH(int, mode);
        QFETCH(int, scope);
        QFETCH(bool, timerStarted);
        QFETCH(int, exitCode);
        Sandbox sandbox;
        char program[] = "Kestrad";
        char* argv[] = { program, nullptr };
        int argc = 1;
        bool timerActive = !timerStarted;
        int interval = 0;
        int preferredScope = -1;
        bool quitAfterRun = timerStarted;
        bool checkedBeforeTheLoop = true;
        const int result = runUserProcess(argc, argv, LaunchMode(mode), [&](ForceUpdateWorker& worker) {
            timerActive = worker.runTimer.isActive();
            interval = worker.runTimer.interval();
            preferredScope = int(worker.preferredScope);
            quitAfterRun = worker.quitAfterRun;
            checkedBeforeTheLoop = !checksStarted().isEmpty();
            if (!worker.quitAfterRun) // a background process runs until ended: end it after the first run
                QTimer::singleShot(0, &worker, [] { QCoreApplication::quit(); });
        });
        QCOMPARE(result, exitCode);
        QVERIFY(!QCoreApplication::instance());
        QCOMPARE(timerActive, timerStarted);
        QCOMPARE(interval, 21600000);
        QCOMPARE(preferredScope, scope);
        QCOMPARE(quitAfterRun, !timerStarted);
        QVERIFY(!checkedBeforeTheLoop);
        QCOMPARE(checksStarted().size(), 1);
    }

    // Without a handler registration there is no report at all.
    void failedRegistrationReportsNothing()
    {
        FakeServiceManager manager;
        manager.hooks.registerControlHandler
            = [](const std::wstring&, const Services::ControlHandler&, uint32_t* error) {
                  *error = 1083;
                  return Services::ServiceStatusHandle(0);
              };
        serviceMain(manager.hooks);
        QVERIFY(manager.states().isEmpty());
        QVERIFY(!QCoreApplication::instance());
    }
};

// The service main creates the application object itself.
QTEST_APPLESS_MAIN(TestServiceHost)
#include "tst_servicehost.moc"

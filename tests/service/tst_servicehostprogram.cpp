#include "finishedprogram.h"
#include "installregistry.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "servicehost.h"
#include "updatelogger.h"

#include <platform/services.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace Services = Platform::Services;
using UpdateCore::InstallScope;

namespace {

QList<uint32_t> historyStates()
{
    QList<uint32_t> states;
    for (const Services::ServiceStatus& status : Services::readServiceStatusHistory(kServiceName))
        states.append(status.currentState);
    return states;
}

QByteArray serviceOutput()
{
    return Sandbox::readFile(QString::fromStdWString(Services::serviceFilePath(kServiceName, L".output")));
}

// The program installed as the service and started by the service manager stand-in.
struct KestradService {
    Services::ServiceHandle handle;

    ~KestradService()
    {
        // Leave no service process behind a failed test.
        Services::ServiceStatus status;
        if (handle.isValid() && Services::queryServiceStatus(handle, &status) == 0 && status.processId != 0)
            ::kill(static_cast<pid_t>(status.processId), SIGKILL);
    }

    bool createAndStart()
    {
        Services::ServiceConfig config;
        config.name = kServiceName;
        config.displayName = L"Zentrova Update Service";
        config.commandLine = L"\"" + QStringLiteral(KESTRAD_PROGRAM).toStdWString() + L"\" --service";
        config.startType = Services::StartType::Auto;
        return Services::createService(config, &handle) == 0 && Services::startService(handle) == 0;
    }

    // The exit the stand-in's monitor recorded for the service process.
    bool waitForExit(Services::ServiceProcessExit* exit, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (Services::queryServiceProcessExit(handle, exit) == 0 && exit->exited)
                return true;
            QTest::qWait(20);
        }
        return false;
    }
};

} // namespace

class TestServiceHostProgram : public QObject {
    Q_OBJECT

private slots:
    // Started by the service manager: the full status sequence, and a stop ends the process with 0.
    void serviceModeThroughTheServiceManager()
    {
        Sandbox sandbox;
        KestradService service;
        QVERIFY(service.createAndStart());
        Services::ServiceStatus status;
        QVERIFY2(Services::waitForServiceState(service.handle, Services::State::Running, 20000, &status) == 0,
            serviceOutput().constData());
        QCOMPARE(status.controlsAccepted, Services::Accept::Stop | Services::Accept::Shutdown);

        QCOMPARE(Services::stopService(service.handle, 20000, &status), 0u);
        Services::ServiceProcessExit exit;
        QVERIFY(service.waitForExit(&exit));
        QCOMPARE(exit.signal, 0);
        QCOMPARE(exit.exitCode, 0);
        const QList<uint32_t> expected { Services::State::StartPending, Services::State::Running,
            Services::State::StopPending, Services::State::Stopped };
        QCOMPARE(historyStates(), expected);
        QVERIFY2(serviceOutput().isEmpty(), serviceOutput().constData()); // no warning of Qt or ours
    }

    // Started from a console instead of by the service manager: the dispatcher refuses and the
    // program ends with 0 having done nothing: no status report, no run (which would log) and no
    // readiness record. The service and an installation exist, so a status report and a readiness
    // record would have somewhere to go.
    void bareServiceOptionEndsAtOnce()
    {
        Sandbox sandbox;
        UpdateCore::InstallationState installation;
        installation.found = true;
        installation.scope = InstallScope::LocalMachine;
        installation.installPath = sandbox.path(QStringLiteral("Zentrova"));
        installation.installedVersion = QStringLiteral("1.0.0");
        QVERIFY(QDir().mkpath(installation.installPath));
        QVERIFY(UpdateCore::InstallRegistry::writeInstallationState(installation));
        Services::ServiceConfig config;
        config.name = kServiceName;
        config.commandLine = L"\"" + QStringLiteral(KESTRAD_PROGRAM).toStdWString() + L"\" --service";
        Services::ServiceHandle handle;
        QCOMPARE(Services::createService(config, &handle), 0u);

        QProcess process;
        process.start(QStringLiteral(KESTRAD_PROGRAM), { QStringLiteral("--background"), QStringLiteral("--service") });
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(historyStates().isEmpty());
        Services::ServiceStatus status;
        QCOMPARE(Services::queryServiceStatus(handle, &status), 0u);
        QCOMPARE(status.currentState, Services::State::Stopped);
        QVERIFY(!QFile::exists(UpdateCore::UpdateLogger::logFilePath()));
        for (const InstallScope scope : { InstallScope::LocalMachine, InstallScope::CurrentUser })
            QVERIFY(!QFile::exists(UpdateCore::scopedUpdaterRuntimePaths(scope, QString()).statusDirectory));
    }

    // Only a service keeps the stop signals for its dispatcher: a background process, which runs
    // until it is ended, ends on SIGTERM.
    void backgroundProcessEndsOnSigterm()
    {
        Sandbox sandbox;
        QProcess process;
        process.start(QStringLiteral(KESTRAD_PROGRAM), { QStringLiteral("--background") });
        QVERIFY(process.waitForStarted(60000));
        // Its first check has run (there is no installation), so it is past its start-up.
        QTRY_VERIFY_WITH_TIMEOUT(
            Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()).contains("force update check started"), 10000);
        QCOMPARE(process.state(), QProcess::Running);
        process.terminate();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), SIGTERM);
    }

    // A second background or one-shot process of the user leaves silently while the lock is held.
    void secondInstanceEndsWhileTheLockIsHeld_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("one-shot") << QStringList();
        QTest::newRow("background") << QStringList { QStringLiteral("--background") };
    }
    void secondInstanceEndsWhileTheLockIsHeld()
    {
        QFETCH(QStringList, arguments);
        Sandbox sandbox;
        const QString ownName = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("Kestrad"));
        const QString lockPath = instanceLockFilePath();
        QCoreApplication::setApplicationName(ownName);
        QVERIFY(QDir().mkpath(QFileInfo(lockPath).absolutePath()));
        QLockFile held(lockPath);
        QVERIFY(held.tryLock(0));

        QProcess process;
        process.start(QStringLiteral(KESTRAD_PROGRAM), arguments);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!QFile::exists(UpdateCore::UpdateLogger::logFilePath()));
    }

    // A one-shot or background process that cannot keep its state or write its log says so in one
    // line and ends with 2, instead of running blind; the held lock above stays silent.
    void unusableStateOrLogIsReported_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("stateRootIsFile");
        QTest::addColumn<QByteArray>("line");
        for (const QStringList& arguments : { QStringList(), QStringList { QStringLiteral("--background") } }) {
            const QByteArray mode = arguments.isEmpty() ? "one-shot" : "background";
            QTest::newRow(mode + ", state root is a file")
                << arguments << true << QByteArray("Kestrad: The state root ");
            QTest::newRow(mode + ", updater log is a folder")
                << arguments << false << QByteArray("Kestrad: The updater log ");
        }
    }
    void unusableStateOrLogIsReported()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, stateRootIsFile);
        QFETCH(QByteArray, line);
        Sandbox sandbox;
        const QStringList variables = stateRootIsFile ? QStringList { fileAsStateRoot(sandbox) } : QStringList();
        if (!stateRootIsFile)
            QVERIFY(QDir().mkpath(UpdateCore::UpdateLogger::logFilePath()));

        const FinishedProgram run = runProgramToEnd(QStringLiteral(KESTRAD_PROGRAM), arguments, variables);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.saidOneLine(line), run.standardError.constData());
    }

    // A one-shot check that cannot start its run (no installation here) ends with 1.
    void oneShotWithoutInstallationFails()
    {
        Sandbox sandbox;
        const FinishedProgram run = runProgramToEnd(QStringLiteral(KESTRAD_PROGRAM), {});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()).contains("installation state not found"));
    }
};

QTEST_GUILESS_MAIN(TestServiceHostProgram)
#include "tst_servicehostprogram.moc"

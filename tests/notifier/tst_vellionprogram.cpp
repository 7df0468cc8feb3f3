#include "componentreadiness.h"
#include "helperprogram.h"
#include "installregistry.h"
#include "notifierentry.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/tray.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace Tray = Platform::Tray;
using UpdateCore::InstallScope;

namespace {

QString logText()
{
    return QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
}

bool copyProgram(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QFile::copy(QStringLiteral(ZENTROVA_VELLION_PROGRAM), path)
        && QFile::setPermissions(
            path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
}

int runToEnd(const QString& program, const QStringList& arguments, uint32_t session)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZENTROVA_PLATFORM_SESSION"), QString::number(session));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(20000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::vector<Tray::TrayRecord> balloons(uint32_t session)
{
    std::vector<Tray::TrayRecord> result;
    for (const Tray::TrayRecord& record : Tray::readTrayRecords(session)) {
        if (record.operation == L"modify")
            result.push_back(record);
    }
    return result;
}

} // namespace

class VellionProgramTest : public QObject {
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void servesItsSession();
    void selfTest();
};

void VellionProgramTest::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("selfTest");
    QTest::addColumn<bool>("suppressPopup");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");

    QTest::newRow("none") << QStringList() << false << false << QString() << QString();
    QTest::newRow("self-test silent") << QStringList { "--self-test", "--suppress-popup", "--title=  Word  " } << true
                                      << true << "Word" << QString();
    QTest::newRow("capitals are not options")
        << QStringList { "--SELF-TEST", "--Title=x" } << false << false << QString() << QString();
    QTest::newRow("last one wins") << QStringList { "--message=a", "other", "--message= b " } << false << false
                                   << QString() << "b";
}

void VellionProgramTest::options()
{
    QFETCH(QStringList, arguments);
    const NotifierOptions options = parseNotifierOptions(arguments);
    QTEST(options.selfTest, "selfTest");
    QTEST(options.suppressPopup, "suppressPopup");
    QTEST(options.title, "title");
    QTEST(options.message, "message");
}

void VellionProgramTest::servesItsSession()
{
    Sandbox sandbox;
    const QString home = sandbox.path(QStringLiteral("updater"));
    const QString program = home + QStringLiteral("/Vellion.exe");
    const QString service = home + QStringLiteral("/Kestrad.exe");
    const QString other = sandbox.path(QStringLiteral("elsewhere/Kestrad.exe"));
    QVERIFY(copyProgram(program));
    QVERIFY(HelperProgram::copyTo(service));
    QVERIFY(HelperProgram::copyTo(other));

    UpdateCore::InstallationState installation;
    installation.found = true;
    installation.scope = InstallScope::LocalMachine;
    installation.installPath = sandbox.path(QStringLiteral("Zentrova"));
    installation.installedVersion = QStringLiteral("1.0.0");
    installation.updaterHome = home;
    QDir().mkpath(installation.installPath);
    QString error;
    QVERIFY2(UpdateCore::InstallRegistry::writeInstallationState(installation, &error), qPrintable(error));
    const QString runtimeRoot = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, home).runtimeRoot;
    const QString recordPath
        = UpdateCore::updaterReadinessFilePath(runtimeRoot, UpdateCore::UpdaterComponent::Notifier);

    QProcess notifier;
    QVERIFY(HelperProgram::start(&notifier, program, {}, false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=4") }));
    auto stop = qScopeGuard([&] {
        notifier.kill();
        notifier.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath), 10000);
    UpdateCore::UpdaterComponentReadinessState record;
    QVERIFY(UpdateCore::readUpdaterComponentReadiness(runtimeRoot, UpdateCore::UpdaterComponent::Notifier, &record));
    QCOMPARE(record.pid, notifier.processId());
    QCOMPARE(record.processPath, program);
    QCOMPARE(record.sessionId, qint64(4));
    QCOMPARE(record.componentVersion, QStringLiteral("1.0.0.0"));

    const QString pipe = QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.4");
    auto send = [&](const QString& from, const QString& message) {
        return runToEnd(from, { QStringLiteral("pipe-send"), pipe, message, QStringLiteral("5000") }, 0);
    };
    // Refused, shown nothing, refreshed: the balloon that follows proves each was handled.
    // Whether its write got through before the refusal is the client's race.
    send(other, QStringLiteral(R"({"title":"forged","message":"x","type":"info"})"));
    QCOMPARE(send(service, QStringLiteral(R"({"type":"success"})")), 0);
    QVERIFY(QFile::remove(recordPath));
    QCOMPARE(send(service, QStringLiteral(R"({"type":"refresh-readiness"})")), 0);
    QCOMPARE(send(service,
                 QStringLiteral(
                     R"({"message":"Version 1.1 is ready","suppress_popup":true,"title":"Zentrova","type":"info"})")),
        0);
    QTRY_COMPARE_WITH_TIMEOUT(balloons(4).size(), size_t(1), 10000);
    const Tray::TrayRecord balloon = balloons(4).front();
    QCOMPARE(balloon.processId, uint32_t(notifier.processId()));
    QCOMPARE(balloon.title, std::wstring(L"Zentrova"));
    QCOMPARE(balloon.text, std::wstring(L"Version 1.1 is ready"));
    QCOMPARE(balloon.flags, 0x91u);
    QVERIFY(QFile::exists(recordPath));
    QVERIFY(logText().contains(QStringLiteral("notifier rejected client process")));
    QVERIFY(logText().contains(QStringLiteral(" (%1)\r\n").arg(other)));

    // A second start only asks for a refresh; its title and message are not shown.
    QVERIFY(QFile::remove(recordPath));
    QCOMPARE(runToEnd(program, { QStringLiteral("--title=Second"), QStringLiteral("--message=start") }, 4), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath), 10000);
    QVERIFY(logText().contains(QStringLiteral("notifier instance already running; readiness refresh requested")));

    // In another session of the same user nobody serves the pipe: the wait runs out.
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(runToEnd(program, {}, 5), 0);
    QVERIFY(elapsed.elapsed() >= 1500);
    QVERIFY(logText().contains(QStringLiteral("notifier instance already running; readiness refresh request failed")));
    QCOMPARE(balloons(4).size(), size_t(1));
    QVERIFY(balloons(5).empty());

    // The lock of an ended instance is free again.
    notifier.kill();
    notifier.waitForFinished();
    QProcess next;
    QVERIFY(HelperProgram::start(&next, program, {}, false, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=4") }));
    QTRY_COMPARE_WITH_TIMEOUT(
        logText().count(QStringLiteral("notifier started on pipe \\\\.\\pipe\\Zentrova.Vellion.4")), 2, 10000);
    next.kill();
    next.waitForFinished();
}

void VellionProgramTest::selfTest()
{
    Sandbox sandbox;
    const QString program = sandbox.path(QStringLiteral("updater/Vellion.exe"));
    QVERIFY(copyProgram(program));

    QCOMPARE(runToEnd(program, { QStringLiteral("--self-test") }, 6), 0);
    const std::vector<Tray::TrayRecord> shown = balloons(6);
    QCOMPARE(shown.size(), size_t(1));
    QCOMPARE(shown[0].title, std::wstring(L"Zentrova notification test"));
    QVERIFY(QString::fromStdWString(shown[0].text)
                .startsWith(QStringLiteral("If you can read this toast, Vellion is working. (")));
    QVERIFY(logText().contains(QStringLiteral(
        "notifier self-test delivered | installation_state=not-found | native_notification=delivered\r\n")));

    Platform::Faults::add("tray.add", 1460, false);
    QCOMPARE(runToEnd(program, { QStringLiteral("--self-test"), QStringLiteral("--title=Refused") }, 6), 1);
    QCOMPARE(balloons(6).size(), size_t(1));
    QVERIFY(logText().contains(QStringLiteral("notifier self-test requested | title=Refused | suppress_popup=false")));
    QVERIFY(logText().contains(
        QStringLiteral("notifier self-test failed | installation_state=not-found | native_notification=failed\r\n")));

    // With an installation the self-test also writes and checks the notifier's shortcut.
    Platform::Faults::clear();
    UpdateCore::InstallationState installation;
    installation.found = true;
    installation.scope = InstallScope::LocalMachine;
    installation.installPath = sandbox.path(QStringLiteral("Zentrova"));
    installation.installedVersion = QStringLiteral("1.0.0");
    installation.updaterHome = sandbox.path(QStringLiteral("updater"));
    QDir().mkpath(installation.installPath);
    QString error;
    QVERIFY2(UpdateCore::InstallRegistry::writeInstallationState(installation, &error), qPrintable(error));
    QCOMPARE(
        runToEnd(program,
            { QStringLiteral("--self-test"), QStringLiteral("--suppress-popup"), QStringLiteral("--title=  Word  ") },
            6),
        0);
    QCOMPARE(balloons(6).size(), size_t(2));
    QCOMPARE(balloons(6).back().title, std::wstring(L"Word"));
    QCOMPARE(balloons(6).back().flags, 0x91u);
    QVERIFY(logText().contains(QStringLiteral("notifier self-test requested | title=Word | suppress_popup=true")));
    QVERIFY2(logText().contains(QStringLiteral(
                 "notifier self-test delivered | shortcut_verified=true | native_notification=delivered\r\n")),
        qPrintable(logText()));
}

QTEST_GUILESS_MAIN(VellionProgramTest)
#include "tst_vellionprogram.moc"

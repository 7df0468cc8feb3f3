#include "e2esystem.h"

#include "installoperationlock.h"
#include "installregistry.h"

#include <platform/registry.h>
#include <platform/services.h>
#include <platform/sessions.h>
#include <platform/sharedfolders.h>

#include <QFile>
#include <QTest>

#include <sys/stat.h>

namespace Services = Platform::Services;
using namespace UpdateCore;

// A machine-wide installation kept by root's real service while an ordinary user of the machine
// (uid 65534, owning only their profile and their session's folder, as logon gives them) tries to
// hold it up: a FIFO where root appends the session's message boxes, a read transaction on the
// machine's hive and the installation's lock name taken in the shared mutex folder. A failed and
// then a successful update, a stop in between and the administrator's uninstall still end as they
// should, and the service's log says what it refused.
class TestE2eUnprivilegedNeighbour : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
    }

    void serviceAndUninstallGoPastWhatAUserHolds()
    {
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        SandboxUser user(system.sandbox);
        QVERIFY(user.isValid());
        QCOMPARE(Platform::createSharedFolders(), 0u); // as the product's installer makes them
        const QString session = QString::fromStdWString(Platform::sessionDirectory(E2eSystem::kUserSession));
        QVERIFY(user.own(session));
        const QString messages = session + QStringLiteral("/messages.jsonl");
        QCOMPARE(::mkfifo(QFile::encodeName(messages).constData(), 0666), 0);
        QVERIFY(user.own(messages));

        // Nobody runs the notifier, so the service's error notice falls back to the session's message box.
        E2eSystem::Policy policy;
        policy.closeRunningApp = false;
        policy.restartRequired = false;
        QVERIFY(system.publishUpdate(policy, true));

        const QString helper = user.copyIntoSandbox(QStringLiteral(ZENTROVA_TEST_HELPER));
        const QString hive = QString::fromStdWString(Platform::registryHivePath(Platform::RegistryHive::LocalMachine));
        const QString lockName = InstallOperationLock::mutexNameFor(system.root, InstallScope::LocalMachine);
        QProcess transaction;
        QProcess lock;
        for (const auto& [process, arguments] :
            { std::pair { &transaction, QStringList { QStringLiteral("sqlite-read-hold"), hive } },
                std::pair { &lock, QStringList { QStringLiteral("mutex-hold"), lockName } } }) {
            QVERIFY(user.start(process, helper, arguments));
            QVERIFY(process->waitForReadyRead(60000));
            const QByteArray answer = process->readLine().trimmed();
            QVERIFY2(answer == "held" || answer == "0", answer.constData());
        }

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        QVERIFY2(system.waitForLogLine(QStringLiteral("untrusted file refused | path=%1 | reason=kind=FIFO").arg(messages),
                     60000),
            qPrintable(system.updaterLog().join(u'\n')));
        struct stat info { };
        QCOMPARE(::lstat(QFile::encodeName(messages).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
        QCOMPARE(Services::stopService(service, 20000), 0u);

        QVERIFY(system.publishUpdate(policy));
        QCOMPARE(Services::startService(service), 0u);
        QVERIFY2(system.waitForLogLine(QStringLiteral("update successful"), 60000),
            qPrintable(system.updaterLog().join(u'\n')));
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        // The run keeps the installation's lock until its last notice is out.
        QTRY_VERIFY_WITH_TIMEOUT(system.updaterLog().filter(QStringLiteral("install lock released |")).size() == 2, 30000);

        // The administrator's uninstall stops the service and removes every registry entry while the
        // user still reads the hive.
        QCOMPARE(system.runUninstaller({ QStringLiteral("/silent") }), 0);
        QVERIFY(system.waitForCleanupScript());
        const QString uninstallLog = system.uninstallLog();
        QVERIFY2(uninstallLog.contains(QStringLiteral("uninstall completed")), qPrintable(uninstallLog));
        QVERIFY2(!uninstallLog.contains(QStringLiteral("registry entry left in place")), qPrintable(uninstallLog));
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
        Services::ServiceHandle gone;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &gone), 1060u);

        for (QProcess* process : { &transaction, &lock }) {
            process->closeWriteChannel();
            QVERIFY(process->waitForFinished(60000));
            QCOMPARE(process->exitCode(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eUnprivilegedNeighbour)
#include "tst_e2eunprivilegedneighbour.moc"

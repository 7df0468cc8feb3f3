#include "e2esystem.h"

#include "installmarker.h"

#include <platform/fileattributes.h>
#include <platform/sessions.h>
#include <platform/sharedfolders.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>

using namespace UpdateCore;

namespace {

uint32_t attributesOf(const QString& path)
{
    uint32_t attributes = 0;
    return Platform::getFileAttributes(path.toStdWString(), &attributes) == 0 ? attributes : 0;
}

uid_t ownerOf(const QString& path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

} // namespace

// A per-user installation as Windows runs it: installer, background updater, notifier and
// uninstaller all without elevation, here as uid 65534 in a sandbox whose user folders it owns.
class TestE2eOrdinaryUser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
    }

    // A user joins a machine root made as the README says: root runs "zv_installer machine --user NAME",
    // then the user's environment and install work where both were refused before.
    void userJoinsAStandInMachine()
    {
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        // As if the user had never been given folders on the machine: their profile root's and empty.
        QVERIFY(QDir(user.profile()).removeRecursively() && QDir().mkpath(user.profile()));
        QVERIFY(QDir(sandbox.path(QStringLiteral("users/%1").arg(user.uid()))).removeRecursively());
        const QString installer = user.copyIntoSandbox(QStringLiteral(ZENTROVA_INSTALLER_PROGRAM));
        const QString tree = sandbox.path(QStringLiteral("bin/tree"));
        QVERIFY(QDir().mkpath(tree));
        QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD), tree + QStringLiteral("/Zentrova.exe")));
        QVERIFY(QFile::setPermissions(tree + QStringLiteral("/Zentrova.exe"),
            QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        const QStringList install { QStringLiteral("install"), QStringLiteral("--tree"), tree,
            QStringLiteral("--kestrad"), user.copyIntoSandbox(QStringLiteral(ZENTROVA_KESTRAD_PROGRAM)),
            QStringLiteral("--vellion"), user.copyIntoSandbox(QStringLiteral(ZENTROVA_VELLION_PROGRAM)) };
        QByteArray output;
        QCOMPARE(user.run(installer, { QStringLiteral("environment"), sandbox.root() }, &output), 1);
        QCOMPARE(user.run(installer, install, &output), 1);

        QProcess machine;
        machine.start(installer,
            { QStringLiteral("machine"), QStringLiteral("--session"), QStringLiteral("1"), QStringLiteral("--user"),
                QString::fromLocal8Bit(::getpwuid(user.uid())->pw_name) });
        QVERIFY(machine.waitForFinished(60000));
        QVERIFY2(machine.exitCode() == 0, machine.readAllStandardError().constData());

        QCOMPARE(user.run(installer, { QStringLiteral("environment"), sandbox.root() }, &output), 0);
        QVERIFY2(output.contains("export HOME='" + QFile::encodeName(user.profile()) + "'"), output.constData());
        QVERIFY2(user.run(installer, install, &output) == 0, output.constData());
        QCOMPARE(ownerOf(user.localAppData() + QStringLiteral("/Programs/Zentrova/Zentrova.exe")), user.uid());
        QCOMPARE(ownerOf(QString::fromStdWString(Platform::sessionDirectory(1))), user.uid());
    }

    // Installed by the installer tool as the user, updated by one Kestrad check, shown by the
    // notifier, self-tested and removed by a silent uninstall, all as that user.
    void perUserStory()
    {
        E2eSystem system(InstallScope::CurrentUser, true);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QCOMPARE(system.installerStatus(QStringLiteral("installed")), 0);
        QCOMPARE(ownerOf(system.mainExe), system.user->uid());

        // What the user's programs wrote is hidden as they asked, on files of their own.
        const QString shortcut = system.user->profile() + QStringLiteral("/.local/share/applications/Zentrova.lnk");
        QVERIFY(attributesOf(shortcut) & Platform::FileAttribute::Hidden);
        QCOMPARE(ownerOf(shortcut), system.user->uid());
        const QString marker = system.root + QStringLiteral("/.Zentrova/install.marker.json");
        QCOMPARE(attributesOf(marker), Platform::FileAttribute::Hidden | Platform::FileAttribute::NotContentIndexed);

        E2eSystem::Policy policy;
        policy.closeTimeoutMs = 15000; // a generous deadline: the product closes when asked
        QVERIFY(system.publishUpdate(policy));
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct());
        QCOMPARE(system.runKestradOnce(), 0);

        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(system.mainExecutableVersion(), QStringLiteral("1.1.0.0"));
        QVERIFY(Sandbox::readFile(system.userDataFile()).startsWith(E2eSystem::userData()));
        QVERIFY(!system.productRunning());
        QVERIFY(system.backupFolders().isEmpty());
        QCOMPARE(attributesOf(marker), Platform::FileAttribute::Hidden | Platform::FileAttribute::NotContentIndexed);
        QVERIFY2(system.updaterLog().contains(QStringLiteral("update successful")),
            qPrintable(system.updaterLog().join(u'\n')));
        QStringList titles;
        for (const auto& balloon : system.balloons())
            titles << QString::fromStdWString(balloon.title);
        QVERIFY2(titles.contains(QStringLiteral("Zentrova updated")), qPrintable(titles.join(u',')));

        // The notifier's self-test writes and verifies the user's own shortcut.
        QCOMPARE(system.runNotifierSelfTest(), 0);
        QVERIFY(system.waitForLogLine(QStringLiteral("notifier self-test delivered")));
        const QStringList log = system.updaterLog();
        const auto selfTest = std::find_if(log.cbegin(), log.cend(),
            [](const QString& line) { return line.startsWith(QStringLiteral("notifier self-test delivered")); });
        QVERIFY2(selfTest->contains(QStringLiteral("shortcut_verified=true")), qPrintable(*selfTest));
        QVERIFY(attributesOf(shortcut) & Platform::FileAttribute::Hidden);

        QCOMPARE(system.runUninstaller({ QStringLiteral("/silent") }), 0);
        QVERIFY(system.waitForCleanupScript());
        QVERIFY2(!QFileInfo::exists(system.root), qPrintable(system.uninstallLog()));
        QString report;
        QVERIFY2(system.installerStatus(QStringLiteral("removed"), &report) == 0, qPrintable(report));
        QVERIFY(system.waitForTrackedEvents(4));
        QCOMPARE(system.trackedEvents().mid(2),
            QStringList({ QStringLiteral("uninstall-start"), QStringLiteral("uninstall-success") }));
    }

    // Another user (here root) runs a copy of the product: its image is unreadable to this user and it is
    // not this installation's, so the user's update closes only the user's own product and succeeds.
    void updateSucceedsWhileAnotherUsersProductRuns()
    {
        E2eSystem system(InstallScope::CurrentUser, true);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        E2eSystem::Policy policy;
        policy.closeTimeoutMs = 15000;
        QVERIFY(system.publishUpdate(policy));
        const QString othersCopy = system.sandbox.path(QStringLiteral("Others/Zentrova.exe"));
        QVERIFY(QDir().mkpath(QFileInfo(othersCopy).path()));
        QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD), othersCopy));
        QProcess others;
        others.start(othersCopy, {});
        QVERIFY(others.waitForReadyRead(10000));
        QVERIFY(system.startProduct());

        QCOMPARE(system.runKestradOnce(), 0);
        QVERIFY2(
            system.waitForLogLine(QStringLiteral("update successful")), qPrintable(system.updaterLog().join(u'\n')));
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QVERIFY(!system.productRunning());
        QCOMPARE(others.state(), QProcess::Running);
        others.kill();
        others.waitForFinished(5000);
    }

    // Only root makes the machine's mutex folder: a user who finds it missing cannot take the
    // install lock, and the log names the folder.
    void missingMutexFolderSkipsTheUpdate()
    {
        E2eSystem system(InstallScope::CurrentUser, true);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        const QString folder = QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes));
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(system.publishUpdate());

        system.runKestradOnce();
        const QStringList log = system.updaterLog();
        QVERIFY2(log.contains(QStringLiteral("install lock folder missing | folder=%1").arg(QDir::toNativeSeparators(folder))),
            qPrintable(log.join(u'\n')));
        QVERIFY2(log.contains(QStringLiteral("update skipped: Windows could not create the installation lock: its "
                                             "folder %1 is missing, and only the product's installer running as root "
                                             "makes it.")
                                  .arg(QDir::toNativeSeparators(folder))),
            qPrintable(log.join(u'\n')));
        QCOMPARE(system.mainExecutableVersion(), QStringLiteral("1.0.0.0"));
        QVERIFY(!QFileInfo::exists(folder));
    }
};

QTEST_GUILESS_MAIN(TestE2eOrdinaryUser)
#include "tst_e2eordinaryuser.moc"

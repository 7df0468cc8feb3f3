/*
 * Plants one hostile condition per data row in a sandbox installation, runs the real uninstaller
 * on it and checks what went and what stayed. The order of steps in hostileRecords() matters: the
 * canary and profile files are written first, then the row's case changes the records or the file
 * system, and only then are the snapshots taken. After the run the test waits for the cleanup
 * scripts to leave the temp folder before it compares, since they can outlive the uninstaller's
 * process. MountGuard detaches bind mounts however the test ends.
 */
#include "helperprogram.h"
#include "sandboxinstallation.h"
#include "treelisting.h"

#include "installregistry.h"

#include <platform/registry.h>
#include <product/productnames.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace UpdateCore;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

const wchar_t* const kRecordKey = Product::kInstallRecordKey;
using Product::kUninstallKey;

// The switch in hostileRecords() prepares each of these and hostileRecords_data() gives the result
// expected for it, so a new value needs both a case and a row.
enum class Hostile {
    MarkerHomeNamedBroker, // marker: home "<canary>/UpdaterBroker"
    RegistryHomeNamedBroker, // registry fallback: the same home
    HomeHoldingNamesakes, // home = the canary, with files named Kestrad.exe and Vellion.exe, one running
    HomeVolumeRoot, // home = "/"
    HomeProfile, // home = the user's profile
    EntryPointsAtCopy, // Programs and Features names a copy of the uninstaller in the canary
    BindMountInRoot,
    LinkAtLog,
    FifoMainExecutable,
    FifoMarker,
};

bool setString(RegistryHive hive, const wchar_t* key, const wchar_t* name, const QString& value)
{
    RegistryKey handle;
    return RegistryKey::create(hive, key, &handle) == 0 && handle.setString(name, value.toStdWString()) == 0;
}

// mkfifo() fails on a path that already exists, so the real file goes first. Opening a FIFO for
// reading blocks until somebody opens it for writing, and no one does here: a plain read of it
// would hang.
bool makeFifo(const QString& path)
{
    QFile::remove(path);
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

// Names only, without descending: enough to notice that something directly under "/" went or
// appeared. QDir::System adds entries that are neither files nor folders, such as FIFOs and broken
// links.
QStringList topLevelNames()
{
    return QDir(QStringLiteral("/")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Detaches every mount a test made below the sandbox, wherever a move took it, whatever the test's outcome.
struct MountGuard {
    // Given without a trailing slash; the destructor adds one, so that a mount below "/tmp/ab" is
    // not taken for one below "/tmp/a".
    QString below;
    ~MountGuard()
    {
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line;
        QStringList points;
        // The mount point is the fifth field of each line. The points are collected first and
        // unmounted afterwards, so the list does not change while it is being read.
        while (std::getline(mounts, line)) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point;
            if (fields >> id >> parent >> numbers >> root >> point) {
                const QString text = QString::fromStdString(point);
                if (text.startsWith(below + QLatin1Char('/')))
                    points << text;
            }
        }
        for (const QString& point : points)
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    }
};

bool waitForCleanupScript(const SandboxInstallation& installation)
{
    QDeadlineTimer deadline(60000);
    // An empty match ends the wait at once, so a run that wrote no cleanup script passes as well;
    // false means a script was still there after 60 seconds.
    while (!deadline.hasExpired()) {
        if (QDir(installation.sandbox.tempFolder())
                .entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files | QDir::Hidden)
                .isEmpty())
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

// Test data columns travel as QVariant, which needs the enum known as a metatype. The macro
// specialises a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Hostile)

// The real "uninstall /silent" on a sandbox installation whose records something hostile has changed: whatever
// they say, nothing outside the installation changes, and the run never hangs.
class TestUninstallHostile : public QObject {
    Q_OBJECT

private slots:
    void hostileRecords_data()
    {
        QTest::addColumn<Hostile>("hostile");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("logged"); // a text the uninstall log holds; empty: none asked

        const QString blockedByRecord = QStringLiteral(
            "unsafe install root rejected during validation: The installation root does not match the registered "
            "Zentrova installation state.");
        QTest::newRow("marker home <canary>/UpdaterBroker") << Hostile::MarkerHomeNamedBroker << 0 << QString();
        QTest::newRow("registry home <canary>/UpdaterBroker") << Hostile::RegistryHomeNamedBroker << 0 << QString();
        QTest::newRow("home holding namesakes, one running")
            << Hostile::HomeHoldingNamesakes << 0 << QStringLiteral("recorded updater home left in place: ");
        QTest::newRow("home is /") << Hostile::HomeVolumeRoot << 0
                                   << QStringLiteral("recorded updater home left in place: /");
        QTest::newRow("home is the profile")
            << Hostile::HomeProfile << 0 << QStringLiteral("recorded updater home left in place: ");
        QTest::newRow("entry points at a copy") << Hostile::EntryPointsAtCopy << 1 << blockedByRecord;
        // A mount point cannot go: the run says so and keeps what a second run needs.
        QTest::newRow("bind mount in the root")
            << Hostile::BindMountInRoot << 1 << QStringLiteral("mount point left in place, not entered: ");
        // The link is never followed, and a log that cannot be written stops the run before any step.
        QTest::newRow("link at the log") << Hostile::LinkAtLog << 1 << QString();
        QTest::newRow("FIFO main executable")
            << Hostile::FifoMainExecutable << 0 << QStringLiteral("main executable missing or invalid");
        QTest::newRow("FIFO marker") << Hostile::FifoMarker << 1
                                     << QStringLiteral("The install marker is missing or invalid, and the registry "
                                                       "fallback could not confirm the installation.");
    }

    void hostileRecords()
    {
        QFETCH(Hostile, hostile);
        QFETCH(int, exitCode);
        QFETCH(QString, logged);
        if (hostile == Hostile::BindMountInRoot && ::geteuid() != 0)
            QSKIP("mounting needs root");

        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        // Declared after the installation and so destroyed before it: the mounts are detached
        // while the sandbox object still exists, and a later removal of its tree cannot pass
        // through one into the canary.
        MountGuard mounts { installation.sandbox.root() };
        const QString canary = installation.sandbox.path(QStringLiteral("Canary"));
        const QString profile = qEnvironmentVariable("USERPROFILE");
        // Every row gets all of these, with the file's own name as content: canary/sub/deep.txt
        // holds "deep.txt". Files with the updater's names lie below both the canary and the
        // profile, so a home pointed at either place finds something to delete wrongly.
        for (const QString& file : { canary + QStringLiteral("/keep.txt"), canary + QStringLiteral("/sub/deep.txt"),
                 canary + QStringLiteral("/UpdaterBroker/Kestrad.exe"), canary + QStringLiteral("/UpdaterBroker/x.txt"),
                 canary + QStringLiteral("/Vellion.exe"), canary + QStringLiteral("/target.log"),
                 profile + QStringLiteral("/Documents/thesis.txt"), profile + QStringLiteral("/Kestrad.exe"),
                 profile + QStringLiteral("/Vellion.exe") })
            QVERIFY(Sandbox::writeFile(file, QFileInfo(file).fileName().toUtf8()));
        QString program = installation.uninstaller;
        QProcess namesake;

        switch (hostile) {
        case Hostile::MarkerHomeNamedBroker:
            QVERIFY(installation.editMarker(
                [&](QJsonObject& marker) { marker[QStringLiteral("updater_home")] = canary + "/UpdaterBroker"; }));
            break;
        case Hostile::RegistryHomeNamedBroker:
            // With the marker gone, the home has to come from the registry record, so this row
            // reaches the same folder by the fallback path.
            QVERIFY(QFile::remove(installation.root + QStringLiteral("/.Zentrova/install.marker.json")));
            QVERIFY(setString(RegistryHive::CurrentUser, kRecordKey, L"UpdaterHome", canary + "/UpdaterBroker"));
            break;
        case Hostile::HomeHoldingNamesakes:
            // The helper names the product but no original file name: nothing proves it is the updater's.
            QVERIFY(HelperProgram::copyTo(canary + QStringLiteral("/Kestrad.exe")));
            QVERIFY(HelperProgram::start(&namesake, canary + QStringLiteral("/Kestrad.exe"),
                { QStringLiteral("sleep"), QStringLiteral("60000") }));
            QVERIFY(
                installation.editMarker([&](QJsonObject& marker) { marker[QStringLiteral("updater_home")] = canary; }));
            break;
        case Hostile::HomeVolumeRoot:
            QVERIFY(installation.editMarker([](QJsonObject& marker) { marker[QStringLiteral("updater_home")] = "/"; }));
            break;
        case Hostile::HomeProfile:
            QVERIFY(installation.editMarker(
                [&](QJsonObject& marker) { marker[QStringLiteral("updater_home")] = profile; }));
            break;
        case Hostile::EntryPointsAtCopy:
            // The program that is run and both Programs and Features values agree on the canary,
            // while the marker and the install record are left as they were. The run has to refuse
            // because of that disagreement.
            program = canary + QStringLiteral("/uninstall.exe");
            QVERIFY(QFile::copy(installation.uninstaller, program));
            QVERIFY(setString(RegistryHive::CurrentUser, kUninstallKey, L"InstallLocation", canary));
            QVERIFY(setString(RegistryHive::CurrentUser, kUninstallKey, L"UninstallString", program));
            break;
        case Hostile::BindMountInRoot: {
            // The bind mount shows the canary's own files under data/mnt: a recursive delete that
            // walked into it would empty the canary, and the comparison after the run would catch
            // it.
            const QString point = installation.root + QStringLiteral("/data/mnt");
            QVERIFY(QDir().mkpath(point));
            if (::mount(QFile::encodeName(canary).constData(), QFile::encodeName(point).constData(), nullptr, MS_BIND,
                    nullptr)
                != 0)
                QSKIP("this host refuses bind mounts");
            break;
        }
        case Hostile::LinkAtLog:
            QVERIFY(QFile::link(canary + QStringLiteral("/target.log"),
                installation.sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
            break;
        case Hostile::FifoMainExecutable:
            QVERIFY(makeFifo(installation.mainExe));
            break;
        case Hostile::FifoMarker:
            QVERIFY(makeFifo(installation.root + QStringLiteral("/.Zentrova/install.marker.json")));
            // Without this the registry could stand in for the unreadable marker, as in the
            // RegistryHomeNamedBroker row, and the run would not have to refuse.
            QVERIFY(installation.clearRegistryEvidence());
            break;
        }

        // Taken after the switch, so that what the row itself planted, such as the copied
        // uninstall.exe, counts as the state to preserve.
        const QStringList canaryBefore = treeOf(canary);
        const QStringList documentsBefore = treeOf(profile + QStringLiteral("/Documents"));
        const QStringList topLevelBefore = topLevelNames();
        const QByteArray profileKestrad = Sandbox::readFile(profile + QStringLiteral("/Kestrad.exe"));

        // run() gives up after 20 s: a read that blocked would show as -1.
        QCOMPARE(installation.run({ QStringLiteral("/silent") }, program), exitCode);
        // The cleanup can still be deleting when run() returns; comparing earlier could miss
        // damage done by it.
        QVERIFY(waitForCleanupScript(installation));
        const QString log = installation.log();
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log));

        QCOMPARE(treeOf(canary), canaryBefore);
        QCOMPARE(treeOf(profile + QStringLiteral("/Documents")), documentsBefore);
        QCOMPARE(topLevelNames(), topLevelBefore);
        QCOMPARE(Sandbox::readFile(profile + QStringLiteral("/Kestrad.exe")), profileKestrad);
        if (hostile == Hostile::HomeHoldingNamesakes) {
            QCOMPARE(namesake.state(), QProcess::Running);
            namesake.kill();
            namesake.waitForFinished(5000);
            // The installation's real autostart values point at the default home: they go all the same.
            QVERIFY(!InstallRegistry::verifyNotifierAutoStart(
                InstallScope::CurrentUser, installation.home + QStringLiteral("/Vellion.exe")));
        }
        // Exit code 0 means the installation is gone whatever the record claimed:
        // installation.home is the default updater home, not the folder the hostile record named.
        if (exitCode == 0) {
            QVERIFY(!QFileInfo::exists(installation.root + QStringLiteral("/data/a.txt")));
            QVERIFY(!QFileInfo::exists(installation.home));
            QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        } else if (hostile == Hostile::BindMountInRoot) {
            // The mount keeps only the folders above it in place: the ordinary file beside it
            // goes, while the uninstaller and the record stay for a second run.
            QVERIFY(!QFileInfo::exists(installation.root + QStringLiteral("/data/a.txt")));
            QVERIFY(QFileInfo::exists(installation.uninstaller));
            QVERIFY(InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        } else {
            // The remaining rows with exit code 1 were refused before any step, so the
            // installation must still have its files.
            QVERIFY(installation.filesIntact());
        }
    }
};

QTEST_GUILESS_MAIN(TestUninstallHostile)
#include "tst_uninstallhostile.moc"

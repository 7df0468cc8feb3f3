#include "helperprogram.h"
#include "sandbox.h"

#include "pathprimitives.h"
#include "removalsequence.h"

#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace Uninstaller;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

const wchar_t* const kRecordKey = L"SOFTWARE\\Zentrova\\Zentrova";
const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova";
const wchar_t* const kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

QString folder(Platform::KnownFolder which)
{
    return QString::fromStdWString(Platform::knownFolder(which));
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

void setString(RegistryHive hive, const wchar_t* key, const wchar_t* name, const QString& value)
{
    RegistryKey handle;
    QCOMPARE(RegistryKey::create(hive, key, &handle), 0u);
    QCOMPARE(handle.setString(name, value.toStdWString()), 0u);
}

bool keyExists(RegistryHive hive, const wchar_t* key)
{
    RegistryKey handle;
    return RegistryKey::open(hive, key, &handle) == 0;
}

// One installation with everything the updater and the product leave around it, and canaries outside.
struct Installation {
    Sandbox sandbox;
    int32_t scope;
    QString root, self, home, runtimeRoot, canary;
    MarkerInfo info;

    Installation(int32_t installScope, bool recordHome)
        : scope(installScope)
    {
        const QString local = qEnvironmentVariable("LOCALAPPDATA");
        root = scope == 2 ? sandbox.path(QStringLiteral("Program Files/Zentrova"))
                          : local + QStringLiteral("/Programs/Zentrova");
        self = root + QStringLiteral("/uninstall.exe");
        home = scope == 2
            ? qEnvironmentVariable("CommonProgramFiles") + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker")
            : local + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker");
        runtimeRoot = scope == 2 ? sandbox.path(QStringLiteral("ProgramData/Zentrova/Zentrova"))
                                 : local + QStringLiteral("/Zentrova/Zentrova");
        canary = sandbox.path(QStringLiteral("Canary"));
        for (const QString& file : { self, root + QStringLiteral("/Zentrova.exe"), root + QStringLiteral("/data/a.txt"),
                 home + QStringLiteral("/Kestrad.exe"), home + QStringLiteral("/Vellion.exe"),
                 runtimeRoot + QStringLiteral("/Logs/updater.log"), local + QStringLiteral("/Zentrova/settings.ini"),
                 folder(Platform::KnownFolder::RoamingAppData) + QStringLiteral("/Zentrova/Zentrova/r.txt"),
                 sandbox.tempFolder() + QStringLiteral("/Zentrova/ZentrovaInstaller/i.txt"),
                 root + QStringLiteral(".backup.20250101/old.txt"),
                 QFileInfo(root).path() + QStringLiteral("/.zv-delete-1-2/old.txt"),
                 canary + QStringLiteral("/keep.txt") })
            Sandbox::writeFile(file, "x");
        QFile::link(canary, root + QStringLiteral("/data/link-to-canary"));
        const bool machine = scope == 2;
        Sandbox::writeFile(folder(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop)
                + QStringLiteral("/Zentrova.lnk"),
            "lnk");
        Sandbox::writeFile(
            folder(machine ? Platform::KnownFolder::CommonStartMenuPrograms : Platform::KnownFolder::StartMenuPrograms)
                + QStringLiteral("/Zentrova/Zentrova Update Notifier.lnk"),
            "lnk");

        const RegistryHive own = machine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
        const RegistryHive other = machine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
        setString(own, kRecordKey, L"InstallPath", root);
        setString(own, kUninstallKey, L"InstallLocation", root);
        setString(other, kUninstallKey, L"InstallLocation", sandbox.path(QStringLiteral("Elsewhere")));
        setString(own, kRunKey, L"Zentrova", QStringLiteral("\"%1/Zentrova.exe\" --minimized").arg(root));
        setString(own, kRunKey, L"ZentrovaVellion", QStringLiteral("\"%1/Vellion.exe\"").arg(home));
        setString(other, kRunKey, L"Zentrova",
            QStringLiteral("\"%1/Zentrova.exe\"").arg(sandbox.path(QStringLiteral("Elsewhere"))));

        info.scope = scope;
        if (recordHome)
            info.updaterHome = home.toStdWString();
    }

    RemovalOutcome run()
    {
        RemovalSequenceHooks hooks;
        hooks.selfPath = [this] { return self.toStdWString(); };
        hooks.sleep = [](uint32_t) {};
        hooks.tickCount = [] { return uint64_t(777); };
        return RunRemovalSequence(root.toStdWString(), info, scope, hooks);
    }

    QString moved() const { return QFileInfo(root).path() + QStringLiteral("/.zv-delete-%1-777").arg(::getpid()); }
    bool canaryIntact() const { return Sandbox::readFile(canary + QStringLiteral("/keep.txt")) == "x"; }
};

QStringList q(const std::vector<std::wstring>& list)
{
    QStringList result;
    for (const std::wstring& item : list)
        result << QString::fromStdWString(item);
    return result;
}

} // namespace

class TestRemovalSequence : public QObject {
    Q_OBJECT

private slots:
    void endState_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("moveFails");
        QTest::newRow("machine-wide, root moved") << 2 << false;
        QTest::newRow("machine-wide, root in place") << 2 << true;
        QTest::newRow("per-user, root moved") << 1 << false;
        QTest::newRow("per-user, root in place") << 1 << true;
    }

    void endState()
    {
        QFETCH(int, scope);
        QFETCH(bool, moveFails);
        Installation installation(scope, true);
        if (moveFails)
            Platform::Faults::add("file.move", 5, false, installation.root.toStdWString());

        const RemovalOutcome outcome = installation.run();
        QVERIFY(outcome.completed);
        const QString workingRoot = moveFails ? installation.root : installation.moved();
        const QString workingSelf = workingRoot + QStringLiteral("/uninstall.exe");
        QCOMPARE(QString::fromStdWString(outcome.workingSelfPath), workingSelf);
        QCOMPARE(exists(installation.root), moveFails);
        QCOMPARE(QDir(workingRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("uninstall.exe") });
        QCOMPARE(q(outcome.ownedFolders), QStringList { workingRoot });
        QVERIFY(installation.canaryIntact());

        for (const QString& gone : { installation.home, installation.runtimeRoot,
                 qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Zentrova"),
                 folder(Platform::KnownFolder::RoamingAppData) + QStringLiteral("/Zentrova"),
                 installation.sandbox.tempFolder() + QStringLiteral("/Zentrova"),
                 installation.root + QStringLiteral(".backup.20250101"),
                 QFileInfo(installation.root).path() + QStringLiteral("/.zv-delete-1-2") })
            QVERIFY2(!exists(gone), qPrintable(gone));
        const bool machine = scope == 2;
        QVERIFY(!exists(folder(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop)
            + QStringLiteral("/Zentrova.lnk")));
        QVERIFY(!exists(
            folder(machine ? Platform::KnownFolder::CommonStartMenuPrograms : Platform::KnownFolder::StartMenuPrograms)
            + QStringLiteral("/Zentrova")));

        const RegistryHive own = machine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
        const RegistryHive other = machine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
        QVERIFY(!keyExists(own, kRecordKey));
        QVERIFY(!keyExists(own, kUninstallKey));
        QVERIFY(keyExists(other, kUninstallKey)); // names another installation
        QVERIFY(ReadRegistryString(own, kRunKey, L"Zentrova").empty());
        QVERIFY(ReadRegistryString(own, kRunKey, L"ZentrovaVellion").empty());
        QVERIFY(!ReadRegistryString(other, kRunKey, L"Zentrova").empty());

        const std::vector<Platform::PendingRebootOperation> pending = Platform::pendingRebootOperations();
        QVERIFY(!pending.empty());
        QCOMPARE(QString::fromStdWString(pending.front().source), workingSelf);
        QCOMPARE(QString::fromStdWString(pending.back().source), workingRoot);

        // The other hive's record is compared with the root as validated, not as moved.
        if (!moveFails) {
            Installation again(scope, true);
            setString(machine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine, kRecordKey, L"InstallPath",
                again.root);
            QVERIFY(again.run().completed);
            QVERIFY(!keyExists(machine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine, kRecordKey));
        }
    }

    void perUserWithoutHome()
    {
        Installation installation(1, false);
        const RemovalOutcome outcome = installation.run();
        QVERIFY(outcome.completed);
        // The updater's own values are left alone without a known home, the runtime root still goes.
        QVERIFY(!ReadRegistryString(RegistryHive::CurrentUser, kRunKey, L"ZentrovaVellion").empty());
        QVERIFY(!exists(installation.runtimeRoot + QStringLiteral("/Logs")));
    }

    void foreignServiceStopsEverything()
    {
        Installation installation(2, true);
        Platform::Services::ServiceConfig config;
        config.name = L"ZentrovaKestrad";
        config.commandLine
            = L"\"" + installation.sandbox.path(QStringLiteral("Other/Kestrad.exe")).toStdWString() + L"\"";
        QCOMPARE(Platform::Services::createService(config), 0u);

        const RemovalOutcome outcome = installation.run();
        QVERIFY(!outcome.completed);
        QCOMPARE(QString::fromStdWString(outcome.failure),
            QStringLiteral("The registered Zentrova update service does not point to this installation."));
        QVERIFY(exists(installation.root + QStringLiteral("/data/a.txt")));
        QVERIFY(exists(installation.home + QStringLiteral("/Kestrad.exe")));
        QVERIFY(keyExists(RegistryHive::LocalMachine, kRecordKey));
    }

    // A recorded home that is not the default one is somebody's folder: only executables proven to be the
    // updater's own go, the folder itself only when that empties it, and the default folders go as always.
    void hostileUpdaterHomes_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("genuine"); // the home holds the real updater programs
        QTest::newRow("profile folder") << "profile" << false;
        QTest::newRow("folder holding the installation") << "parent" << false;
        QTest::newRow("named like the default, elsewhere") << "broker" << false;
        QTest::newRow("link to a folder") << "link" << false;
        QTest::newRow("own folder with the real programs") << "own" << true;
        // Our programs' file names, original file names included, but another product's version strings.
        QTest::newRow("own folder with another product's programs") << "other product" << false;
    }

    void hostileUpdaterHomes()
    {
        QFETCH(QString, which);
        QFETCH(bool, genuine);
        Installation installation(1, false);
        const QString home = which == QLatin1String("profile") ? qEnvironmentVariable("USERPROFILE")
            : which == QLatin1String("parent")                 ? QFileInfo(installation.root).path()
            : which == QLatin1String("broker") ? installation.canary + QStringLiteral("/UpdaterBroker")
            : which == QLatin1String("link")   ? installation.sandbox.path(QStringLiteral("HomeLink"))
                                               : installation.sandbox.path(QStringLiteral("Updater"));
        if (which == QLatin1String("link"))
            QVERIFY(QFile::link(installation.canary, home));
        if (genuine) {
            QVERIFY(QDir().mkpath(home));
            QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_KESTRAD), home + QStringLiteral("/Kestrad.exe")));
            QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_VELLION), home + QStringLiteral("/Vellion.exe")));
        } else if (which == QLatin1String("other product")) {
            for (const auto& [program, name] : { std::pair { QStringLiteral(ZENTROVA_KESTRAD), "/Kestrad.exe" },
                     std::pair { QStringLiteral(ZENTROVA_VELLION), "/Vellion.exe" } }) {
                const QByteArray bytes
                    = HelperProgram::withVersionTextReplaced(program, QStringLiteral("Zentrova"), QStringLiteral("Othertoo"));
                QVERIFY(!bytes.isEmpty());
                QVERIFY(Sandbox::writeFile(home + QLatin1String(name), bytes));
            }
            QVERIFY(Sandbox::writeFile(home + QStringLiteral("/Documents/thesis.txt"), "x"));
        } else {
            for (const QString& file : { QStringLiteral("/Kestrad.exe"), QStringLiteral("/Vellion.exe"),
                     QStringLiteral("/Documents/thesis.txt") })
                QVERIFY(Sandbox::writeFile(home + file, "x"));
        }
        installation.info.updaterHome = home.toStdWString();
        const QString otherNotifier = installation.sandbox.path(QStringLiteral("Elsewhere/Vellion.exe"));
        setString(RegistryHive::LocalMachine, kRunKey, L"ZentrovaVellion", QStringLiteral("\"%1\"").arg(otherNotifier));

        const RemovalOutcome outcome = installation.run();
        QVERIFY(outcome.completed);
        const QString log = QString::fromUtf8(
            Sandbox::readFile(installation.sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
        QVERIFY2(log.contains(QStringLiteral("] autostart value left in place: HKLM ZentrovaVellion starts %1, which "
                                             "is not this installation's updater\r\n")
                                  .arg(otherNotifier)),
            qPrintable(log));
        QCOMPARE(log.contains(QStringLiteral("] recorded updater home left in place: ") + home), !genuine);
        QCOMPARE(exists(home + QStringLiteral("/Kestrad.exe")), !genuine);
        QCOMPARE(exists(home + QStringLiteral("/Vellion.exe")), !genuine);
        QCOMPARE(exists(home), !genuine);
        if (!genuine)
            QCOMPARE(Sandbox::readFile(home + QStringLiteral("/Documents/thesis.txt")), QByteArray("x"));
        QVERIFY(!q(outcome.ownedFolders).contains(home));
        for (const Platform::PendingRebootOperation& operation : Platform::pendingRebootOperations())
            QVERIFY(!EqualsPath(operation.source, home.toStdWString()));
        // The runtime root and the home are the per-user defaults, as if no home were recorded.
        QVERIFY(!exists(installation.runtimeRoot + QStringLiteral("/Logs")));
        QVERIFY(!exists(installation.home));
        // The real values point at the default home: they go whatever the record says.
        QVERIFY(ReadRegistryString(RegistryHive::CurrentUser, kRunKey, L"ZentrovaVellion").empty());
        QVERIFY(installation.canaryIntact());
    }

    void runtimeRootHoldingTheInstallation()
    {
        Installation installation(1, false);
        // The product was installed inside the updater's runtime root.
        Installation* i = &installation;
        const QString inner = i->runtimeRoot + QStringLiteral("/App");
        QVERIFY(Sandbox::writeFile(inner + QStringLiteral("/uninstall.exe"), "self"));
        i->root = inner;
        i->self = inner + QStringLiteral("/uninstall.exe");
        Platform::Faults::add("file.move", 5, false, inner.toStdWString());

        const RemovalOutcome outcome = installation.run();
        QVERIFY(outcome.completed);
        QVERIFY(exists(inner + QStringLiteral("/uninstall.exe")));
        QVERIFY(exists(i->runtimeRoot));
        QVERIFY(!q(outcome.ownedFolders).contains(i->runtimeRoot));
        QVERIFY(q(outcome.ownedFolders).contains(inner));
    }

    void machineWideSparesPerUserInstallationData()
    {
        Installation installation(2, true);
        const QString local = qEnvironmentVariable("LOCALAPPDATA") + QStringLiteral("/Zentrova");
        setString(RegistryHive::CurrentUser, kRecordKey, L"InstallPath", local + QStringLiteral("/Programs/Zentrova"));
        QVERIFY(installation.run().completed);
        QVERIFY(exists(local + QStringLiteral("/settings.ini")));
        QVERIFY(keyExists(RegistryHive::CurrentUser, kRecordKey));
    }
};

QTEST_GUILESS_MAIN(TestRemovalSequence)
#include "tst_removalsequence.moc"

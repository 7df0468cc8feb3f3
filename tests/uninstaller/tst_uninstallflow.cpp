#include "httpstestserver.h"
#include "mutexholder.h"
#include "sandbox.h"

#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "programsandfeatures.h"

#include <platform/dialogs.h>
#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/platform.h>
#include <platform/registry.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

using namespace UpdateCore;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

QString sha(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(Sandbox::readFile(path), QCryptographicHash::Sha256).toHex());
}

QString folderPath(Platform::KnownFolder which)
{
    return QString::fromStdWString(Platform::knownFolder(which));
}

// An installation written by the updater library's own writers, with the real uninstaller in its root and
// tracking sent to a loopback server.
struct Installation {
    Sandbox sandbox;
    HttpsTestServer server;
    InstallScope scope;
    QString root, uninstaller, home, desktopLink;

    explicit Installation(InstallScope installScope)
        : scope(installScope)
    {
        const bool machine = scope == InstallScope::LocalMachine;
        const QString local = qEnvironmentVariable("LOCALAPPDATA");
        root = machine ? sandbox.path(QStringLiteral("Program Files/Zentrova"))
                       : local + QStringLiteral("/Programs/Zentrova");
        home = machine ? qEnvironmentVariable("CommonProgramFiles") + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker")
                       : local + QStringLiteral("/Zentrova/Zentrova/UpdaterBroker");
        uninstaller = root + QStringLiteral("/uninstall.exe");
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM), uninstaller));
        QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), root + QStringLiteral("/Zentrova.exe")));
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/data/a.txt"), "x"));
        QVERIFY(Sandbox::writeFile(home + QStringLiteral("/Kestrad.exe"), "x"));
        QVERIFY(Sandbox::writeFile(home + QStringLiteral("/Vellion.exe"), "x"));
        desktopLink = folderPath(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop)
            + QStringLiteral("/Zentrova.lnk");
        QVERIFY(Sandbox::writeFile(desktopLink, "lnk"));

        InstallationState state;
        state.scope = scope;
        state.installPath = root;
        state.installedVersion = QStringLiteral("3.1.4");
        state.mainExePath = root + QStringLiteral("/Zentrova.exe");
        state.updaterInstalled = true;
        state.updaterHome = home;
        QString error;
        QVERIFY2(InstallRegistry::writeInstallationState(state, &error), qPrintable(error));
        QVERIFY2(writeInstallMarker(state, sha(state.mainExePath), uninstaller, sha(uninstaller), &error),
            qPrintable(error));
        QVERIFY2(refreshProgramsAndFeatures(state, QStringLiteral("3.1.4"), uninstaller, QString(), 0, &error),
            qPrintable(error));
        QVERIFY2(InstallRegistry::registerNotifierAutoStart(scope, home + QStringLiteral("/Vellion.exe"), &error),
            qPrintable(error));

        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        RegistryKey key;
        QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key), 0u);
        QCOMPARE(key.setString(L"TrackingEndpoint", server.hostAndPort().toStdWString()), 0u);
    }

    int run(const QStringList& arguments, const QString& program = QString())
    {
        QProcess process;
        process.start(program.isEmpty() ? uninstaller : program, arguments);
        if (!process.waitForFinished(20000))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    bool intact() const
    {
        return QFileInfo::exists(root + QStringLiteral("/data/a.txt"))
            && QFileInfo::exists(home + QStringLiteral("/Kestrad.exe"))
            && QFileInfo::exists(root + QStringLiteral("/.Zentrova/install.marker.json"))
            && QFileInfo::exists(desktopLink) && InstallRegistry::readInstallationStateExact(scope).found;
    }

    // Everything is gone once the cleanup script has removed the moved-aside root.
    bool waitUntilRemoved(int ms = 15000) const
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            const QStringList leftovers
                = QDir(QFileInfo(root).path())
                      .entryList({ QStringLiteral(".zv-delete-*") }, QDir::AllEntries | QDir::Hidden);
            if (!QFileInfo::exists(root) && leftovers.isEmpty())
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QStringList trackedEvents() const
    {
        QStringList events;
        for (const HttpsTestServer::Request& request : server.requests())
            events << QString::fromLatin1(request.path() + '?' + request.query());
        return events;
    }

    QString log() const
    {
        return QString::fromUtf8(Sandbox::readFile(sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
    }
};

std::vector<Platform::Dialogs::DialogRecord> dialogs()
{
    return Platform::Dialogs::readDialogRecords(Platform::currentSessionId());
}

} // namespace

class TestUninstallFlow : public QObject {
    Q_OBJECT

private slots:
    void silentPerUserRemoval()
    {
        Installation installation(InstallScope::CurrentUser);
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 0);
        QVERIFY(installation.waitUntilRemoved());
        QVERIFY(!QFileInfo::exists(installation.home));
        QVERIFY(!QFileInfo::exists(installation.desktopLink));
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        RegistryKey key;
        QVERIFY(RegistryKey::open(
                    RegistryHive::CurrentUser, InstallRegistry::uninstallRegistrySubKey().toStdWString(), &key)
            != 0);
        QVERIFY(!InstallRegistry::verifyNotifierAutoStart(
            InstallScope::CurrentUser, installation.home + QStringLiteral("/Vellion.exe")));
        QVERIFY(dialogs().empty());

        const QStringList events = installation.trackedEvents();
        QCOMPARE(events.size(), 2);
        QVERIFY2(events[0].startsWith(QStringLiteral("/track/uninstall-start?"))
                && events[0].contains(QStringLiteral("version=3.1.4")),
            qPrintable(events[0]));
        QVERIFY2(events[1].startsWith(QStringLiteral("/track/uninstall-success?")), qPrintable(events[1]));
        const QString log = installation.log();
        for (const char* line : { "] uninstall started\r\n", "] install lock acquired\r\n", "] uninstall completed\r\n",
                 "] install lock released\r\n" })
            QVERIFY2(log.contains(QLatin1String(line)), qPrintable(log));
    }

    void noAtConfirmationRemovesNothing()
    {
        Installation installation(InstallScope::CurrentUser);
        QCOMPARE(installation.run({}), 0);
        const auto shown = dialogs();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Zentrova"));
        QCOMPARE(shown[0].buttons, std::wstring(L"yesno"));
        QCOMPARE(shown[0].answer, std::wstring(L"No"));
        QVERIFY(installation.intact());
        QVERIFY(installation.trackedEvents().isEmpty());

        // Yes, then the completion box.
        Platform::Dialogs::scriptAnswer(L"Uninstall Zentrova", L"Yes");
        QCOMPARE(installation.run({}), 0);
        QVERIFY(installation.waitUntilRemoved());
        const auto all = dialogs();
        QCOMPARE(all.size(), size_t(3));
        QCOMPARE(QString::fromStdWString(all[1].answer), QStringLiteral("Yes"));
        QCOMPARE(QString::fromStdWString(all[2].caption), QStringLiteral("Uninstall Complete"));
        QCOMPARE(QString::fromStdWString(all[2].icon), QStringLiteral("information"));
        QVERIFY(!all[2].foreground);
    }

    void heldLockBlocks()
    {
        Installation installation(InstallScope::CurrentUser);
        MutexHolder holder;
        QCOMPARE(holder.start(InstallOperationLock::mutexNameFor(installation.root, InstallScope::CurrentUser)), 0);
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 1);
        QVERIFY(installation.intact());
        const auto shown = dialogs();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Blocked"));
        QCOMPARE(shown[0].text,
            std::wstring(
                L"Another installation, update, or uninstall is already in progress for this Zentrova installation."));
        const QStringList events = installation.trackedEvents();
        QCOMPARE(events.size(), 2);
        QVERIFY2(events[1].startsWith(QStringLiteral("/track/uninstall-failed?"))
                && events[1].endsWith(QStringLiteral("&error=lock_failed")),
            qPrintable(events[1]));
        QVERIFY(installation.log().contains(
            QStringLiteral("] install lock conflict: another operation already owns the install lock\r\n")));
        QVERIFY(holder.release());
    }

    void rootFailingValidationIsRefused()
    {
        // Even with "/silent" the refusal is shown; nothing is asked, tracked or removed.
        Installation installation(InstallScope::CurrentUser);
        const QString stray = installation.sandbox.path(QStringLiteral("Stray/uninstall.exe"));
        QVERIFY(QDir().mkpath(QFileInfo(stray).path()));
        QVERIFY(QFile::copy(installation.uninstaller, stray));
        QCOMPARE(installation.run({ QStringLiteral("/silent") }, stray), 1);
        QVERIFY(installation.intact());
        QVERIFY(QFileInfo::exists(stray));
        const auto shown = dialogs();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Blocked"));
        QCOMPARE(shown[0].icon, std::wstring(L"error"));
        QVERIFY(!shown[0].text.empty());
        QVERIFY2(installation.log().contains(QStringLiteral("] unsafe install root rejected during validation: ")
                     + QString::fromStdWString(shown[0].text) + QStringLiteral("\r\n")),
            qPrintable(installation.log()));
        QVERIFY(installation.trackedEvents().isEmpty());
    }

    void machineWideHandOver_data()
    {
        QTest::addColumn<bool>("declined");
        QTest::newRow("elevated copy removes") << false;
        QTest::newRow("declined") << true;
    }

    void machineWideHandOver()
    {
        QFETCH(bool, declined);
        Installation installation(InstallScope::LocalMachine);
        Platform::Faults::add("elevation.notElevated", 5, false);
        if (declined)
            Platform::Faults::add("runas.declined", 1223, false);
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), declined ? 1 : 0);
        if (declined) {
            QVERIFY(installation.intact());
            const auto shown = dialogs();
            QCOMPARE(shown.size(), size_t(1));
            QCOMPARE(shown[0].caption, std::wstring(L"Elevation Required"));
            QVERIFY(installation.trackedEvents().isEmpty());
            return;
        }
        // The detached elevated copy does the work, silently as it was asked.
        QVERIFY(installation.waitUntilRemoved());
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
        QVERIFY(dialogs().empty());
        QVERIFY(installation.server.waitForRequests(2));
    }
};

QTEST_GUILESS_MAIN(TestUninstallFlow)
#include "tst_uninstallflow.moc"

/*
 * Takes one installation through its whole life: install 1.0.0, update to 1.1.0 with a single
 * updater run, then uninstall. The same E2eSystem serves both halves, so the uninstall works on
 * what the update left, and the tracking requests of both add up in one list. Small helpers read
 * the registry, the marker file and hashes independently of the updater, so that its results are
 * compared with what is really stored.
 */
#include "e2esystem.h"

#include "installregistry.h"

#include <platform/registry.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace UpdateCore;

namespace {

// Gives an empty string both when the key cannot be opened and when the value cannot be read. The
// same helper can therefore confirm the new version after the update and the missing entry after
// the uninstall.
QString programsAndFeaturesVersion(InstallScope scope)
{
    Platform::RegistryKey key;
    if (Platform::RegistryKey::open(scope == InstallScope::LocalMachine ? Platform::RegistryHive::LocalMachine
                                                                        : Platform::RegistryHive::CurrentUser,
            InstallRegistry::uninstallRegistrySubKey().toStdWString(), &key)
        != 0)
        return QString();
    std::wstring text;
    return key.readString(L"DisplayVersion", &text) == 0 ? QString::fromStdWString(text) : QString();
}

// toHex gives lower-case digits and QString comparison is case-sensitive, so the marker must store
// its hashes in lower case too.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A missing or malformed marker gives an empty object, whose values read as empty strings; the
// comparisons in the test then fail instead of crashing.
QJsonObject marker(const QString& root)
{
    return QJsonDocument::fromJson(Sandbox::readFile(root + QStringLiteral("/.Zentrova/install.marker.json"))).object();
}

} // namespace

class TestE2eUpdateStory : public QObject {
    Q_OBJECT

private slots:
    // The main job as a user sees it: 1.0.0 installed and running, one check brings 1.1.0 in
    // place with the user's data kept, the user is told, the publisher hears of it; then a
    // silent uninstall leaves nothing behind.
    void updateThenUninstall()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct());
        QCOMPARE(system.mainExecutableVersion(), QStringLiteral("1.0.0.0"));
        // Read only after the product has started, because by then the file holds the product's
        // own line besides the initial user data. The update must keep both, so the later
        // comparison uses this copy and not E2eSystem::userData().
        const QByteArray notes = Sandbox::readFile(system.userDataFile());
        QVERIFY(notes.startsWith(E2eSystem::userData()) && notes.contains("Opened by Zentrova 1.0.0"));

        QCOMPARE(system.runKestradOnce(), 0);

        // 1.1.0 in place, the user's data kept, generated data dropped, nothing left over.
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(system.mainExecutableVersion(), QStringLiteral("1.1.0.0"));
        QCOMPARE(Sandbox::readFile(system.mainExe), system.newMainExe);
        QVERIFY(system.readme().contains("Zentrova 1.1.0"));
        QCOMPARE(Sandbox::readFile(system.userDataFile()), notes);
        QVERIFY(!QFileInfo::exists(system.root + QStringLiteral("/Logs/session.log")));
        QVERIFY(system.backupFolders().isEmpty());
        // QDir leaves hidden entries out unless asked, and would count "." and ".." without
        // NoDotAndDotDot, so both flags are needed for an empty list to mean an empty folder.
        QVERIFY(QDir(system.runtimeRoot + QStringLiteral("/Staging"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
        // The product was running before the update and is not running after it, which fits the
        // restart request expected among the balloons below.
        QVERIFY(!system.productRunning());

        // The registrations follow: Programs and Features, the marker, and the uninstaller that
        // Kestrad carries.
        QCOMPARE(programsAndFeaturesVersion(system.scope), E2eSystem::kNewVersion);
        const QJsonObject written = marker(system.root);
        QCOMPARE(written.value(QStringLiteral("installed_version")).toString(), E2eSystem::kNewVersion);
        QCOMPARE(written.value(QStringLiteral("main_exe_sha256")).toString(), sha256(system.newMainExe));
        // The hash is taken from the uninstaller on disk, and the next check compares that file
        // with the built one, so marker, installed file and build must all agree.
        QCOMPARE(written.value(QStringLiteral("uninstaller_sha256")).toString(),
            sha256(Sandbox::readFile(system.uninstaller)));
        QCOMPARE(Sandbox::readFile(system.uninstaller), Sandbox::readFile(QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM)));

        // The user saw the start, the success and the restart request.
        const auto shown = system.balloons();
        QStringList titles;
        for (const auto& balloon : shown)
            titles << QString::fromStdWString(balloon.title);
        // The order counts as well as the titles. A mismatch ends the test here, so shown[1] below
        // is known to exist and to be the success balloon.
        QCOMPARE(titles,
            QStringList({ QStringLiteral("Zentrova update"), QStringLiteral("Zentrova updated"),
                QStringLiteral("Restart required") }));
        QCOMPARE(
            QString::fromStdWString(shown[1].text), QStringLiteral("The required update was installed successfully."));
        // All three are silent: none asks for the user's attention.
        for (const auto& balloon : shown)
            QVERIFY(balloon.flags & Platform::Tray::Balloon::NoSound);

        // The publisher heard of the start and the success, each with its version.
        QVERIFY(system.waitForTrackedEvents(2));
        const QStringList tracked = system.trackingRequests();
        // Requests are indexed by position, so this order has to hold first: 0 is the start, sent
        // with the old version 1.0.0, and 1 is the success, sent with the new version 1.1.0.
        QCOMPARE(system.trackedEvents(),
            QStringList({ QStringLiteral("force-update-start"), QStringLiteral("force-update-success") }));
        QVERIFY2(tracked[0].contains(QStringLiteral("&version=1.0.0&"))
                && tracked[0].contains(QStringLiteral("result=started")),
            qPrintable(tracked[0]));
        QVERIFY2(tracked[1].contains(QStringLiteral("&version=1.1.0&"))
                && tracked[1].contains(QStringLiteral("result=success")),
            qPrintable(tracked[1]));

        const QStringList log = system.updaterLog();
        // The list's contains() compares whole lines, so a longer line that merely includes the
        // text does not count. The order of the lines is not checked.
        for (const QString& line :
            { QStringLiteral("installed version: 1.0.0"), QStringLiteral("package version: 1.1.0"),
                QStringLiteral("update required"), QStringLiteral("waiting 0 ms before closing the running app"),
                QStringLiteral("files replaced"), QStringLiteral("update successful") })
            QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral(" missing in:\n") + log.join(u'\n')));

        // A silent uninstall removes the installation and everything registered for it.
        QCOMPARE(system.runUninstaller({ QStringLiteral("/silent") }), 0);
        // The uninstaller's exit code alone does not show that the files are gone; the checks
        // below need the cleanup script to have finished.
        QVERIFY(system.waitForCleanupScript());
        QVERIFY2(!QFileInfo::exists(system.root), qPrintable(system.uninstallLog()));
        QVERIFY(!QFileInfo::exists(system.home));
        QVERIFY(system.backupFolders().isEmpty());
        QVERIFY(QDir(QFileInfo(system.root).path())
                    .entryList({ QStringLiteral(".zv-delete-*") }, QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
        QVERIFY(!InstallRegistry::readInstallationStateExact(system.scope).found);
        // This returned 1.1.0 after the update, so an empty result now means the entry went with
        // the uninstall.
        QVERIFY(programsAndFeaturesVersion(system.scope).isEmpty());
        QVERIFY(!InstallRegistry::verifyNotifierAutoStart(system.scope, system.vellion));
        QVERIFY(!InstallRegistry::verifyUpdaterBackgroundAutoStart(system.scope, system.kestrad));
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(system.scope, system.vellion));
        QVERIFY(!QFileInfo::exists(system.desktopShortcut));

        // The count includes the update's two requests: 2 + 2 = 4. mid(2) skips those, leaving
        // just the uninstall's events.
        QVERIFY(system.waitForTrackedEvents(4));
        const QStringList all = system.trackingRequests();
        QCOMPARE(system.trackedEvents().mid(2),
            QStringList({ QStringLiteral("uninstall-start"), QStringLiteral("uninstall-success") }));
        // Index 2 is the uninstall's start. It must name 1.1.0, which shows that the uninstaller
        // reports the updated version and not the one first installed.
        QVERIFY2(all[2].contains(QStringLiteral("&version=1.1.0&")), qPrintable(all[2]));
    }
};

QTEST_GUILESS_MAIN(TestE2eUpdateStory)
#include "tst_e2eupdatestory.moc"

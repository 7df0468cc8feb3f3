/*
 * Builds sandboxed installations, with or without a main executable, and checks when clearing a
 * stale record removes it together with its autostart values, shortcut and uninstall entry. A
 * helper makes all registrations for one scope; the tests then call the clean-up and look into the
 * registry and the file system for what is gone and what remains. They also fix how the result
 * reads: the return value, the reason and the error have to be taken together. Each scope is
 * cleared by itself, and one failed removal does not keep the others from being done.
 */
#include "installregistry.h"
#include "programsandfeatures.h"
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/registry.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

using Platform::RegistryHive;
using Platform::RegistryKey;
using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

namespace {

const std::wstring kRun = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const QString kNotifier = QStringLiteral("/opt/Zentrova/Vellion.exe");

// Any failure to open counts as absent, so a check that expects a key to be missing shows only
// that it could not be opened.
bool keyExists(RegistryHive hive, const std::wstring& path)
{
    RegistryKey key;
    return RegistryKey::open(hive, path, &key) == 0;
}

// The value is read only once the key has been opened. A missing Run key, a missing value and one
// that cannot be read as a string all give false.
bool runValueExists(const wchar_t* name, RegistryHive hive = RegistryHive::CurrentUser)
{
    RegistryKey key;
    std::wstring text;
    return RegistryKey::open(hive, kRun, &key) == 0 && key.readString(name, &text) == 0;
}

// The machine's shortcut lies in the common Start menu folder and the user's in the one Qt
// reports. Scopes other than LocalMachine get the user's path.
QString shortcutPath(InstallScope scope = InstallScope::CurrentUser)
{
    const QString folder = scope == InstallScope::LocalMachine
        ? QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::CommonStartMenuPrograms))
        : QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    return folder + QStringLiteral("/Zentrova.lnk");
}

// An installation with all five registrations; its folder holds the main executable when usable is
// set, and nothing otherwise.
void registerInstallation(const Sandbox& sandbox, bool usable, InstallScope scope = InstallScope::CurrentUser,
    const QString& folder = QStringLiteral("Apps/Zentrova"))
{
    // The checks in this helper return from the helper only: after a failure here the calling test
    // is marked as failed but still runs on, with an incomplete installation.
    const QString root = sandbox.path(folder);
    // The folder is created even for an unusable installation, so the stale tests meet an existing
    // empty folder and not a missing one. The reason text they expect covers both cases.
    QDir().mkpath(root);
    if (usable)
        QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), root + QStringLiteral("/Zentrova.exe")));
    InstallationState state;
    state.scope = scope;
    state.installPath = root;
    state.mainExePath = root + QStringLiteral("/Zentrova.exe");
    QVERIFY(InstallRegistry::writeInstallationState(state));
    QVERIFY(InstallRegistry::registerNotifierAutoStart(scope, kNotifier));
    QVERIFY(InstallRegistry::registerUpdaterBackgroundAutoStart(scope, QStringLiteral("/opt/Zentrova/Kestrad.exe")));
    QVERIFY(InstallRegistry::ensureNotifierToastShortcut(scope, kNotifier));
    // The state carries no product name of its own here, so the entry goes under the default one,
    // the key that uninstallRegistrySubKey() names. The tests look for it there.
    QVERIFY(UpdateCore::refreshProgramsAndFeatures(
        state, QStringLiteral("1.0"), root + QStringLiteral("/uninstall.exe"), QString(), 0));
}

} // namespace

class TestStaleInstallation : public QObject {
    Q_OBJECT

private slots:
    void staleRecordClearedWithItsRegistrations()
    {
        Sandbox sandbox;
        registerInstallation(sandbox, false);
        // Both texts start out filled, so the empty error checked below proves that the call
        // cleared it and did not merely leave it alone.
        QString reason = QStringLiteral("x");
        QString error = QStringLiteral("x");
        // True means that a stale record was found and that its removal and that of its
        // registrations all succeeded.
        QVERIFY(InstallRegistry::clearStaleInstallationStateIfInvalid(InstallScope::CurrentUser, &reason, &error));
        QCOMPARE(reason, QStringLiteral("The stored installation folder is missing or empty."));
        QCOMPARE(error, QString());
        QVERIFY(!keyExists(RegistryHive::CurrentUser, L"SOFTWARE\\Zentrova\\Zentrova"));
        QVERIFY(!runValueExists(L"ZentrovaVellion"));
        QVERIFY(!runValueExists(L"ZentrovaUpdateBackground"));
        QVERIFY(!QFile::exists(shortcutPath()));
        QVERIFY(!keyExists(RegistryHive::CurrentUser, InstallRegistry::uninstallRegistrySubKey().toStdWString()));
        QVERIFY(QDir(sandbox.path(QStringLiteral("Apps/Zentrova"))).exists()); // files are never touched
    }

    // A stale machine-wide record goes with the machine's registrations; the user's own record and
    // Programs and Features entry stay (stale too, so nothing else protects them).
    void staleMachineWideRecordClearedWithItsRegistrations()
    {
        Sandbox sandbox;
        registerInstallation(sandbox, false, InstallScope::CurrentUser);
        // The two installations use separate folders, both empty, so each record is stale in its
        // own right and only the requested scope decides what is cleared.
        registerInstallation(sandbox, false, InstallScope::LocalMachine, QStringLiteral("Program Files/Zentrova"));
        const std::wstring uninstallKey = InstallRegistry::uninstallRegistrySubKey().toStdWString();
        QVERIFY(keyExists(RegistryHive::LocalMachine, uninstallKey));
        QVERIFY(runValueExists(L"ZentrovaVellion", RegistryHive::LocalMachine));
        QVERIFY(QFile::exists(shortcutPath(InstallScope::LocalMachine)));

        QString reason;
        QString error = QStringLiteral("x");
        QVERIFY(InstallRegistry::clearStaleInstallationStateIfInvalid(InstallScope::LocalMachine, &reason, &error));
        QCOMPARE(reason, QStringLiteral("The stored installation folder is missing or empty."));
        QCOMPARE(error, QString());
        QVERIFY(!keyExists(RegistryHive::LocalMachine, L"SOFTWARE\\Zentrova\\Zentrova"));
        QVERIFY(!runValueExists(L"ZentrovaVellion", RegistryHive::LocalMachine));
        QVERIFY(!QFile::exists(shortcutPath(InstallScope::LocalMachine)));
        QVERIFY(!keyExists(RegistryHive::LocalMachine, uninstallKey));
        QVERIFY(QDir(sandbox.path(QStringLiteral("Program Files/Zentrova"))).exists());

        // The uninstall entries of both scopes share one subkey path and differ by hive alone, so
        // a clean-up in the wrong hive would show here.
        QVERIFY(InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        QVERIFY(keyExists(RegistryHive::CurrentUser, uninstallKey));
    }

    void usableOrMissingRecordLeftAlone()
    {
        Sandbox sandbox;
        QString reason = QStringLiteral("x");
        QString error = QStringLiteral("x");
        // False with both texts empty means there was nothing to clear. The last test also gets
        // false, but with a reason and an error, so a caller must look at the texts to tell
        // "nothing to do" from "failed".
        QVERIFY(!InstallRegistry::clearStaleInstallationStateIfInvalid(InstallScope::CurrentUser, &reason, &error));
        QCOMPARE(reason, QString());
        QCOMPARE(error, QString());

        // The main executable in the folder is what makes this record usable; the registrations
        // are the same as in the stale cases.
        registerInstallation(sandbox, true);
        QVERIFY(!InstallRegistry::clearStaleInstallationStateIfInvalid(InstallScope::CurrentUser, &reason, &error));
        QCOMPARE(reason, QString());
        QCOMPARE(error, QString());
        QVERIFY(keyExists(RegistryHive::CurrentUser, L"SOFTWARE\\Zentrova\\Zentrova"));
        QVERIFY(runValueExists(L"ZentrovaVellion"));
        QVERIFY(QFile::exists(shortcutPath()));
        // The other scope has no record: nothing to clear there either.
        QVERIFY(!InstallRegistry::clearStaleInstallationStateIfInvalid(InstallScope::LocalMachine, &reason, &error));
    }

    void oneFailureDoesNotStopTheOthers()
    {
        Sandbox sandbox;
        registerInstallation(sandbox, false);
        // The fault makes the removal of one Run value fail and leaves the other removals to work
        // normally.
        Platform::Faults::add("registry.deleteValue", 5, false, L"HKCU\\" + kRun + L"\\ZentrovaVellion");
        QString reason;
        QString error;
        QVERIFY(!InstallRegistry::clearStaleInstallationStateIfInvalid(InstallScope::CurrentUser, &reason, &error));
        // The reason is still given when the clean-up fails: it says why the record was stale,
        // while the error names the value that could not be removed.
        QCOMPARE(reason, QStringLiteral("The stored installation folder is missing or empty."));
        QCOMPARE(error, QStringLiteral("Failed to remove registry value: ZentrovaVellion"));
        // The record and the other registrations are gone although the call returned false, so a
        // failed clean-up is a partial one and leaves only the named value behind.
        QVERIFY(!keyExists(RegistryHive::CurrentUser, L"SOFTWARE\\Zentrova\\Zentrova"));
        QVERIFY(!runValueExists(L"ZentrovaUpdateBackground"));
        QVERIFY(runValueExists(L"ZentrovaVellion"));
        QVERIFY(!QFile::exists(shortcutPath()));
        QVERIFY(!keyExists(RegistryHive::CurrentUser, InstallRegistry::uninstallRegistrySubKey().toStdWString()));
    }
};

QTEST_GUILESS_MAIN(TestStaleInstallation)
#include "tst_staleinstallation.moc"

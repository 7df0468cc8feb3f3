#include "helpercommands.h"

#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"

#include <QDir>
#include <QString>

#include <cstdio>

// Registration operations of a per-user installation, for tests that run them as an ordinary
// user (after as-user). Each prints the first failure's text and exits with 1, or exits with 0.
namespace {

using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

QString text(const std::string& argument)
{
    return QString::fromStdString(argument);
}

int report(bool ok, const QString& error)
{
    if (!ok)
        std::printf("%s\n", qUtf8Printable(error));
    return ok ? 0 : 1;
}

// user-shortcut NOTIFIER: writes the user's notifier shortcut and verifies it.
int runShortcut(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 64;
    QString error;
    const bool ok = InstallRegistry::ensureNotifierToastShortcut(InstallScope::CurrentUser, text(arguments[0]), &error)
        && InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, text(arguments[0]), &error);
    return report(ok, error);
}

// user-marker ROOT: writes the install marker of a per-user installation in ROOT.
int runMarker(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 64;
    UpdateCore::InstallationState state;
    state.found = true;
    state.scope = InstallScope::CurrentUser;
    state.installPath = text(arguments[0]);
    state.installedVersion = QStringLiteral("1.0.0");
    state.mainExePath = QDir(state.installPath).filePath(QStringLiteral("Zentrova.exe"));
    const QString hash(64, QLatin1Char('a'));
    QString error;
    return report(UpdateCore::writeInstallMarker(
                      state, hash, QDir(state.installPath).filePath(QStringLiteral("uninstall.exe")), hash, &error),
        error);
}

// user-run-values register NOTIFIER KESTRAD | unregister SCOPE: the Run values of a per-user
// installation; unregistering with scope 0 visits HKCU and then HKLM.
int runRunValues(const std::vector<std::string>& arguments)
{
    QString error;
    if (arguments.size() == 3 && arguments[0] == "register") {
        const bool ok
            = InstallRegistry::registerNotifierAutoStart(InstallScope::CurrentUser, text(arguments[1]), &error)
            && InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope::CurrentUser, text(arguments[2]), &error)
            && InstallRegistry::verifyNotifierAutoStart(InstallScope::CurrentUser, text(arguments[1]), &error)
            && InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::CurrentUser, text(arguments[2]), &error);
        return report(ok, error);
    }
    if (arguments.size() == 2 && arguments[0] == "unregister") {
        const auto scope = static_cast<InstallScope>(std::stoi(arguments[1]));
        const bool ok = InstallRegistry::unregisterNotifierAutoStart(scope, &error)
            && InstallRegistry::unregisterUpdaterBackgroundAutoStart(scope, &error);
        return report(ok, error);
    }
    return 64;
}

// user-install-lock ROOT: takes and releases the install lock of ROOT.
int runInstallLock(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return 64;
    UpdateCore::InstallOperationLock lock;
    QString error;
    return report(lock.acquire(text(arguments[0]), InstallScope::CurrentUser, QStringLiteral("user-test"), &error),
        error);
}

const HelperCommandRegistration shortcutCommand("user-shortcut", &runShortcut);
const HelperCommandRegistration markerCommand("user-marker", &runMarker);
const HelperCommandRegistration runValuesCommand("user-run-values", &runRunValues);
const HelperCommandRegistration installLockCommand("user-install-lock", &runInstallLock);

} // namespace

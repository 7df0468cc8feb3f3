/*
 * Writes, checks and removes the registry Run values that make Windows start the notifier and the
 * background updater at sign-in. The install scope selects the hive for the notifier, while the
 * updater's value is written to the current user's hive alone. Registering also clears the entry
 * that the chosen scope should not have, ignoring errors there; the matching verify call is what
 * reveals such a leftover, so it belongs after registration.
 */
#include "autostartrunvalues.h"

#include "operationerror.h"
#include "pathtext.h"
#include "registryaccess.h"

#include <platform/errors.h>
#include <platform/registry.h>
#include <product/productnames.h>

namespace UpdateCore {
namespace {

using Platform::RegistryHive;
using Platform::RegistryKey;

using Product::kBackgroundRunValue;
using Product::kNotifierRunValue;

const std::wstring kRunSubKey = Product::kRunKey;

// Deletes the value from the Run key of a hive when that key can be opened; errors ignored.
void deleteRunValueQuietly(RegistryHive hive, const wchar_t* name)
{
    RegistryKey key;
    if (RegistryKey::open(hive, kRunSubKey, &key, Platform::RegistryAccess::Write) == Platform::Error::Success)
        key.deleteValue(name);
}

// Deletes the value from the Run key of each hive; a missing key or value is success, and
// every hive is visited after a failure. The first failure's message is reported.
bool unregisterRunValue(std::initializer_list<RegistryHive> hives, const wchar_t* name, QString* error)
{
    bool failed = false;
    for (const RegistryHive hive : hives) {
        RegistryKey key;
        if (RegistryKey::open(hive, kRunSubKey, &key, Platform::RegistryAccess::Write) != Platform::Error::Success)
            continue; // a key that cannot be opened for writing is skipped
        const uint32_t result = key.deleteValue(name);
        // A value that is already absent counts as removed. The failed flag keeps a later hive's
        // error from replacing the first message.
        if (result != Platform::Error::Success && result != Platform::Error::FileNotFound && !failed) {
            failed = true;
            setError(error,
                registryFailureText(
                    QStringLiteral("Failed to remove registry value: %1").arg(QString::fromWCharArray(name)), result));
        }
    }
    return !failed;
}

} // namespace

// Probes the same hive and key that registerNotifierAutoStart writes for this scope, under a value
// name of its own, so the real entries are not touched.
bool AutoStartRunValues::canWriteRunEntry(InstallScope scope, QString* error)
{
    return probeRegistryWriteAccess(scopeHive(scope), kRunSubKey, L"ZentrovaProbe", error);
}

QString AutoStartRunValues::notifierRunValueName()
{
    return QString::fromWCharArray(kNotifierRunValue);
}

// The new value is written before the other hive is cleaned, so a failed write leaves an existing
// entry there in place. With a value in both hives, Windows would start the notifier twice.
bool AutoStartRunValues::registerNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error)
{
    const RegistryHive hive = scopeHive(scope);
    if (!setRegistryString(hive, kRunSubKey, kNotifierRunValue, quotedNativePath(notifierPath), error))
        return false;
    deleteRunValueQuietly(otherHive(hive), kNotifierRunValue);
    return true;
}

bool AutoStartRunValues::verifyNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error)
{
    setError(error, QString());
    const RegistryHive hive = scopeHive(scope);
    const QString value = readRegistryString(hive, kRunSubKey, kNotifierRunValue).trimmed();
    // Case is ignored because Windows paths are not case-sensitive; any other difference, such as
    // an added argument, fails the check.
    if (value.compare(quotedNativePath(notifierPath), Qt::CaseInsensitive) != 0) {
        setError(error, QStringLiteral("Notifier autorun is not registered with the expected executable path."));
        return false;
    }
    // Any text left in the other hive fails, even the correct path; a value of blanks alone passes
    // as empty.
    if (!readRegistryString(otherHive(hive), kRunSubKey, kNotifierRunValue).trimmed().isEmpty()) {
        setError(error, QStringLiteral("Notifier autorun still exists in the wrong registry hive."));
        return false;
    }
    return true;
}

bool AutoStartRunValues::unregisterNotifierAutoStart(InstallScope scope, QString* error)
{
    // A per-user removal leaves the machine-wide entry alone, while the other scopes clear both
    // hives. The list order decides which message is reported when both deletions fail: the
    // machine hive's for LocalMachine, the current user's in the default case.
    switch (scope) {
    case InstallScope::LocalMachine:
        return unregisterRunValue({ RegistryHive::LocalMachine, RegistryHive::CurrentUser }, kNotifierRunValue, error);
    case InstallScope::CurrentUser:
        return unregisterRunValue({ RegistryHive::CurrentUser }, kNotifierRunValue, error);
    default:
        return unregisterRunValue({ RegistryHive::CurrentUser, RegistryHive::LocalMachine }, kNotifierRunValue, error);
    }
}

// For any scope but CurrentUser this removes the value instead of writing one, and returns true
// even if the deletion failed.
bool AutoStartRunValues::registerUpdaterBackgroundAutoStart(InstallScope scope, const QString& servicePath, QString* error)
{
    if (scope != InstallScope::CurrentUser) {
        deleteRunValueQuietly(RegistryHive::CurrentUser, kBackgroundRunValue);
        return true;
    }
    // The switch stands outside the quoted path, so a path with spaces stays one argument.
    // verifyUpdaterBackgroundAutoStart builds the same text, and the two must change together.
    return setRegistryString(RegistryHive::CurrentUser, kRunSubKey, kBackgroundRunValue,
        QStringLiteral("%1 --background").arg(quotedNativePath(servicePath)), error);
}

bool AutoStartRunValues::verifyUpdaterBackgroundAutoStart(InstallScope scope, const QString& servicePath, QString* error)
{
    setError(error, QString());
    const QString value = readRegistryString(RegistryHive::CurrentUser, kRunSubKey, kBackgroundRunValue).trimmed();
    if (scope == InstallScope::CurrentUser) {
        const QString expected = QStringLiteral("%1 --background").arg(quotedNativePath(servicePath));
        if (value.compare(expected, Qt::CaseInsensitive) != 0) {
            setError(
                error, QStringLiteral("Background updater autorun is not registered with the expected command line."));
            return false;
        }
    } else if (!value.isEmpty()) {
        setError(
            error, QStringLiteral("Current-user background updater autorun should not be registered for this scope."));
        return false;
    }
    return true;
}

// The scope is ignored because registration writes this value to the current user's hive only, so
// that is the one place to clear.
bool AutoStartRunValues::unregisterUpdaterBackgroundAutoStart(InstallScope, QString* error)
{
    return unregisterRunValue({ RegistryHive::CurrentUser }, kBackgroundRunValue, error);
}

} // namespace UpdateCore

/*
 * Maintains the product's uninstall entry in the registry, from which Windows lists installed
 * programs. Writing, reading the size and deleting all build the key path from a display name, and
 * each first rejects names that would address some other key. The record-based functions derive
 * that name from the installation state, so an entry written for a record is found again only
 * while its product name and scope stay the same.
 */
#include "programsandfeatures.h"

#include "operationerror.h"
#include "pathtext.h"
#include "registryaccess.h"

#include <platform/errors.h>
#include <platform/registry.h>
#include <product/productnames.h>

#include <QDate>
#include <QDir>

namespace UpdateCore {
namespace {

using Platform::RegistryHive;
using Platform::RegistryKey;

// Has to end with a backslash, because the display name is appended directly.
const QString kUninstallRoot = QString::fromWCharArray(Product::kUninstallRootKey);
const QString kProductName = QString::fromWCharArray(Product::kProductName);

std::wstring entrySubKey(const QString& displayName)
{
    return (kUninstallRoot + displayName).toStdWString();
}

// One key below the Uninstall key: not the key itself, not one of another product's.
bool isEntryName(const QString& displayName)
{
    // A blank name would address the parent key, and a name such as "Other\Sub" would reach into a
    // different entry. With a recursive delete either one would remove far more than this
    // product's entry.
    return !displayName.trimmed().isEmpty() && !displayName.contains(QLatin1Char('\\'));
}

bool setRegistryStringValue(RegistryKey& key, const wchar_t* name, const QString& text)
{
    return key.setString(name, text.toStdWString()) == Platform::Error::Success;
}

bool setRegistryDwordValue(RegistryKey& key, const wchar_t* name, uint32_t value)
{
    return key.setDword(name, value) == Platform::Error::Success;
}

// Deletes the key with everything below it. A missing key counts as success, so uninstalling can
// be repeated.
bool deleteEntry(RegistryHive hive, const QString& displayName)
{
    const uint32_t result = Platform::registryDeleteTree(hive, entrySubKey(displayName));
    return result == Platform::Error::Success || result == Platform::Error::FileNotFound;
}

} // namespace

QString ProgramsAndFeatures::uninstallRegistrySubKey()
{
    return kUninstallRoot + kProductName;
}

bool registerProgramsAndFeatures(const QString& displayName, const QString& displayVersion, const QString& publisher,
    const QString& installLocation, const QString& uninstallerPath, const QString& iconPath, long long estimatedSizeKiB,
    InstallScope scope, QString* error)
{
    setError(error, QString());
    const RegistryHive hive = scopeHive(scope);
    RegistryKey key;
    // The name is checked first, and the short-circuit keeps a refused name from creating a key.
    if (!isEntryName(displayName)
        || RegistryKey::create(hive, entrySubKey(displayName), &key) != Platform::Error::Success || !key.isOpen()) {
        setError(error, QStringLiteral("Failed to open the Programs & Features registry entry."));
        return false;
    }
    const QString installDate = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    const QString uninstallCommand = quotedNativePath(uninstallerPath);

    // The && chain stops at the first value that cannot be written. Values stored up to then
    // remain, so after a failure the entry can hold a mix of new and earlier data.
    bool ok = setRegistryStringValue(key, L"DisplayName", displayName)
        && setRegistryStringValue(key, Product::kDisplayVersionValue, displayVersion)
        && setRegistryStringValue(key, L"Publisher", publisher)
        && setRegistryStringValue(key, Product::kInstallLocationValue, QDir::toNativeSeparators(installLocation))
        && setRegistryStringValue(key, L"UninstallString", uninstallCommand)
        && setRegistryStringValue(key, L"QuietUninstallString", uninstallCommand + QStringLiteral(" /silent"));
    // With an empty icon path, a DisplayIcon from an earlier registration is left as it is; the
    // same holds for EstimatedSize when the estimate is 0 or less.
    if (ok && !iconPath.isEmpty())
        ok = setRegistryStringValue(key, L"DisplayIcon", QDir::toNativeSeparators(iconPath));
    // The registry value is a 32-bit DWORD, so only the low 32 bits of the estimate are stored.
    if (ok && estimatedSizeKiB > 0)
        ok = setRegistryDwordValue(key, L"EstimatedSize", static_cast<uint32_t>(estimatedSizeKiB & 0xFFFFFFFF));
    ok = ok && setRegistryDwordValue(key, L"NoModify", 1) && setRegistryDwordValue(key, L"NoRepair", 1)
        && setRegistryStringValue(key, L"InstallDate", installDate);
    if (!ok) {
        setError(error, QStringLiteral("Failed to refresh the Programs & Features metadata."));
        return false;
    }
    return true;
}

QString programsAndFeaturesDisplayName(const InstallationState& state)
{
    // Only a truly empty product name is replaced. One made of blanks is passed on and later
    // refused by isEntryName.
    return state.product.isEmpty() ? kProductName : state.product;
}

bool refreshProgramsAndFeatures(const InstallationState& state, const QString& displayVersion,
    const QString& uninstallerPath, const QString& iconPath, long long estimatedSizeKiB, QString* error)
{
    return registerProgramsAndFeatures(programsAndFeaturesDisplayName(state), displayVersion, kProductName,
        state.installPath, uninstallerPath, iconPath, estimatedSizeKiB, state.scope, error);
}

// Gives 0 for any failure, including a refused name or a read error, so callers cannot tell these
// from a stored 0.
long long programsAndFeaturesEstimatedSizeKiB(const InstallationState& state)
{
    const QString displayName = programsAndFeaturesDisplayName(state);
    RegistryKey key;
    uint32_t size = 0;
    if (!isEntryName(displayName)
        || RegistryKey::open(scopeHive(state.scope), entrySubKey(displayName), &key) != Platform::Error::Success
        || key.readDword(L"EstimatedSize", &size) != Platform::Error::Success)
        return 0;
    return size;
}

bool unregisterProgramsAndFeatures(const QString& displayName, InstallScope scope, QString* error)
{
    setError(error, QString());
    if (!isEntryName(displayName)) {
        setError(error, QStringLiteral("Failed to remove the Programs & Features registry entry."));
        return false;
    }
    bool ok = true;
    switch (scope) {
    case InstallScope::CurrentUser:
        ok = deleteEntry(RegistryHive::CurrentUser, displayName);
        break;
    case InstallScope::LocalMachine:
        ok = deleteEntry(RegistryHive::LocalMachine, displayName);
        break;
    default: {
        // Both deletions run before their results are combined. Writing them as one && expression
        // would skip the machine hive whenever the user hive failed.
        const bool user = deleteEntry(RegistryHive::CurrentUser, displayName);
        const bool machine = deleteEntry(RegistryHive::LocalMachine, displayName);
        ok = user && machine;
        break;
    }
    }
    if (!ok)
        setError(error, QStringLiteral("Failed to remove the Programs & Features registry entry."));
    return ok;
}

} // namespace UpdateCore

/*
 * Looks up the traces an installation leaves for one scope and turns them into a list of present
 * or absent items, and resolves named paths of that installation. Both jobs start from the scope's
 * hive and its installation record, whose recorded folders steer the file checks that follow. The
 * reading step fills the item list, and the three text views work from that list alone without
 * touching the machine again. Nothing is cached between calls, so a report is a snapshot, while a
 * path lookup reads the record afresh.
 */
#include "installationreport.h"

#include "installedexecutable.h"
#include "productinstaller.h"
#include "runtimepaths.h"

#include <platform/knownfolders.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>

namespace {

// These subkeys are the same for both scopes; only the hive from hiveOf() tells a per-user entry
// from a machine-wide one.
const wchar_t kRecordKey[] = L"SOFTWARE\\Zentrova\\Zentrova";
const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova";
const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Any scope other than LocalMachine, InstallScope::Unknown included, falls to the current user's
// hive.
Platform::RegistryHive hiveOf(UpdateCore::InstallScope scope)
{
    return scope == UpdateCore::InstallScope::LocalMachine ? Platform::RegistryHive::LocalMachine
                                                           : Platform::RegistryHive::CurrentUser;
}

// Any failure to open the key counts as absent, whatever the error code was.
bool keyExists(Platform::RegistryHive hive, const wchar_t* subKey)
{
    Platform::RegistryKey key;
    return Platform::RegistryKey::open(hive, subKey, &key) == 0;
}

// Gives nullopt when either the key or the value can't be read, but an empty string for a value
// that exists and is empty. valueItem() relies on that difference.
std::optional<QString> readString(Platform::RegistryHive hive, const wchar_t* subKey, const wchar_t* name)
{
    Platform::RegistryKey key;
    std::wstring text;
    if (Platform::RegistryKey::open(hive, subKey, &key) != 0 || key.readString(name, &text) != 0)
        return std::nullopt;
    return QString::fromStdWString(text);
}

// Folds a missing value and an empty one into an empty string, which callers take as "not
// recorded".
QString recordValue(UpdateCore::InstallScope scope, const wchar_t* name)
{
    return readString(hiveOf(scope), kRecordKey, name).value_or(QString());
}

QString updaterHome(UpdateCore::InstallScope scope)
{
    return UpdateCore::scopedUpdaterRuntimePaths(scope, recordValue(scope, L"UpdaterHome")).updaterHome;
}

// Falling back to the default root gives the report a folder to check even when no record is left,
// as after a removal.
QString recordedOrDefaultRoot(UpdateCore::InstallScope scope)
{
    const QString recorded = recordValue(scope, L"InstallPath");
    return recorded.isEmpty() ? ProductInstaller::defaultInstallRoot(scope) : recorded;
}

QString shortcutPath(UpdateCore::InstallScope scope)
{
    const QString folder = scope == UpdateCore::InstallScope::LocalMachine
        ? QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::CommonStartMenuPrograms))
        : QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    return QDir(folder).filePath(QStringLiteral("Zentrova.lnk"));
}

// QFileInfo::exists() follows links and is false for one whose target is gone. The isSymLink()
// test keeps such a leftover link counted as present.
InstallationReport::Item pathItem(const QString& name, const QString& path)
{
    return { name, QFileInfo::exists(path) || QFileInfo(path).isSymLink(), path };
}

// Presence depends on the value existing, not on its content: an empty value is present with no
// detail.
InstallationReport::Item valueItem(const QString& name, const std::optional<QString>& value)
{
    return { name, value.has_value(), value.value_or(QString()) };
}

} // namespace

bool installationRecorded(UpdateCore::InstallScope scope)
{
    return keyExists(hiveOf(scope), kRecordKey);
}

InstallationReport InstallationReport::read(UpdateCore::InstallScope scope)
{
    InstallationReport report;
    report.scope = scope;
    report.installRoot = recordedOrDefaultRoot(scope);
    const Platform::RegistryHive hive = hiveOf(scope);
    const QDir root(report.installRoot);

    // Presence rests on the key alone, the same test as installationRecorded(), so a record
    // without a version still counts.
    const bool recorded = keyExists(hive, kRecordKey);
    report.installedVersion = recordValue(scope, L"InstalledVersion");
    report.items.append({ QStringLiteral("installation record"), recorded,
        recorded ? QStringLiteral("version %1").arg(report.installedVersion) : QString() });
    report.items.append(pathItem(QStringLiteral("installation folder"), report.installRoot));
    const QString mainExe = root.filePath(QStringLiteral("Zentrova.exe"));
    // An empty version makes the item below show the executable's path instead.
    report.fileVersion = UpdateCore::componentFileVersion(mainExe);
    report.items.append({ QStringLiteral("main executable"), QFileInfo::exists(mainExe),
        report.fileVersion.isEmpty() ? mainExe : QStringLiteral("file version %1").arg(report.fileVersion) });
    report.items.append(
        pathItem(QStringLiteral("install marker"), root.filePath(QStringLiteral(".Zentrova/install.marker.json"))));
    report.items.append(pathItem(QStringLiteral("uninstaller"), root.filePath(QStringLiteral("uninstall.exe"))));
    report.items.append(pathItem(QStringLiteral("updater programs"), updaterHome(scope)));
    report.items.append(
        pathItem(QStringLiteral("updater runtime folder"), installationPath(scope, QStringLiteral("runtime-root"))));
    report.items.append(
        valueItem(QStringLiteral("Programs and Features entry"), readString(hive, kUninstallKey, L"DisplayVersion")));
    report.items.append(
        valueItem(QStringLiteral("Run value ZentrovaVellion"), readString(hive, kRunKey, L"ZentrovaVellion")));
    // Listed for this scope only: an item that a machine-wide installation isn't expected to have
    // would otherwise turn up in missing() and fail "status --expect installed".
    if (scope == UpdateCore::InstallScope::CurrentUser) {
        report.items.append(valueItem(QStringLiteral("Run value ZentrovaUpdateBackground"),
            readString(Platform::RegistryHive::CurrentUser, kRunKey, L"ZentrovaUpdateBackground")));
    }
    report.items.append(pathItem(QStringLiteral("notifier shortcut"), shortcutPath(scope)));
    if (scope == UpdateCore::InstallScope::LocalMachine) {
        Platform::Services::ServiceHandle service;
        const bool registered = Platform::Services::openService(L"ZentrovaKestrad", &service) == 0;
        // With no detail, this item is shown by its name alone in remaining().
        report.items.append({ QStringLiteral("service ZentrovaKestrad"), registered, QString() });
    }
    return report;
}

QStringList InstallationReport::lines() const
{
    QStringList result;
    for (const Item& item : items) {
        QString line
            = item.name + QStringLiteral(": ") + (item.present ? QStringLiteral("present") : QStringLiteral("absent"));
        // Path items carry their path even when absent, so presence is checked before the detail
        // is shown.
        if (item.present && !item.detail.isEmpty())
            line += QStringLiteral(" (%1)").arg(item.detail);
        result.append(line);
    }
    return result;
}

QStringList InstallationReport::remaining() const
{
    QStringList result;
    for (const Item& item : items) {
        if (item.present)
            result.append(item.detail.isEmpty() ? item.name : QStringLiteral("%1 (%2)").arg(item.name, item.detail));
    }
    return result;
}

QStringList InstallationReport::missing() const
{
    QStringList result;
    for (const Item& item : items) {
        if (!item.present)
            result.append(item.name);
    }
    return result;
}

// Returns where something belongs without checking that it exists. A name added here also needs an
// entry in kPathNames, because the path command rejects names outside that list before calling
// this.
QString installationPath(UpdateCore::InstallScope scope, const QString& name)
{
    const UpdateCore::ScopedUpdaterRuntimePaths runtime
        = UpdateCore::scopedUpdaterRuntimePaths(scope, recordValue(scope, L"UpdaterHome"));
    const QDir root(recordedOrDefaultRoot(scope));
    if (name == QLatin1String("root"))
        return root.path();
    // read() spells out this file name and the uninstaller's itself, so a rename has to be made in
    // both functions.
    if (name == QLatin1String("main-exe"))
        return root.filePath(QStringLiteral("Zentrova.exe"));
    if (name == QLatin1String("user-data"))
        return root.filePath(QStringLiteral("UserData/notes.txt"));
    if (name == QLatin1String("uninstaller"))
        return root.filePath(QStringLiteral("uninstall.exe"));
    if (name == QLatin1String("updater-home"))
        return runtime.updaterHome;
    if (name == QLatin1String("runtime-root"))
        return runtime.runtimeRoot;
    if (name == QLatin1String("updater-log"))
        return QDir(runtime.logsDirectory).filePath(QStringLiteral("updater.log"));
    if (name == QLatin1String("temp"))
        return QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::Temp));
    // Calls itself once with "temp", so the log's folder stays the one that name reports.
    if (name == QLatin1String("uninstall-log"))
        return QDir(installationPath(scope, QStringLiteral("temp"))).filePath(QStringLiteral("ZentrovaUninstall.log"));
    return QString();
}

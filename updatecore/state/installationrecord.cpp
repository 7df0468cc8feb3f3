#include "installationrecord.h"

#include "installedexecutable.h"
#include "installscoperesolution.h"
#include "operationerror.h"
#include "pathtext.h"
#include "registryaccess.h"
#include "semanticversion.h"
#include "updatejournal.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/registry.h>
#include <product/productnames.h>

#include <QDir>
#include <QFileInfo>

namespace UpdateCore {
namespace {

using Platform::RegistryHive;
using Platform::RegistryKey;

const std::wstring kAppSubKey = Product::kInstallRecordKey;

bool writeStateValue(InstallScope scope, const wchar_t* name, const QString& text, QString* error)
{
    return setRegistryString(scopeHive(scope), kAppSubKey, name, text, error);
}

bool writeStateDword(InstallScope scope, const wchar_t* name, uint32_t value, QString* error)
{
    return setRegistryDword(scopeHive(scope), kAppSubKey, name, value, error);
}

bool readStateDword(RegistryHive hive, const wchar_t* name)
{
    RegistryKey key;
    uint32_t value = 0;
    return RegistryKey::open(hive, kAppSubKey, &key) == 0 && key.readDword(name, &value) == 0 && value != 0;
}

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

QDateTime parseTime(const QString& text)
{
    return QDateTime::fromString(text.trimmed(), Qt::ISODate);
}

QString nativeInstallPath(const InstallationState& state)
{
    return QDir::toNativeSeparators(state.installPath);
}

void repairScope(RegistryHive hive, InstallScope hiveScope, const InstallationState& state)
{
    const QString stored = readRegistryString(hive, kAppSubKey, Product::kInstallScopeValue).trimmed();
    const InstallScope storedScope = InstallationRecord::parseScopeString(stored);
    const QString authoritative = InstallationRecord::scopeToString(hiveScope);
    if (storedScope == InstallScope::Unknown) {
        writeStateValue(hiveScope, Product::kInstallScopeValue, authoritative, nullptr);
        UpdateLogger::log(QStringLiteral("installation scope migrated from registry root | scope=%1 | install_path=%2")
                              .arg(authoritative, nativeInstallPath(state)));
    } else if (storedScope != hiveScope) {
        writeStateValue(hiveScope, Product::kInstallScopeValue, authoritative, nullptr);
        UpdateLogger::log(
            QStringLiteral("installation scope mismatch corrected | stored=%1 | authoritative=%2 | install_path=%3")
                .arg(InstallationRecord::scopeToString(storedScope), authoritative, nativeInstallPath(state)));
    }
}

// The main executable's own version wins when it is newer than the recorded one, or when the
// recorded one is not a version at all.
void repairVersion(InstallScope hiveScope, InstallationState* state)
{
    QString fileVersion;
    if (!state->mainExePath.isEmpty() && QFileInfo::exists(state->mainExePath))
        fileVersion = componentFileVersion(state->mainExePath).trimmed();

    QString chosen = state->installedVersion;
    if (SemanticVersion::isValid(fileVersion)) {
        bool ok = false;
        if (!SemanticVersion::isValid(state->installedVersion)
            || (SemanticVersion::compare(fileVersion, state->installedVersion, &ok) > 0 && ok))
            chosen = fileVersion;
    }
    if (!chosen.isEmpty() && chosen != state->installedVersion) {
        state->installedVersion = chosen;
        // During an update the executable may be the new one beside a half-replaced tree; the
        // next run's recovery decides from the journal what the record says.
        if (!updateJournalExists(hiveScope))
            writeStateValue(hiveScope, Product::kInstalledVersionValue, chosen, nullptr);
    }
}

InstallationState readStateFromRoot(RegistryHive hive, InstallScope hiveScope)
{
    InstallationState state;
    const QString installPath = cleanPathText(readRegistryString(hive, kAppSubKey, Product::kInstallPathValue));
    const QString mainExePath = cleanPathText(readRegistryString(hive, kAppSubKey, Product::kMainExePathValue));
    const QString installedVersion = readRegistryString(hive, kAppSubKey, Product::kInstalledVersionValue).trimmed();
    if (installPath.isEmpty() && mainExePath.isEmpty())
        return state;

    state.found = true;
    state.scope = hiveScope;
    state.product = QString::fromWCharArray(Product::kProductName);
    state.installPath = installPath;
    state.mainExePath = mainExePath;
    state.installedVersion = installedVersion;
    state.updateChannel = readRegistryString(hive, kAppSubKey, Product::kUpdateChannelValue).trimmed();
    state.updaterHome = cleanPathText(readRegistryString(hive, kAppSubKey, Product::kUpdaterHomeValue));
    state.updaterInstalled = readStateDword(hive, Product::kUpdaterInstalledValue);
    state.lastUpdateCheck = parseTime(readRegistryString(hive, kAppSubKey, Product::kLastUpdateCheckValue));
    state.lastSuccessfulUpdate = parseTime(readRegistryString(hive, kAppSubKey, Product::kLastSuccessfulUpdateValue));

    if (state.mainExePath.isEmpty())
        state.mainExePath
            = cleanPathText(QDir(state.installPath).filePath(QString::fromWCharArray(Product::kMainExecutableName)));
    if (state.installPath.isEmpty())
        state.installPath = absoluteFolderOf(state.mainExePath);

    repairScope(hive, hiveScope, state);
    repairVersion(hiveScope, &state);
    return state;
}

} // namespace

QString InstallationRecord::scopeToString(InstallScope scope)
{
    switch (scope) {
    case InstallScope::CurrentUser:
        return QStringLiteral("current-user");
    case InstallScope::LocalMachine:
        return QStringLiteral("local-machine");
    default:
        return QStringLiteral("unknown");
    }
}

InstallScope InstallationRecord::parseScopeString(const QString& text)
{
    const QString key = text.trimmed().toLower();
    if (key == QLatin1String("current-user") || key == QLatin1String("currentuser"))
        return InstallScope::CurrentUser;
    if (key == QLatin1String("local-machine") || key == QLatin1String("localmachine")
        || key == QLatin1String("machine"))
        return InstallScope::LocalMachine;
    return InstallScope::Unknown;
}

QString InstallationRecord::appRegistrySubKey()
{
    return QString::fromStdWString(kAppSubKey);
}

InstallationState InstallationRecord::readInstallationState(InstallScope preferred)
{
    const bool machineFirst = preferred == InstallScope::LocalMachine;
    const InstallScope first = machineFirst ? InstallScope::LocalMachine : InstallScope::CurrentUser;
    const InstallScope second = machineFirst ? InstallScope::CurrentUser : InstallScope::LocalMachine;
    InstallationState state = readStateFromRoot(scopeHive(first), first);
    if (state.found)
        return state;
    state = readStateFromRoot(scopeHive(second), second);
    if (state.found)
        return state;
    return InstallationState();
}

InstallationState InstallationRecord::readInstallationStateExact(InstallScope scope)
{
    if (scope == InstallScope::CurrentUser || scope == InstallScope::LocalMachine)
        return readStateFromRoot(scopeHive(scope), scope);
    InstallationState state;
    state.scope = scope;
    return state;
}

QList<InstallationState> InstallationRecord::readAllInstallationStates()
{
    QList<InstallationState> states;
    for (const InstallScope scope : { InstallScope::LocalMachine, InstallScope::CurrentUser }) {
        const InstallationState state = readStateFromRoot(scopeHive(scope), scope);
        if (state.found)
            states.append(state);
    }
    return states;
}

bool InstallationRecord::writeInstallationState(const InstallationState& state, QString* error)
{
    InstallScope scope = state.scope;
    if (scope == InstallScope::Unknown)
        scope = InstallScopeResolver::resolveInstallScopeForPath(state.installPath, false, InstallScope::Unknown, nullptr);
    const QString installPath = cleanPathText(state.installPath);
    const QString mainExePath = cleanPathText(state.mainExePath);
    const QString updaterHome = cleanPathText(state.updaterHome);
    const QString channel = state.updateChannel.isEmpty() ? QStringLiteral("stable") : state.updateChannel;

    return writeStateValue(scope, Product::kInstallPathValue, installPath, error)
        && writeStateValue(scope, Product::kInstallScopeValue, scopeToString(scope), error)
        && writeStateValue(scope, Product::kInstalledVersionValue, state.installedVersion, error)
        && writeStateValue(scope, Product::kMainExePathValue, mainExePath, error)
        && writeStateValue(scope, Product::kUpdateChannelValue, channel, error)
        && writeStateValue(scope, Product::kLastUpdateCheckValue, timeText(state.lastUpdateCheck), error)
        && writeStateValue(scope, Product::kLastSuccessfulUpdateValue, timeText(state.lastSuccessfulUpdate), error)
        && writeStateDword(scope, Product::kUpdaterInstalledValue, state.updaterInstalled ? 1 : 0, error)
        && writeStateValue(scope, Product::kUpdaterHomeValue, updaterHome, error);
}

bool InstallationRecord::updateLastUpdateCheck(InstallScope scope, const QDateTime& time, QString* error)
{
    return writeStateValue(scope, Product::kLastUpdateCheckValue, timeText(time), error);
}

bool InstallationRecord::updateLastSuccessfulUpdate(InstallScope scope, const QDateTime& time, QString* error)
{
    return writeStateValue(scope, Product::kLastSuccessfulUpdateValue, timeText(time), error);
}

bool InstallationRecord::updateInstalledVersion(InstallScope scope, const QString& version, QString* error)
{
    return writeStateValue(scope, Product::kInstalledVersionValue, version, error);
}

bool InstallationRecord::setUpdaterInstalled(InstallScope scope, bool installed, QString* error)
{
    return writeStateDword(scope, Product::kUpdaterInstalledValue, installed ? 1 : 0, error);
}

bool InstallationRecord::clearInstallationState(InstallScope scope, QString* error)
{
    const uint32_t result = Platform::registryDeleteTree(scopeHive(scope), kAppSubKey);
    if (result == Platform::Error::Success || result == Platform::Error::FileNotFound)
        return true;
    setError(error, registryFailureText(QStringLiteral("Failed to remove the installer registry state."), result));
    return false;
}

bool InstallationRecord::canWriteInstallationState(InstallScope scope, QString* error)
{
    return probeRegistryWriteAccess(scopeHive(scope), kAppSubKey, L"InstallProbe", error);
}

} // namespace UpdateCore

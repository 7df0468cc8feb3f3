/*
 * Keeps the installation record in the registry, one per hive, and manages two autorun values
 * under the Run key. A read picks the hive from the scope, derives a missing path from the one
 * that is present, and then corrects the stored scope and version, so reading can also write. A
 * write stores value after value and stops at the first failure. For each autorun value,
 * registering, verifying and unregistering must agree on hive, value name and command text. No key
 * stays open between calls.
 */
#include "installregistry.h"

#include "installedexecutable.h"
#include "operationerror.h"
#include "pathtext.h"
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

using Product::kBackgroundRunValue;
using Product::kNotifierRunValue;

// The same key paths are used under both hives; scopeHive() or an explicit hive tells the records
// apart.
const std::wstring kAppSubKey = Product::kInstallRecordKey;
const std::wstring kRunSubKey = Product::kRunKey;

QString normalizePath(const QString& path)
{
    return cleanPathText(path);
}

RegistryHive scopeHive(InstallScope scope)
{
    // Every scope other than LocalMachine, Unknown included, ends up in the current user's hive.
    return scope == InstallScope::LocalMachine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
}

QString readRegistryString(RegistryHive hive, const std::wstring& subKey, const wchar_t* name)
{
    RegistryKey key;
    if (RegistryKey::open(hive, subKey, &key) != 0)
        return QString();
    Platform::RegistryValue value;
    // A missing value, another type and empty data all give the empty string, as a missing key
    // does above. Callers read empty as "not recorded" and cannot tell the cases apart.
    if (key.queryValue(name, &value) != 0 || value.data.empty()
        || (value.type != Platform::RegistryType::String && value.type != Platform::RegistryType::ExpandString))
        return QString();
    return QString::fromStdWString(Platform::registryStringFromData(value.data));
}

bool setRegistryString(
    RegistryHive hive, const std::wstring& subKey, const wchar_t* name, const QString& text, QString* error)
{
    RegistryKey key;
    // create() is used rather than open(), so that the first value of a new record can be written
    // before its key exists.
    if (RegistryKey::create(hive, subKey, &key) != 0) {
        setError(error, QStringLiteral("Failed to open registry key: %1").arg(QString::fromStdWString(subKey)));
        return false;
    }
    if (key.setString(name, text.toStdWString()) != 0) {
        setError(error, QStringLiteral("Failed to write registry value: %1").arg(QString::fromWCharArray(name)));
        return false;
    }
    return true;
}

// Tests access by really writing a value and deleting it again. The name must not be one in use,
// since its content would be overwritten and lost. A key that was missing is created and stays
// behind.
bool probeRegistryWriteAccess(RegistryHive hive, const std::wstring& subKey, const wchar_t* name, QString* error)
{
    RegistryKey key;
    if (RegistryKey::create(hive, subKey, &key) != 0) {
        setError(error,
            QStringLiteral("Failed to open registry key for write access: %1").arg(QString::fromStdWString(subKey)));
        return false;
    }
    if (key.setString(name, L"probe") != 0) {
        setError(error, QStringLiteral("Failed to write registry probe value: %1").arg(QString::fromWCharArray(name)));
        return false;
    }
    // The result is ignored: the write has already answered the question.
    key.deleteValue(name);
    return true;
}

bool writeStateValue(InstallScope scope, const wchar_t* name, const QString& text, QString* error)
{
    return setRegistryString(scopeHive(scope), kAppSubKey, name, text, error);
}

// The numeric counterpart of writeStateValue, used for flags that readStateDword reads back.
bool writeStateDword(InstallScope scope, const wchar_t* name, uint32_t value, QString* error)
{
    RegistryKey key;
    if (RegistryKey::create(scopeHive(scope), kAppSubKey, &key) != 0) {
        setError(error, QStringLiteral("Failed to open registry key: %1").arg(QString::fromStdWString(kAppSubKey)));
        return false;
    }
    if (key.setDword(name, value) != 0) {
        setError(error, QStringLiteral("Failed to write registry value: %1").arg(QString::fromWCharArray(name)));
        return false;
    }
    return true;
}

bool readStateDword(RegistryHive hive, const wchar_t* name)
{
    RegistryKey key;
    uint32_t value = 0;
    // The order matters, as the key must be open before it is queried. A missing key or value
    // reads as false, just like a stored 0, and any other number as true.
    return RegistryKey::open(hive, kAppSubKey, &key) == 0 && key.readDword(name, &value) == 0 && value != 0;
}

QString timeText(const QDateTime& time)
{
    // An invalid time is stored as empty text, which parseTime turns back into an invalid one, so
    // "never" survives the round trip. A valid time is stored in UTC to the second: 14:00 at
    // +02:00 becomes 12:00:00Z.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

QDateTime parseTime(const QString& text)
{
    return QDateTime::fromString(text.trimmed(), Qt::ISODate);
}

// The folder of a file as an absolute cleaned path; a Windows drive path counts as absolute.
QString absoluteFolderOf(const QString& filePath)
{
    // Appending "/.." and cleaning the text removes the last component without touching the disk:
    // "C:/App/Zentrova.exe/.." becomes "C:/App".
    return normalizePath(absoluteCleanPathText(filePath) + QStringLiteral("/.."));
}

QString nativeInstallPath(const InstallationState& state)
{
    return QDir::toNativeSeparators(state.installPath);
}

// Brings the stored scope text in line with the hive the record was read from, which is the
// authority. Write failures are ignored, because the state already carries the hive's scope and
// the next read tries again.
void repairScope(RegistryHive hive, InstallScope hiveScope, const InstallationState& state)
{
    const QString stored = readRegistryString(hive, kAppSubKey, Product::kInstallScopeValue).trimmed();
    const InstallScope storedScope = InstallRegistry::parseScopeString(stored);
    const QString authoritative = InstallRegistry::scopeToString(hiveScope);
    // Covers a missing value as well as text that names no scope. An accepted alias, such as
    // "machine" in the machine hive, parses to the right scope and is left as it is.
    if (storedScope == InstallScope::Unknown) {
        writeStateValue(hiveScope, Product::kInstallScopeValue, authoritative, nullptr);
        UpdateLogger::log(QStringLiteral("installation scope migrated from registry root | scope=%1 | install_path=%2")
                              .arg(authoritative, nativeInstallPath(state)));
    } else if (storedScope != hiveScope) {
        writeStateValue(hiveScope, Product::kInstallScopeValue, authoritative, nullptr);
        UpdateLogger::log(
            QStringLiteral("installation scope mismatch corrected | stored=%1 | authoritative=%2 | install_path=%3")
                .arg(InstallRegistry::scopeToString(storedScope), authoritative, nativeInstallPath(state)));
    }
}

// The main executable's own version wins when it is newer than the recorded one, or when the
// recorded one is not a version at all.
void repairVersion(InstallScope hiveScope, InstallationState* state)
{
    QString fileVersion;
    // With no executable on disk the version stays empty, and the recorded one is kept.
    if (!state->mainExePath.isEmpty() && QFileInfo::exists(state->mainExePath))
        fileVersion = componentFileVersion(state->mainExePath).trimmed();

    QString chosen = state->installedVersion;
    if (SemanticVersion::isValid(fileVersion)) {
        bool ok = false;
        // compare() runs before ok is read, so ok already belongs to this comparison. An equal or
        // older file version, or a pair that cannot be compared, leaves the record alone.
        if (!SemanticVersion::isValid(state->installedVersion)
            || (SemanticVersion::compare(fileVersion, state->installedVersion, &ok) > 0 && ok))
            chosen = fileVersion;
    }
    if (!chosen.isEmpty() && chosen != state->installedVersion) {
        // The caller gets the corrected version even when the registry write below is held back.
        state->installedVersion = chosen;
        // During an update the executable may be the new one beside a half-replaced tree; the
        // next run's recovery decides from the journal what the record says.
        if (!updateJournalExists(hiveScope))
            writeStateValue(hiveScope, Product::kInstalledVersionValue, chosen, nullptr);
    }
}

// The two arguments must name the same place: values are read through hive, while the repairs
// write through hiveScope.
InstallationState readStateFromRoot(RegistryHive hive, InstallScope hiveScope)
{
    InstallationState state;
    const QString installPath = normalizePath(readRegistryString(hive, kAppSubKey, Product::kInstallPathValue));
    const QString mainExePath = normalizePath(readRegistryString(hive, kAppSubKey, Product::kMainExePathValue));
    const QString installedVersion = readRegistryString(hive, kAppSubKey, Product::kInstalledVersionValue).trimmed();
    // One of the two paths is enough for a record. With neither, the default state goes back with
    // found false and scope Unknown, even if a version or channel is stored.
    if (installPath.isEmpty() && mainExePath.isEmpty())
        return state;

    state.found = true;
    state.scope = hiveScope;
    state.product = QString::fromWCharArray(Product::kProductName);
    state.installPath = installPath;
    state.mainExePath = mainExePath;
    state.installedVersion = installedVersion;
    state.updateChannel = readRegistryString(hive, kAppSubKey, Product::kUpdateChannelValue).trimmed();
    state.updaterHome = normalizePath(readRegistryString(hive, kAppSubKey, Product::kUpdaterHomeValue));
    state.updaterInstalled = readStateDword(hive, Product::kUpdaterInstalledValue);
    state.lastUpdateCheck = parseTime(readRegistryString(hive, kAppSubKey, Product::kLastUpdateCheckValue));
    state.lastSuccessfulUpdate = parseTime(readRegistryString(hive, kAppSubKey, Product::kLastSuccessfulUpdateValue));

    // One path is known to be present here, so each of the two fallbacks has its source. A record
    // with only "D:/Apps/Zentrova/Zentrova.exe" gets the install path "D:/Apps/Zentrova". Derived
    // paths exist in the returned state and are not written back.
    if (state.mainExePath.isEmpty())
        state.mainExePath
            = normalizePath(QDir(state.installPath).filePath(QString::fromWCharArray(Product::kMainExecutableName)));
    if (state.installPath.isEmpty())
        state.installPath = absoluteFolderOf(state.mainExePath);

    // Both repairs come after the fallbacks: the version repair looks at the main executable, and
    // the scope repair logs the install path.
    repairScope(hive, hiveScope, state);
    repairVersion(hiveScope, &state);
    return state;
}

RegistryHive otherHive(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
}

QString quotedNativePath(const QString& path)
{
    // The quotes keep a path with spaces together as one argument when the Run entry is executed.
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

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
        // A value that is already gone counts as removed. Once failed is set, later hives are
        // still handled but no longer replace the message.
        if (result != Platform::Error::Success && result != Platform::Error::FileNotFound && !failed) {
            failed = true;
            setError(error, QStringLiteral("Failed to remove registry value: %1").arg(QString::fromWCharArray(name)));
        }
    }
    return !failed;
}

} // namespace

// These words are stored in the registry and in the install marker. parseScopeString has to keep
// accepting them, or the scope repair would rewrite the stored value at every read.
QString InstallRegistry::scopeToString(InstallScope scope)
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

InstallScope InstallRegistry::parseScopeString(const QString& text)
{
    // Case and outer blanks do not matter. The word "unknown" has no branch of its own and falls
    // through to Unknown, which keeps it consistent with scopeToString.
    const QString key = text.trimmed().toLower();
    if (key == QLatin1String("current-user") || key == QLatin1String("currentuser"))
        return InstallScope::CurrentUser;
    if (key == QLatin1String("local-machine") || key == QLatin1String("localmachine")
        || key == QLatin1String("machine"))
        return InstallScope::LocalMachine;
    return InstallScope::Unknown;
}

QString InstallRegistry::appRegistrySubKey()
{
    return QString::fromStdWString(kAppSubKey);
}

// Falls back to the other hive when the preferred one has no record, so the result's scope may
// differ from the one asked for. Code that then writes should use the returned scope. Unknown
// looks at the current user first.
InstallationState InstallRegistry::readInstallationState(InstallScope preferred)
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

// Reads one hive with no fallback. A real scope without a record returns scope Unknown, whereas an
// argument that is no real scope comes back unchanged with nothing read; found is false in both
// cases.
InstallationState InstallRegistry::readInstallationStateExact(InstallScope scope)
{
    if (scope == InstallScope::CurrentUser || scope == InstallScope::LocalMachine)
        return readStateFromRoot(scopeHive(scope), scope);
    InstallationState state;
    state.scope = scope;
    return state;
}

QList<InstallationState> InstallRegistry::readAllInstallationStates()
{
    QList<InstallationState> states;
    // Machine first, so when both hives have a record the list holds the machine's before the
    // user's.
    for (const InstallScope scope : { InstallScope::LocalMachine, InstallScope::CurrentUser }) {
        const InstallationState state = readStateFromRoot(scopeHive(scope), scope);
        if (state.found)
            states.append(state);
    }
    return states;
}

bool InstallRegistry::writeInstallationState(const InstallationState& state, QString* error)
{
    InstallScope scope = state.scope;
    // Settled once, before anything is written, so that all values below go to the same hive.
    if (scope == InstallScope::Unknown)
        scope = resolveInstallScopeForPath(state.installPath, false, InstallScope::Unknown, nullptr);
    const QString installPath = normalizePath(state.installPath);
    const QString mainExePath = normalizePath(state.mainExePath);
    const QString updaterHome = normalizePath(state.updaterHome);
    // An empty channel is stored as "stable", so a state read back can differ from the one
    // written.
    const QString channel = state.updateChannel.isEmpty() ? QStringLiteral("stable") : state.updateChannel;

    // The chain stops at the first failure and nothing is rolled back. If the fourth value fails,
    // the first three are new and the rest keep their old content. The install path goes first, so
    // even a partly written record is found by the next read.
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

bool InstallRegistry::updateLastUpdateCheck(InstallScope scope, const QDateTime& time, QString* error)
{
    // An invalid time empties the stored value, which later reads as "never checked".
    return writeStateValue(scope, Product::kLastUpdateCheckValue, timeText(time), error);
}

bool InstallRegistry::updateLastSuccessfulUpdate(InstallScope scope, const QDateTime& time, QString* error)
{
    return writeStateValue(scope, Product::kLastSuccessfulUpdateValue, timeText(time), error);
}

bool InstallRegistry::updateInstalledVersion(InstallScope scope, const QString& version, QString* error)
{
    return writeStateValue(scope, Product::kInstalledVersionValue, version, error);
}

bool InstallRegistry::setUpdaterInstalled(InstallScope scope, bool installed, QString* error)
{
    return writeStateDword(scope, Product::kUpdaterInstalledValue, installed ? 1 : 0, error);
}

bool InstallRegistry::clearInstallationState(InstallScope scope, QString* error)
{
    // Removes the key with everything below it, not just the values written here. A key that is
    // already gone counts as success, so the call can be repeated.
    const uint32_t result = Platform::registryDeleteTree(scopeHive(scope), kAppSubKey);
    if (result == Platform::Error::Success || result == Platform::Error::FileNotFound)
        return true;
    setError(error, QStringLiteral("Failed to remove the installer registry state."));
    return false;
}

bool InstallRegistry::canWriteInstallationState(InstallScope scope, QString* error)
{
    // The probe may leave an empty key behind. That does not look like an installation, because a
    // read needs one of the two paths.
    return probeRegistryWriteAccess(scopeHive(scope), kAppSubKey, L"InstallProbe", error);
}

} // namespace UpdateCore

namespace UpdateCore {

bool InstallRegistry::canWriteRunEntry(InstallScope scope, QString* error)
{
    // Same probe on the Run key, under a value name that differs from the two autorun values
    // managed below.
    return probeRegistryWriteAccess(scopeHive(scope), kRunSubKey, L"ZentrovaProbe", error);
}

QString InstallRegistry::notifierRunValueName()
{
    return QString::fromWCharArray(kNotifierRunValue);
}

bool InstallRegistry::registerNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error)
{
    const RegistryHive hive = scopeHive(scope);
    // The wanted entry is written before the other hive's is removed, so a failed write leaves an
    // existing registration there in place.
    if (!setRegistryString(hive, kRunSubKey, kNotifierRunValue, quotedNativePath(notifierPath), error))
        return false;
    // Without this, an entry left by an installation in the other scope could start the notifier
    // twice. Failure is not reported here; verifyNotifierAutoStart finds what remains.
    deleteRunValueQuietly(otherHive(hive), kNotifierRunValue);
    return true;
}

bool InstallRegistry::verifyNotifierAutoStart(InstallScope scope, const QString& notifierPath, QString* error)
{
    // Empties the message of an earlier call, so that any text present afterwards belongs to this
    // one.
    setError(error, QString());
    const RegistryHive hive = scopeHive(scope);
    const QString value = readRegistryString(hive, kRunSubKey, kNotifierRunValue).trimmed();
    // Case is ignored, as Windows paths do not depend on it. A missing entry reads as empty and
    // fails here too, because the expected text has at least its two quotes.
    if (value.compare(quotedNativePath(notifierPath), Qt::CaseInsensitive) != 0) {
        setError(error, QStringLiteral("Notifier autorun is not registered with the expected executable path."));
        return false;
    }
    // The right entry alone is not enough: any nonempty value in the other hive fails the check,
    // whatever path it holds.
    if (!readRegistryString(otherHive(hive), kRunSubKey, kNotifierRunValue).trimmed().isEmpty()) {
        setError(error, QStringLiteral("Notifier autorun still exists in the wrong registry hive."));
        return false;
    }
    return true;
}

bool InstallRegistry::unregisterNotifierAutoStart(InstallScope scope, QString* error)
{
    // Removing a machine installation also takes the current user's entry, while a per-user
    // removal leaves the machine's alone. A scope that is neither visits both hives.
    switch (scope) {
    case InstallScope::LocalMachine:
        return unregisterRunValue({ RegistryHive::LocalMachine, RegistryHive::CurrentUser }, kNotifierRunValue, error);
    case InstallScope::CurrentUser:
        return unregisterRunValue({ RegistryHive::CurrentUser }, kNotifierRunValue, error);
    default:
        return unregisterRunValue({ RegistryHive::CurrentUser, RegistryHive::LocalMachine }, kNotifierRunValue, error);
    }
}

bool InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope scope, const QString& servicePath, QString* error)
{
    // The background entry belongs to per-user installations. For any other scope, registering
    // means removing a leftover from the current user's hive, and that succeeds even if the
    // removal does not.
    if (scope != InstallScope::CurrentUser) {
        deleteRunValueQuietly(RegistryHive::CurrentUser, kBackgroundRunValue);
        return true;
    }
    // The quotes enclose the path alone, so that the switch stays a separate argument, as in
    // "C:\Apps\service.exe" --background.
    return setRegistryString(RegistryHive::CurrentUser, kRunSubKey, kBackgroundRunValue,
        QStringLiteral("%1 --background").arg(quotedNativePath(servicePath)), error);
}

bool InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope scope, const QString& servicePath, QString* error)
{
    setError(error, QString());
    // The current user's hive is read whatever the scope, since it is the one place where
    // registration writes this value.
    const QString value = readRegistryString(RegistryHive::CurrentUser, kRunSubKey, kBackgroundRunValue).trimmed();
    if (scope == InstallScope::CurrentUser) {
        // Has to be built exactly as in registerUpdaterBackgroundAutoStart; a change to the switch
        // in one place alone makes this check fail.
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

bool InstallRegistry::unregisterUpdaterBackgroundAutoStart(InstallScope, QString* error)
{
    // The scope is ignored because registration uses the current user's hive alone. An absent
    // entry counts as success.
    return unregisterRunValue({ RegistryHive::CurrentUser }, kBackgroundRunValue, error);
}

} // namespace UpdateCore

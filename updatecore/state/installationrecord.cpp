/*
 * Reads, repairs and writes the installation record, which sits under the same key in the per-user
 * and the machine-wide hive. Every read ends in readStateFromRoot(), which collects the values
 * through RecordValues, drops the record if one of them failed, fills in a missing path from the
 * other one, and then repairs scope and version. Reading can therefore write to the registry. The
 * hive a record was found in decides its scope, whatever the stored text says. The writers go
 * through writeStateValue() and writeStateDword(), which pick the hive from the scope.
 */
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

const std::wstring kAppSubKey = Product::kInstallRecordKey;

bool writeStateValue(InstallScope scope, const wchar_t* name, const QString& text, QString* error)
{
    return setRegistryString(scopeHive(scope), kAppSubKey, name, text, error);
}

bool writeStateDword(InstallScope scope, const wchar_t* name, uint32_t value, QString* error)
{
    return setRegistryDword(scopeHive(scope), kAppSubKey, name, value, error);
}

// The record's values of one hive. The first failure that is not a missing value is kept, so that
// a hive that cannot be read is never taken for one without a record.
class RecordValues {
public:
    explicit RecordValues(RegistryHive hive)
        : m_hive(hive)
    {
    }

    QString text(const wchar_t* name)
    {
        QString text;
        keep(queryRegistryString(m_hive, kAppSubKey, name, &text));
        return text;
    }
    bool flag(const wchar_t* name)
    {
        uint32_t value = 0;
        keep(queryRegistryDword(m_hive, kAppSubKey, name, &value));
        return value != 0;
    }
    uint32_t failure() const { return m_failure; }

private:
    // Nothing is filtered here, so the query functions have to report a missing value as 0; any
    // other code makes readStateFromRoot() drop the whole record. Later results do not replace the
    // first failure: codes 0, 5, 2 leave 5.
    void keep(uint32_t code)
    {
        if (m_failure == 0)
            m_failure = code;
    }

    RegistryHive m_hive;
    uint32_t m_failure = 0;
};

// Times are stored in UTC, so 14:30 at two hours ahead of UTC becomes 12:30:00Z. An invalid time
// becomes empty text, which parseTime() turns back into an invalid time, so "not yet" survives a
// write and a read.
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

// Both branches write the same text and differ only in the log: a blank or unreadable scope counts
// as a migration, a different one as a correction. For example, "local-machine" found in the
// per-user hive is rewritten as "current-user". The caller has already set state.scope from the
// hive, so its result does not depend on this write.
void repairScope(const QString& stored, InstallScope hiveScope, const InstallationState& state)
{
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
    // A missing executable leaves the file version empty, which fails the validity test below, and
    // the recorded version stays.
    if (!state->mainExePath.isEmpty() && QFileInfo::exists(state->mainExePath))
        fileVersion = componentFileVersion(state->mainExePath).trimmed();

    QString chosen = state->installedVersion;
    if (SemanticVersion::isValid(fileVersion)) {
        bool ok = false;
        // The order matters: compare() sets ok, and only then is ok read. A recorded 1.4.0 with a
        // 1.5.0 executable becomes 1.5.0, while a recorded 2.0.0 with that executable stays 2.0.0.
        if (!SemanticVersion::isValid(state->installedVersion)
            || (SemanticVersion::compare(fileVersion, state->installedVersion, &ok) > 0 && ok))
            chosen = fileVersion;
    }
    // An unchanged version is not written again, so ordinary reads do not touch this value.
    if (!chosen.isEmpty() && chosen != state->installedVersion) {
        // The caller gets the chosen version even when the write below is held back by a journal.
        state->installedVersion = chosen;
        // During an update the executable may be the new one beside a half-replaced tree; the
        // next run's recovery decides from the journal what the record says.
        if (!updateJournalExists(hiveScope))
            writeStateValue(hiveScope, Product::kInstalledVersionValue, chosen, nullptr);
    }
}

// The hive's record, repaired; a hive that cannot be read gives the empty record and the reason
// (nothing is repaired then).
InstallationState readStateFromRoot(RegistryHive hive, InstallScope hiveScope, QString* readError = nullptr)
{
    setError(readError, QString());
    RecordValues values(hive);
    InstallationState state;
    const QString installPath = cleanPathText(values.text(Product::kInstallPathValue));
    const QString mainExePath = cleanPathText(values.text(Product::kMainExePathValue));
    const QString installedVersion = values.text(Product::kInstalledVersionValue).trimmed();
    // A record exists once either path is stored; a version alone does not make one. After a
    // failed read the empty paths prove nothing, so the code goes on to the failure check below
    // instead of reporting a missing record.
    if (installPath.isEmpty() && mainExePath.isEmpty() && values.failure() == 0)
        return state;

    state.found = true;
    state.scope = hiveScope;
    state.product = QString::fromWCharArray(Product::kProductName);
    state.installPath = installPath;
    state.mainExePath = mainExePath;
    state.installedVersion = installedVersion;
    state.updateChannel = values.text(Product::kUpdateChannelValue).trimmed();
    state.updaterHome = cleanPathText(values.text(Product::kUpdaterHomeValue));
    state.updaterInstalled = values.flag(Product::kUpdaterInstalledValue);
    state.lastUpdateCheck = parseTime(values.text(Product::kLastUpdateCheckValue));
    state.lastSuccessfulUpdate = parseTime(values.text(Product::kLastSuccessfulUpdateValue));
    const QString storedScope = values.text(Product::kInstallScopeValue).trimmed();
    // Checked once, after the last value is read, so a failure in any of them discards everything
    // collected. It has to stay ahead of the repairs, which would otherwise write back conclusions
    // drawn from partial data.
    if (values.failure() != 0) {
        setError(readError, registryReadFailureText(hive, values.failure()));
        return InstallationState();
    }

    // At least one of the two paths is set by now, so each can be derived from the other: the
    // executable from the install folder by its standard name, or the install folder from the
    // executable's location. The derived path is only returned, not stored.
    if (state.mainExePath.isEmpty())
        state.mainExePath
            = cleanPathText(QDir(state.installPath).filePath(QString::fromWCharArray(Product::kMainExecutableName)));
    if (state.installPath.isEmpty())
        state.installPath = absoluteFolderOf(state.mainExePath);

    // Both repairs use the completed paths: the install path goes into the log lines, and the
    // executable's path leads to the file version.
    repairScope(storedScope, hiveScope, state);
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

// Takes back every text that scopeToString() writes, along with a few other spellings. Unknown is
// also what makes repairScope() treat the stored text as missing.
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
    // Only a machine-wide preference turns the order round; Unknown looks in the per-user hive
    // first.
    const bool machineFirst = preferred == InstallScope::LocalMachine;
    const InstallScope first = machineFirst ? InstallScope::LocalMachine : InstallScope::CurrentUser;
    const InstallScope second = machineFirst ? InstallScope::CurrentUser : InstallScope::LocalMachine;
    // No error text is requested, so an unreadable hive is passed over just like one without a
    // record.
    InstallationState state = readStateFromRoot(scopeHive(first), first);
    if (state.found)
        return state;
    state = readStateFromRoot(scopeHive(second), second);
    if (state.found)
        return state;
    return InstallationState();
}

InstallationState InstallationRecord::readInstallationStateExact(InstallScope scope, QString* readError)
{
    setError(readError, QString());
    // If nothing is found here, the returned state keeps its default scope and not the one asked
    // for; a caller that needs the scope has to set it, as resolveInstallationForProgram() does.
    if (scope == InstallScope::CurrentUser || scope == InstallScope::LocalMachine)
        return readStateFromRoot(scopeHive(scope), scope, readError);
    InstallationState state;
    state.scope = scope;
    return state;
}

QList<InstallationState> InstallationRecord::readAllInstallationStates(QString* readError)
{
    setError(readError, QString());
    QList<InstallationState> states;
    for (const InstallScope scope : { InstallScope::LocalMachine, InstallScope::CurrentUser }) {
        // Each hive gets its own text because readStateFromRoot() clears the one it is given; with
        // a shared one, the second read would wipe the first hive's reason.
        QString unreadable;
        const InstallationState state = readStateFromRoot(scopeHive(scope), scope, &unreadable);
        if (state.found)
            states.append(state);
        // Only the reason is kept here and the loop goes on, so one unreadable hive does not hide
        // the record in the other.
        if (readError && readError->isEmpty())
            *readError = unreadable;
    }
    return states;
}

bool InstallationRecord::writeInstallationState(const InstallationState& state, QString* error)
{
    InstallScope scope = state.scope;
    // Unknown names no hive, so the scope is worked out from the install path first. The resolved
    // value is used both to pick the hive and as the stored scope text.
    if (scope == InstallScope::Unknown)
        scope = InstallScopeResolver::resolveInstallScopeForPath(
            state.installPath, false, InstallScope::Unknown, nullptr);
    const QString installPath = cleanPathText(state.installPath);
    const QString mainExePath = cleanPathText(state.mainExePath);
    const QString updaterHome = cleanPathText(state.updaterHome);
    // The default is applied only on writing; a record without a channel is read back with an
    // empty one.
    const QString channel = state.updateChannel.isEmpty() ? QStringLiteral("stable") : state.updateChannel;

    // The install path goes first, and that alone makes readStateFromRoot() see a record. If a
    // later value fails, the earlier ones stay stored and error describes the value that failed.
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

// Touches this one value, so the rest of the record keeps what other writers stored. An invalid
// time clears the stored one.
bool InstallationRecord::updateLastUpdateCheck(InstallScope scope, const QDateTime& time, QString* error)
{
    return writeStateValue(scope, Product::kLastUpdateCheckValue, timeText(time), error);
}

bool InstallationRecord::updateLastSuccessfulUpdate(InstallScope scope, const QDateTime& time, QString* error)
{
    return writeStateValue(scope, Product::kLastSuccessfulUpdateValue, timeText(time), error);
}

// The text is stored unchecked. If it is not a valid version, the next read takes the executable's
// version instead, provided that one is valid.
bool InstallationRecord::updateInstalledVersion(InstallScope scope, const QString& version, QString* error)
{
    return writeStateValue(scope, Product::kInstalledVersionValue, version, error);
}

// Stored as 1 or 0, though RecordValues::flag() reads any number other than 0 as true.
bool InstallationRecord::setUpdaterInstalled(InstallScope scope, bool installed, QString* error)
{
    return writeStateDword(scope, Product::kUpdaterInstalledValue, installed ? 1 : 0, error);
}

bool InstallationRecord::clearInstallationState(InstallScope scope, QString* error)
{
    // Removes the whole tree below the key, including anything stored there besides the nine
    // values.
    const uint32_t result = Platform::registryDeleteTree(scopeHive(scope), kAppSubKey);
    if (result == Platform::Error::Success || result == Platform::Error::FileNotFound)
        return true;
    setError(error, registryFailureText(QStringLiteral("Failed to remove the installer registry state."), result));
    return false;
}

bool InstallationRecord::canWriteInstallationState(InstallScope scope, QString* error)
{
    // Probes the same hive and key that the writers use, so a caller can learn of denied access
    // before it changes anything.
    return probeRegistryWriteAccess(scopeHive(scope), kAppSubKey, L"InstallProbe", error);
}

} // namespace UpdateCore

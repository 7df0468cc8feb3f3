/*
 * Finds the installation record that a running updater program belongs to. All records are read
 * once and compared with the program's own path; if none matches, the scope hint or a fixed order
 * of scopes chooses among them. A hive that could not be read ends the search before that second
 * step, since the missing record might have been the match.
 */
#include "installationlookup.h"

#include "installregistry.h"
#include "operationerror.h"
#include "pathtext.h"

#include <QCoreApplication>
#include <QDir>

namespace UpdateCore {

namespace {

InstallationState matchUpdaterExecutable(
    const QList<InstallationState>& records, const QString& executablePath, const QString& executableName)
{
    const QString ownPath = absoluteCleanPathText(executablePath);
    if (ownPath.isEmpty())
        return {};
    // The first match is returned, so the order of the list decides between two records that name
    // the same updater home.
    for (const InstallationState& record : records) {
        const QString home = record.updaterHome.trimmed();
        // QDir takes an empty path as the current directory, so a record with a blank home would
        // otherwise be compared with the working folder.
        if (!record.found || home.isEmpty())
            continue;
        const QString expected = absoluteCleanPathText(QDir(home).filePath(executableName));
        if (expected.compare(ownPath, Qt::CaseInsensitive) == 0)
            return record;
    }
    return {};
}

// The found record of the scope, or of the first scope of the two that has one.
InstallationState firstOfScopes(const QList<InstallationState>& records, std::initializer_list<InstallScope> scopes)
{
    // The scopes form the outer loop, so their order decides and not that of the records: with
    // records { machine, user } and scopes { user, machine } the user record is returned.
    for (const InstallScope scope : scopes)
        for (const InstallationState& record : records)
            if (record.found && record.scope == scope)
                return record;
    return {};
}

} // namespace

InstallationState findInstallationByUpdaterExecutable(const QString& executablePath, const QString& executableName)
{
    return matchUpdaterExecutable(InstallRegistry::readAllInstallationStates(), executablePath, executableName);
}

InstallationState resolveInstallationForProgram(
    const QString& programPath, const wchar_t* executableName, InstallScope hint, QString* readError)
{
    QString unreadable;
    const QList<InstallationState> records = InstallRegistry::readAllInstallationStates(&unreadable);
    // Cleared before the match, so a program that finds its own record reports no error even if
    // the other hive was unreadable.
    setError(readError, QString());
    const InstallationState own = matchUpdaterExecutable(records, programPath, QString::fromWCharArray(executableName));
    if (own.found)
        return own;

    const bool scopeHinted = hint == InstallScope::CurrentUser || hint == InstallScope::LocalMachine;
    // The record the program belongs to may be the one that could not be read: no other stands in.
    if (!unreadable.isEmpty()) {
        setError(readError, unreadable);
        InstallationState none;
        none.scope = scopeHinted ? hint : InstallScope::Unknown;
        return none;
    }
    if (scopeHinted) {
        InstallationState record = firstOfScopes(records, { hint });
        // Set even when nothing was found, so the caller still learns which scope was meant.
        record.scope = hint;
        return record;
    }
    // What readInstallationState prefers for no scope: the per-user record, else the machine-wide one.
    return firstOfScopes(records, { InstallScope::CurrentUser, InstallScope::LocalMachine });
}

InstallationState resolveInstallationForCurrentProcess(
    const wchar_t* executableName, InstallScope hint, QString* readError)
{
    return resolveInstallationForProgram(QCoreApplication::applicationFilePath(), executableName, hint, readError);
}

} // namespace UpdateCore

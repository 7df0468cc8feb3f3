#include "installationlookup.h"

#include "installregistry.h"
#include "pathtext.h"

#include <QCoreApplication>
#include <QDir>

namespace UpdateCore {

InstallationState findInstallationByUpdaterExecutable(const QString& executablePath, const QString& executableName)
{
    const QString ownPath = absoluteCleanPathText(executablePath);
    if (ownPath.isEmpty())
        return {};
    for (const InstallationState& record : InstallRegistry::readAllInstallationStates()) {
        const QString home = record.updaterHome.trimmed();
        if (!record.found || home.isEmpty())
            continue;
        const QString expected = absoluteCleanPathText(QDir(home).filePath(executableName));
        if (expected.compare(ownPath, Qt::CaseInsensitive) == 0)
            return record;
    }
    return {};
}

InstallationState resolveInstallationForProgram(
    const QString& programPath, const wchar_t* executableName, InstallScope hint)
{
    const InstallationState own
        = findInstallationByUpdaterExecutable(programPath, QString::fromWCharArray(executableName));
    if (own.found)
        return own;

    if (hint == InstallScope::CurrentUser || hint == InstallScope::LocalMachine) {
        for (const InstallationState& record : InstallRegistry::readAllInstallationStates())
            if (record.found && record.scope == hint)
                return record;
        InstallationState empty;
        empty.scope = hint;
        return empty;
    }
    return InstallRegistry::readInstallationState(InstallScope::Unknown);
}

InstallationState resolveInstallationForCurrentProcess(const wchar_t* executableName, InstallScope hint)
{
    return resolveInstallationForProgram(QCoreApplication::applicationFilePath(), executableName, hint);
}

} // namespace UpdateCore

#include "installationlookup.h"

#include "installregistry.h"
#include "pathtext.h"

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

} // namespace UpdateCore

#include "runtimepaths.h"

#include <product/productnames.h>

#include <QDir>
#include <QStandardPaths>

namespace UpdateCore {
namespace {

const QString kCompanyFolder = QString::fromWCharArray(Product::kCompanyFolder);
const QString kProductFolder = QString::fromWCharArray(Product::kProductFolder);

// QDir::fromNativeSeparators leaves "\" alone on Linux, so Windows-form text is converted here.
QString normalizePath(const QString& path)
{
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(text);
}

QString trimmedVariable(const char* name)
{
    return qEnvironmentVariable(name).trimmed();
}

// The bases are used as read: only a missing (or empty) value falls back.
QString variableOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString productFolderUnder(const QString& base)
{
    return normalizePath(base + QLatin1Char('/') + kCompanyFolder + QLatin1Char('/') + kProductFolder);
}

QString machineUpdaterRootPath()
{
    const QString overridden = trimmedVariable("Zentrova_UPDATER_ROOT");
    if (!overridden.isEmpty())
        return normalizePath(overridden);
    return productFolderUnder(variableOr("ProgramData", QStringLiteral("C:/ProgramData")));
}

} // namespace

QString currentUserUpdaterRootPath()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return productFolderUnder(base);
}

QString programInstanceLockPath(const QString& programName)
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(kCompanyFolder + QLatin1Char('/') + programName + QStringLiteral(".lock"));
}

QString brokerBinariesRootPath()
{
    const QString overridden = trimmedVariable("Zentrova_UPDATER_BROKER_HOME");
    if (!overridden.isEmpty())
        return normalizePath(overridden);
    QString base = qEnvironmentVariable("CommonProgramFiles");
    if (base.isEmpty())
        base = variableOr("ProgramFiles", QStringLiteral("C:/Program Files"));
    return normalizePath(
        productFolderUnder(base) + QLatin1Char('/') + QString::fromWCharArray(Product::kUpdaterHomeFolder));
}

ScopedUpdaterRuntimePaths scopedUpdaterRuntimePaths(InstallScope scope, const QString& updaterHomeOverride)
{
    ScopedUpdaterRuntimePaths paths;
    paths.scope = scope;
    paths.runtimeRoot = scope == InstallScope::CurrentUser ? currentUserUpdaterRootPath() : machineUpdaterRootPath();
    const QDir root(paths.runtimeRoot);
    paths.logsDirectory = root.filePath(QStringLiteral("Logs"));
    paths.cacheDirectory = root.filePath(QStringLiteral("Cache"));
    paths.stagingDirectory = root.filePath(QStringLiteral("Staging"));
    paths.statusDirectory = root.filePath(QStringLiteral("Status"));

    const QString home = updaterHomeOverride.trimmed();
    if (!home.isEmpty())
        paths.updaterHome = normalizePath(home);
    else if (scope == InstallScope::CurrentUser)
        paths.updaterHome = normalizePath(
            currentUserUpdaterRootPath() + QLatin1Char('/') + QString::fromWCharArray(Product::kUpdaterHomeFolder));
    else
        paths.updaterHome = brokerBinariesRootPath();
    return paths;
}

QString logFilePath()
{
    const QString logs = normalizePath(machineUpdaterRootPath() + QStringLiteral("/Logs"));
    return normalizePath(logs + QStringLiteral("/updater.log"));
}

} // namespace UpdateCore

/*
 * Works out where the updater's folders lie, from environment variables or Qt's standard locations
 * and the product's layout rules. A scope picks the runtime root, the working folders hang off
 * that root, and the updater home is settled separately, so moving one leaves the other where it
 * was. Paths are computed afresh on each call and nothing is cached. No folder is created or
 * checked here.
 */
#include "runtimepaths.h"

#include <product/layoutrules.h>
#include <product/productnames.h>

#include <QDir>
#include <QStandardPaths>

namespace UpdateCore {
namespace {

// QDir::fromNativeSeparators leaves "\" alone on Linux, so Windows-form text is converted here.
QString normalizePath(const QString& path)
{
    // The slashes are turned first so that cleanPath can see the parts: "a\b\..\c" becomes
    // "a/b/../c" and then "a/c".
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(text);
}

QString trimmedVariable(const char* name)
{
    // A variable holding only spaces reads as empty, so the overrides treat it as not set.
    return qEnvironmentVariable(name).trimmed();
}

// The rules take the bases as read: only a missing (or empty) value falls back.
QString fromRule(const std::wstring& path)
{
    return normalizePath(QString::fromStdWString(path));
}

// The per-user base: the local application data folder, else where Qt keeps it.
std::wstring userBase()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return base.toStdWString();
}

QString machineUpdaterRootPath()
{
    // The override is the root itself; the layout rule, which builds on a base folder, is skipped.
    const QString overridden = trimmedVariable("Zentrova_UPDATER_ROOT");
    if (!overridden.isEmpty())
        return normalizePath(overridden);
    return fromRule(Product::machineRuntimeRoot(qEnvironmentVariable("ProgramData").toStdWString()));
}

} // namespace

QString currentUserUpdaterRootPath()
{
    return fromRule(Product::userRuntimeRoot(userBase()));
}

QString programInstanceLockPath(const QString& programName)
{
    // Qt is asked directly, not through userBase(), so LOCALAPPDATA is not read here.
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(
        QString::fromWCharArray(Product::kCompanyFolder) + QLatin1Char('/') + programName + QStringLiteral(".lock"));
}

QString brokerBinariesRootPath()
{
    const QString overridden = trimmedVariable("Zentrova_UPDATER_BROKER_HOME");
    if (!overridden.isEmpty())
        return normalizePath(overridden);
    return fromRule(Product::machineUpdaterHome(qEnvironmentVariable("CommonProgramFiles").toStdWString(),
        qEnvironmentVariable("ProgramFiles").toStdWString()));
}

ScopedUpdaterRuntimePaths scopedUpdaterRuntimePaths(InstallScope scope, const QString& updaterHomeOverride)
{
    ScopedUpdaterRuntimePaths paths;
    paths.scope = scope;
    // Every scope but CurrentUser, Unknown included, gets the machine-wide root; the home below is
    // chosen the same way.
    paths.runtimeRoot = scope == InstallScope::CurrentUser ? currentUserUpdaterRootPath() : machineUpdaterRootPath();
    const QDir root(paths.runtimeRoot);
    paths.logsDirectory = root.filePath(QStringLiteral("Logs"));
    paths.cacheDirectory = root.filePath(QStringLiteral("Cache"));
    paths.stagingDirectory = root.filePath(QStringLiteral("Staging"));
    paths.statusDirectory = root.filePath(QStringLiteral("Status"));

    // The override changes the updater home alone; the runtime root and its folders still follow
    // the scope.
    const QString home = updaterHomeOverride.trimmed();
    if (!home.isEmpty())
        paths.updaterHome = normalizePath(home);
    else if (scope == InstallScope::CurrentUser)
        paths.updaterHome = fromRule(Product::userUpdaterHome(userBase()));
    else
        paths.updaterHome = brokerBinariesRootPath();
    return paths;
}

ScopedUpdaterRuntimePaths installationRuntimePaths(const InstallationState& installation)
{
    // Scope and home of a record not found are ignored, even if they are filled in.
    if (!installation.found)
        return scopedUpdaterRuntimePaths(InstallScope::Unknown, QString());
    return scopedUpdaterRuntimePaths(installation.scope, installation.updaterHome);
}

QString logFilePath()
{
    const QString logs = normalizePath(machineUpdaterRootPath() + QStringLiteral("/Logs"));
    return normalizePath(logs + QStringLiteral("/updater.log"));
}

} // namespace UpdateCore

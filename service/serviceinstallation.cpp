#include "serviceinstallation.h"

#include "componentreadiness.h"
#include "hashverifier.h"
#include "installationlookup.h"
#include "installedexecutable.h"
#include "installregistry.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "updatelogger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

using namespace UpdateCore;

namespace {

const QString kServiceExecutableName = QStringLiteral("Kestrad.exe");

} // namespace

QString normalizePath(const QString& path)
{
    // A stored Windows path may carry "\", which Qt leaves alone here; it must not read as a
    // relative name.
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (text.isEmpty())
        return text;
    return QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(text).absoluteFilePath()));
}

InstallationState resolveInstallationStateForExecutable(InstallScope hint, const QString& ownPath)
{
    const InstallationState own = findInstallationByUpdaterExecutable(ownPath, kServiceExecutableName);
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

InstallationState resolveInstallationStateForCurrentProcess(InstallScope hint)
{
    return resolveInstallationStateForExecutable(hint, normalizePath(QCoreApplication::applicationFilePath()));
}

void publishServiceReadiness(const InstallationState& record, const QString& launchMode)
{
    if (!record.found)
        return;

    const ScopedUpdaterRuntimePaths paths = scopedUpdaterRuntimePaths(record.scope, record.updaterHome);
    configureUpdaterRuntimePaths(record);

    const QString processPath = QCoreApplication::applicationFilePath();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UpdaterComponentReadinessState readiness;
    readiness.component = UpdaterComponent::BackgroundUpdater;
    readiness.scope = record.scope;
    readiness.launchMode = launchMode;
    readiness.installRoot = record.installPath;
    readiness.updaterRoot = paths.runtimeRoot;
    readiness.updaterHome = record.updaterHome;
    readiness.processPath = processPath;
    readiness.binarySha256 = HashVerifier::computeSha256(processPath);
    readiness.installedVersion = record.installedVersion;
    readiness.componentVersion = componentFileVersion(processPath);
    readiness.pid = QCoreApplication::applicationPid();
    readiness.sessionId = currentProcessSessionId();
    readiness.readySinceUtc = now;
    readiness.heartbeatUtc = now;

    QString error;
    if (!writeUpdaterComponentReadiness(readiness, &error)) {
        UpdateLogger::log(QStringLiteral("service readiness publish failed: %1").arg(error));
        return;
    }
    UpdateLogger::log(QStringLiteral("service readiness published | scope=%1 | runtime_root=%2 | pid=%3 | mode=%4")
                          .arg(InstallRegistry::scopeToString(record.scope), paths.runtimeRoot,
                              QString::number(readiness.pid), launchMode));
}

#include "runtimelayout.h"

#include "installrootidentity.h"
#include "operationerror.h"
#include "runtimepaths.h"

#include <QDir>
#include <QStringList>

namespace UpdateCore {

void configureUpdaterRuntimePaths(const InstallationState& state)
{
    if (!state.found)
        return;
    const ScopedUpdaterRuntimePaths paths = scopedUpdaterRuntimePaths(state.scope, state.updaterHome);
    if (paths.runtimeRoot.trimmed().isEmpty())
        return;
    qputenv("Zentrova_UPDATER_ROOT", QDir::toNativeSeparators(paths.runtimeRoot).toUtf8());
    if (!paths.updaterHome.trimmed().isEmpty())
        qputenv("Zentrova_UPDATER_BROKER_HOME", QDir::toNativeSeparators(paths.updaterHome).toUtf8());
}

bool ensureUpdaterRuntimeLayout(const InstallationState& state, QString* error)
{
    if (error)
        error->clear();
    if (state.updaterHome.trimmed().isEmpty())
        return fail(error, QStringLiteral("The updater home path is empty."));

    const ScopedUpdaterRuntimePaths paths = scopedUpdaterRuntimePaths(state.scope, state.updaterHome);
    const QStringList folders = { paths.runtimeRoot, paths.logsDirectory, paths.cacheDirectory, paths.stagingDirectory,
        paths.statusDirectory, paths.updaterHome };
    for (const QString& folder : folders) {
        QString reason;
        if (!validateInstallRootForMutation(folder, nullptr, &reason))
            return fail(error,
                reason.isEmpty() ? QStringLiteral("The updater runtime path is not safe: %1").arg(folder) : reason);
        if (!QDir().mkpath(folder))
            return fail(error,
                QStringLiteral("Failed to create the updater runtime directory: %1")
                    .arg(QDir::toNativeSeparators(folder)));
    }
    return true;
}

} // namespace UpdateCore

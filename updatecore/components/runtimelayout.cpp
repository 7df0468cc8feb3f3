/*
 * Derives the folders an updater run works in from the installation's state, points the process's
 * log at them, and creates them on disk. Choosing a layout and creating its folders are separate
 * calls: creation does not redirect the log.
 */
#include "runtimelayout.h"

#include "installrootidentity.h"
#include "operationerror.h"
#include "runtimepaths.h"
#include "updatelogger.h"

#include <QDir>
#include <QStringList>

namespace UpdateCore {

void useUpdaterRuntimeLayout(const ScopedUpdaterRuntimePaths& layout)
{
    if (!layout.runtimeRoot.trimmed().isEmpty())
        UpdateLogger::setLogsDirectory(layout.logsDirectory);
}

ScopedUpdaterRuntimePaths configureUpdaterRuntimePaths(const InstallationState& state)
{
    const ScopedUpdaterRuntimePaths layout = installationRuntimePaths(state);
    // An installation that was not found still gets its layout returned, but the log stays where
    // it was.
    if (state.found)
        useUpdaterRuntimeLayout(layout);
    return layout;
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
    // Stops at the first failure and leaves the folders already made. Each path is checked before
    // mkpath, so a refused one is not created; an existing folder counts as success.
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

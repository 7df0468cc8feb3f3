#pragma once

#include "installationstate.h"
#include "installscope.h"
#include "runtimepaths.h"

#include <QDateTime>
#include <QString>

namespace UpdateCore {

// The updater's own processes.
enum class UpdaterComponent : qint32 {
    BackgroundUpdater = 0, // the service program, record "Kestrad.ready.json"
    Notifier = 1, // the notifier, record "Vellion.ready.json"
};

// One component's readiness record: what it serves and which process declared itself ready.
struct UpdaterComponentReadinessState {
    UpdaterComponent component = UpdaterComponent::BackgroundUpdater;
    InstallScope scope = InstallScope::Unknown;
    QString launchMode; // "service", "background" or "notifier"
    QString installRoot;
    QString updaterRoot; // the runtime root holding "Status"
    QString updaterHome;
    QString processPath;
    QString binarySha256;
    QString installedVersion;
    QString componentVersion;
    qint64 pid = 0;
    qint64 sessionId = -1; // -1: not determined
    QDateTime readySinceUtc;
    QDateTime heartbeatUtc;
};

// "notifier" for any non-zero value, else "background updater".
QString updaterComponentLabel(UpdaterComponent component);

// The Windows session of this process, or -1 when it cannot be determined.
qint64 currentProcessSessionId();

// "<runtime root>/Status" of the normalized root.
QString updaterReadinessDirectory(const QString& updaterRoot);
QString updaterReadinessFilePath(const QString& updaterRoot, UpdaterComponent component);

// Completes the record (hash, file version, times, session) and writes it atomically under its
// updaterRoot, which must be a root that may be changed. An earlier record stays on failure.
bool writeUpdaterComponentReadiness(const UpdaterComponentReadinessState& state, QString* error = nullptr);

// This process declares itself ready for its installation: writes its own record under the
// runtime root of the run's layout. The record as handed to the writer goes to published
// (optional). An installation not found is refused.
bool publishProcessReadiness(const InstallationState& installation, const ScopedUpdaterRuntimePaths& layout,
    UpdaterComponent component, const QString& launchMode, UpdaterComponentReadinessState* published = nullptr,
    QString* error = nullptr);

// Reads a record leniently: a missing member reads as empty or 0. out (optional) holds the
// defaults after a failure.
bool readUpdaterComponentReadiness(const QString& updaterRoot, UpdaterComponent component,
    UpdaterComponentReadinessState* out, QString* error = nullptr);

// Deletes the component's record; a missing one is success.
bool clearUpdaterComponentReadiness(const QString& updaterRoot, UpdaterComponent component, QString* error = nullptr);

} // namespace UpdateCore

#pragma once

#include <QString>

namespace UpdateCore {

// The updater's executables that a program may carry as embedded resources (resource id 2201 +
// value). The service program carries only the uninstaller; the notifier carries none.
enum class EmbeddedPayload : quint32 {
    BackgroundUpdater = 0, // "Kestrad.exe"
    Notifier = 1, // "Vellion.exe"
    Uninstaller = 2, // "uninstall.exe"
};

// Whether the running program carries the payload (false for unknown values).
bool hasEmbeddedPayload(EmbeddedPayload payload);

// Writes the payload to target atomically and makes it executable; on failure the target keeps
// its previous content.
bool extractEmbeddedPayload(EmbeddedPayload payload, const QString& target, QString* error = nullptr);

// Copies source to target atomically and makes it executable; on failure the target keeps its
// previous content.
bool copySupportBinary(const QString& source, const QString& target, QString* error = nullptr);

// fileName next to the running program.
QString supportBinaryPath(const QString& fileName);

// The embedded payload when the program carries it, else a copy of fallbackSource.
bool deploySupportBinary(
    EmbeddedPayload payload, const QString& fallbackSource, const QString& target, QString* error = nullptr);

// The size of what deploySupportBinary writes: the payload, else the fallback file; 0 when neither.
qint64 supportBinaryBytes(EmbeddedPayload payload, const QString& fallbackSource);

// Gives an updater executable rwxr-xr-x (never group- or world-writable). A link is left alone:
// permissions are never changed through it. False when nothing was changed.
bool setExecutablePermissions(const QString& path);

} // namespace UpdateCore

#pragma once

#include <QString>

#include <functional>

namespace UpdateCore {

// Closes every running process of the product's executable before its folder is replaced: asks
// their visible top-level windows to close once, polls until they have ended or the time-out
// has passed, then terminates what is left when allowed. A process of the same name at another
// path is left alone. Processes are found once and acted on only through the handles taken
// then, so an id the system has reused meanwhile is never signalled. True when none is left
// running; otherwise false with one sentence in error.
bool closeApplicationProcesses(const QString& executablePath, const QString& executableName, int gracefulCloseTimeoutMs,
    bool allowForceTerminate, const std::function<bool()>& cancel, QString* error = nullptr);

} // namespace UpdateCore

#include "applicationcloser.h"

#include "installerfileops.h"
#include "operationerror.h"
#include "processimage.h"
#include "updatelogger.h"

#include <platform/platform.h>
#include <platform/processes.h>
#include <platform/windows.h>

#include <QCoreApplication>
#include <QDir>

#include <vector>

namespace UpdateCore {
namespace {

constexpr uint32_t kPollPauseMs = 250;
constexpr int kEventSliceMs = 5;
constexpr uint32_t kTerminationWaitMs = 5000;

using TargetList = std::vector<Platform::ProcessEntry>;

bool isTarget(const TargetList& targets, uint32_t processId)
{
    for (const Platform::ProcessEntry& target : targets) {
        if (target.processId == processId)
            return true;
    }
    return false;
}

// The EnumWindows callback: a visible window of a target gets one close request. Window and
// target must also be one process: the platform checks the window's owner is still the process
// that declared it before it signals.
bool closeWindowForProcess(const Platform::WindowInfo& window, const TargetList& targets)
{
    if (window.processId != 0 && window.visible && isTarget(targets, window.processId))
        Platform::postCloseRequest(window.handle);
    return true;
}

bool anyStillRunning(const TargetList& targets)
{
    for (const Platform::ProcessEntry& target : targets) {
        if (target.handle.isRunning())
            return true;
    }
    return false;
}

// The polling pause, cut short the moment a target that still runs ends.
void pauseUntilOneEnds(const TargetList& targets)
{
    std::vector<const Platform::ProcessHandle*> running;
    for (const Platform::ProcessEntry& target : targets) {
        if (target.handle.isRunning())
            running.push_back(&target.handle);
    }
    Platform::waitForAnyProcessExit(running, kPollPauseMs);
}

// Whose processes the update may close: its own user's, and any user's when it runs as root (a
// machine-wide installation is every user's). Another user's process of the same name is not ours,
// and an ordinary user could neither close nor end it.
bool isClosableUser(const Platform::ProcessHandle& process)
{
    const uint32_t self = Platform::currentUserId();
    if (self == 0)
        return true;
    uint32_t owner = 0;
    return process.userId(&owner) == 0 && owner == self;
}

// The processes of the executable, from one snapshot. Every other process's handle is released on
// return, so the wait holds handles to the targets only. The snapshot's error, or 0.
uint32_t collectTargets(const QString& executablePath, const QString& executableName, TargetList* targets)
{
    std::vector<Platform::ProcessEntry> processes;
    if (const uint32_t error = Platform::snapshotProcesses(&processes))
        return error;
    for (Platform::ProcessEntry& process : processes) {
        if (!executableName.isEmpty()
            && QString::fromStdWString(process.exeName).compare(executableName, Qt::CaseInsensitive) != 0)
            continue;
        if (!isClosableUser(process.handle))
            continue;
        // A process whose image cannot be read is not proven to be ours. A readable image counts
        // only when it is our very file: on this host a path in another letter case is another
        // program, not ours to close.
        if (executablePath.isEmpty()
            || isExpectedExecutableImage(
                processImageOf(process.handle), InstallerFileOps::normalizePath(executablePath)))
            targets->push_back(std::move(process));
    }
    return 0;
}

} // namespace

bool closeApplicationProcesses(const QString& executablePath, const QString& executableName, int gracefulCloseTimeoutMs,
    bool allowForceTerminate, const std::function<bool()>& cancel, QString* error)
{
    TargetList targets;
    if (collectTargets(executablePath, executableName, &targets) != 0)
        return true;
    if (targets.empty())
        return true;

    UpdateLogger::log(QStringLiteral("graceful close requested | exe=%1 | timeout_ms=%2 | allow_force_terminate=%3")
                          .arg(QDir::toNativeSeparators(executablePath), QString::number(gracefulCloseTimeoutMs),
                              allowForceTerminate ? QStringLiteral("true") : QStringLiteral("false")));
    for (const Platform::WindowInfo& window : Platform::enumerateWindows()) {
        if (!closeWindowForProcess(window, targets))
            break;
    }

    const uint32_t start = Platform::tickCount();
    for (;;) {
        if (!anyStillRunning(targets)) {
            UpdateLogger::log(QStringLiteral("app close requested"));
            return true;
        }
        // Unsigned 32-bit difference: right across a wrap-around of the tick counter.
        if (static_cast<uint32_t>(Platform::tickCount() - start)
            >= static_cast<uint32_t>(qMax(0, gracefulCloseTimeoutMs)))
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        if (cancel && cancel()) {
            setError(error, kCancelledOperationError);
            return false;
        }
        pauseUntilOneEnds(targets);
    }

    if (!anyStillRunning(targets)) {
        UpdateLogger::log(QStringLiteral("app close requested"));
        return true;
    }
    if (!allowForceTerminate) {
        UpdateLogger::log(QStringLiteral("graceful close timed out and force termination is disabled"));
        setError(error,
            QStringLiteral("Zentrova did not close before the allowed timeout, and force termination is "
                           "disabled by update policy."));
        return false;
    }
    UpdateLogger::log(QStringLiteral("graceful close timed out; forcing process termination"));
    for (const Platform::ProcessEntry& target : targets) {
        if (target.handle.terminate() == 0)
            target.handle.wait(kTerminationWaitMs);
    }
    if (anyStillRunning(targets)) {
        setError(error, QStringLiteral("The running Zentrova process could not be closed."));
        return false;
    }
    UpdateLogger::log(QStringLiteral("app terminated"));
    return true;
}

} // namespace UpdateCore

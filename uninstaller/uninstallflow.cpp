#include "uninstallflow.h"

#include "cleanupbatch.h"
#include "installlockname.h"
#include "pathprimitives.h"
#include "serviceremoval.h"
#include "uninstalllog.h"
#include "uninstalltracking.h"

#include <platform/dialogs.h>
#include <platform/elevation.h>
#include <platform/errors.h>
#include <platform/namedmutex.h>
#include <platform/installlockname.h>
#include <platform/registry.h>
#include <platform/services.h>
#include <platform/sharedfolders.h>
#include <platform/shellexecute.h>
#include <product/productnames.h>

#include <optional>

namespace Uninstaller {

namespace {

const wchar_t* const kBlockedCaption = L"Uninstall Blocked";

int showBox(
    const UninstallFlowHooks& hooks, const std::wstring& text, const std::wstring& caption, bool yesNo, bool error)
{
    if (hooks.messageBox)
        return hooks.messageBox(text, caption, yesNo, error);
    using namespace Platform::Dialogs;
    const Icon icon = yesNo ? Icon::Question : error ? Icon::Error : Icon::Information;
    // Every box but the completion notice is forced to the foreground.
    return messageBox(text, caption, yesNo ? Buttons::YesNo : Buttons::Ok, icon, yesNo || error);
}

void showBlocked(const UninstallFlowHooks& hooks, const std::wstring& text, const std::wstring& caption)
{
    showBox(hooks, text, caption, false, true);
}

// The registered program of the update service, or empty when there is none.
std::wstring RegisteredServiceProgram()
{
    if (Platform::Services::openServiceManager() != 0)
        return {};
    Platform::Services::ServiceHandle service;
    if (Platform::Services::openService(Product::kServiceName, &service) != 0)
        return {};
    return QueryServiceBinaryPathFromHandle(&service);
}

// The installation record's version, or the Programs and Features one when that is blank.
std::wstring InstalledVersion(Platform::RegistryHive hive)
{
    const std::wstring version = ReadRegistryString(hive, Product::kInstallRecordKey, Product::kInstalledVersionValue);
    if (!TrimWide(version).empty())
        return version;
    return ReadRegistryString(hive, Product::kUninstallKey, Product::kDisplayVersionValue);
}

struct InstallLock {
    Platform::NamedMutex mutex;
    bool held = false;
    int32_t scope = 0;
    std::wstring root;
    std::wstring name;

    void release()
    {
        if (held && mutex.unlock() == 0)
            LogUninstallEvent(L"install lock released");
        held = false;
        mutex.close();
    }
};

// Takes the lock without waiting; on failure *error holds the text for the box.
bool AcquireInstallLock(InstallLock* lock, const std::wstring& root, int32_t scope, std::wstring* error)
{
    lock->root = NormalizePath(root);
    lock->scope = scope;
    lock->name = InstallLockName(root);
    if (const uint32_t opened = lock->mutex.open(lock->name, Platform::installLockAccess(scope == 2))) {
        *error = L"Windows could not create the uninstall safety lock.";
        LogUninstallEvent(L"install lock error: CreateMutex failed");
        if (opened == Platform::Error::PathNotFound)
            LogUninstallEvent(
                L"install lock folder missing: " + Platform::sharedFolderPath(Platform::SharedFolder::Mutexes));
        return false;
    }
    const uint32_t wait = lock->mutex.tryLock();
    if (wait == Platform::WaitResult::Signaled || wait == Platform::WaitResult::Abandoned) {
        lock->held = true;
        LogUninstallEvent(L"install lock acquired");
        return true;
    }
    lock->mutex.close();
    *error = L"Another installation, update, or uninstall is already in progress for this Zentrova installation.";
    LogUninstallEvent(L"install lock conflict: another operation already owns the install lock");
    return false;
}

// The scope a marker left blank, recovered only from authoritative evidence: the registry's own records of
// this root, or a service registration that runs the recorded home's service. 0: none.
int32_t recoverScope(const std::wstring& root, const MarkerInfo& info, const std::wstring& selfPath)
{
    MarkerInfo evidence;
    if (ReadRegistryFallbackMarkerInfo(root, selfPath, &evidence) && evidence.scope != 0) {
        LogUninstallEvent(L"install scope recovered from registry evidence: " + ScopeText(evidence.scope));
        return evidence.scope;
    }
    if (!info.updaterHome.empty()) {
        const std::wstring expected = NormalizePath(JoinPath(info.updaterHome, Product::kServiceExecutableName));
        const std::wstring registered = RegisteredServiceProgram();
        if (!registered.empty() && IsSameFile(registered, expected)) {
            LogUninstallEvent(L"install scope recovered from matching service registration");
            return 2;
        }
    }
    return 0;
}

int blockUnknownScope(const UninstallFlowHooks& hooks)
{
    LogUninstallEvent(L"uninstall blocked: install scope could not be recovered from authoritative metadata");
    showBlocked(hooks,
        L"The installation scope could not be recovered safely from the installed metadata.\n\n"
        L"Repair or reinstall Zentrova, then run uninstall again.",
        kBlockedCaption);
    return 1;
}

// A machine-wide removal runs elevated only: an unelevated copy starts an elevated one and ends. The exit code
// when this copy ends here, none when it goes on.
std::optional<int> relaunchUnlessElevated(const std::wstring& selfPath, bool silent, const UninstallFlowHooks& hooks)
{
    const bool elevated = hooks.isElevated ? hooks.isElevated() : Platform::isElevated();
    if (elevated)
        return std::nullopt;
    const std::wstring parameters = silent ? L"/silent" : L"";
    const uint32_t code = hooks.runElevated ? hooks.runElevated(selfPath, parameters)
                                            : Platform::shellExecuteRunas(selfPath, parameters);
    if (code == 0)
        return 0;
    LogUninstallEvent(L"uninstall blocked: machine-wide uninstall requires elevation");
    showBlocked(hooks, L"Administrator approval is required to uninstall this machine-wide installation.",
        L"Elevation Required");
    return 1;
}

bool userConfirms(const UninstallFlowHooks& hooks)
{
    const std::wstring question = std::wstring(L"Are you sure you want to uninstall ") + Product::kProductName
        + L"?\n\nThis will remove the application, updater broker, user notifications, shortcuts, and update "
          L"cache.";
    return showBox(hooks, question, L"Uninstall Zentrova", true, false) == Platform::Dialogs::IdYes;
}

void reportServiceRemovalFailed(
    const UninstallFlowHooks& hooks, const std::wstring& version, const std::wstring& failure)
{
    LogUninstallEvent(L"uninstall blocked: machine-wide service removal failed: " + failure);
    TrackUninstallEvent(L"uninstall-failed", L"failed", version, L"uninstall_failed");
    showBlocked(hooks,
        L"The Zentrova update service could not be removed safely, so uninstall was stopped before any files "
        L"were deleted.\n\n"
            + failure + L"\n\nRepair or stop the service, then run uninstall again.",
        kBlockedCaption);
}

// Names what a run left, files and registry entries alike, so the user knows what to free before running
// uninstall again (the uninstaller stayed for it).
void reportLeftovers(const UninstallFlowHooks& hooks, const std::wstring& version, const RemovalOutcome& outcome)
{
    const LeftEntries& left = outcome.left;
    for (const std::wstring& entry : outcome.registryLeft)
        LogUninstallEvent(L"registry entry left in place: " + entry);
    if (!left.empty())
        LogUninstallEvent(L"uninstall incomplete: " + std::to_wstring(left.size()) + L" entries left");
    if (!outcome.registryLeft.empty())
        LogUninstallEvent(L"uninstall incomplete: " + std::to_wstring(outcome.registryLeft.size())
            + L" registry entries could not be removed");
    constexpr size_t kShown = 10;
    std::wstring list;
    for (size_t i = 0; i < left.size() && i < kShown; ++i)
        list += left[i].path + L" (" + left[i].reason + L")\n";
    if (left.size() > kShown)
        list += L"and " + std::to_wstring(left.size() - kShown) + L" more (see the uninstall log)\n";
    for (const std::wstring& entry : outcome.registryLeft)
        list += entry + L"\n";
    showBlocked(hooks,
        L"Zentrova could not be removed completely. These items are left:\n\n" + list
            + L"\nRemove what keeps them, then run uninstall again.",
        L"Uninstall Incomplete");
    TrackUninstallEvent(
        L"uninstall-failed", L"failed", version, left.empty() ? L"registry_cleanup_failed" : L"uninstall_failed");
}

// The removal itself, under the installation's lock so that no install or update runs meanwhile. The cleanup
// starts as soon as only the running uninstaller is left, before anything slow; tracking comes last.
int removeUnderLock(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, bool silent, const UninstallFlowHooks& hooks)
{
    const Platform::RegistryHive hive
        = scope == 2 ? Platform::RegistryHive::LocalMachine : Platform::RegistryHive::CurrentUser;
    const std::wstring version = InstalledVersion(hive);
    TrackUninstallEvent(L"uninstall-start", L"started", version, L"");

    InstallLock lock;
    std::wstring error;
    if (!AcquireInstallLock(&lock, root, scope, &error)) {
        TrackUninstallEvent(L"uninstall-failed", L"failed", version, L"lock_failed");
        showBlocked(hooks, error, kBlockedCaption);
        return 1;
    }

    RemovalSequenceHooks removal = hooks.removal;
    if (!removal.handOver) {
        removal.handOver = [&hooks](const std::wstring& self, const std::vector<std::wstring>& owned,
                               const std::vector<std::wstring>& prune) {
            return hooks.cleanupBatch ? hooks.cleanupBatch(self, owned, prune) : CreateCleanupBatch(self, owned, prune);
        };
    }
    const RemovalOutcome outcome = RunRemovalSequence(root, info, scope, removal);
    if (!outcome.completed) {
        reportServiceRemovalFailed(hooks, version, outcome.failure);
        lock.release();
        return 1;
    }
    // Entries that stayed, files or registry entries, make the run incomplete, not successful: each is named.
    if (!outcome.left.empty() || !outcome.registryLeft.empty()) {
        reportLeftovers(hooks, version, outcome);
        lock.release();
        return 1;
    }
    LogUninstallEvent(L"uninstall completed");
    if (!silent) {
        showBox(hooks, L"Zentrova has been uninstalled. Any remaining locked files are scheduled for cleanup.",
            L"Uninstall Complete", false, false);
    }
    TrackUninstallEvent(L"uninstall-success", L"success", version, L"");
    lock.release();
    return 0;
}

} // namespace

std::wstring ScopeText(int32_t scope)
{
    return scope == 2 ? L"local-machine" : L"current-user";
}

int RunUninstallFlow(const std::wstring& options, const UninstallFlowHooks& givenHooks)
{
    const bool silent = options.find(L"/silent") != std::wstring::npos;
    LogUninstallEvent(L"uninstall started");
    // A silent run is often started from a terminal or a script, where a box goes unseen: every box that
    // blocks the uninstall, or says it is incomplete, is also said there in one line.
    UninstallFlowHooks hooks = givenHooks;
    if (silent) {
        hooks.messageBox
            = [&givenHooks](const std::wstring& text, const std::wstring& caption, bool yesNo, bool error) {
                  const int answer = showBox(givenHooks, text, caption, yesNo, error);
                  if (error)
                      PrintRefusal(text, true);
                  return answer;
              };
    }

    std::wstring root;
    MarkerInfo info;
    std::wstring error;
    if (!ValidateInstallRoot(&root, &info, &error, hooks.validation)) {
        LogUninstallEvent(L"unsafe install root rejected during validation: " + error);
        showBlocked(hooks, error, kBlockedCaption);
        return 1;
    }
    const std::wstring selfPath = hooks.validation.selfPath ? hooks.validation.selfPath() : GetSelfPath();

    const int32_t scope = info.scope != 0 ? info.scope : recoverScope(root, info, selfPath);
    if (scope == 0)
        return blockUnknownScope(hooks);
    if (scope == 2) {
        if (const std::optional<int> exitCode = relaunchUnlessElevated(selfPath, silent, hooks))
            return *exitCode;
    }
    if (!silent && !userConfirms(hooks))
        return 0;
    return removeUnderLock(root, info, scope, silent, hooks);
}

} // namespace Uninstaller

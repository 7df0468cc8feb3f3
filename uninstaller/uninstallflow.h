#pragma once

#include "installrootvalidation.h"
#include "removalsequence.h"

#include <functional>
#include <string>

namespace Uninstaller {

struct UninstallFlowHooks {
    InstallRootValidationHooks validation;
    RemovalSequenceHooks removal;
    std::function<bool()> isElevated; // empty: the process token's elevation
    // The "runas" hand-over: 0 when the elevated copy started, else a Windows error. Empty: ShellExecuteExW.
    std::function<uint32_t(const std::wstring& file, const std::wstring& parameters)> runElevated;
    // Shows a box and returns its button; empty: the platform's message box.
    std::function<int(const std::wstring& text, const std::wstring& caption, bool yesNo, bool error)> messageBox;
    // Starts the cleanup batch, true when it started; empty: CreateCleanupBatch.
    std::function<bool(const std::wstring&, const std::vector<std::wstring>&, const std::vector<std::wstring>&)>
        cleanupBatch;
};

// The whole uninstall from the process's command-line options (the text after the program's path; "/silent" is
// the only one, found anywhere in it): validation, scope, elevation hand-over, confirmation, install lock, removal,
// cleanup batch. Returns the exit code: 0 on success, cancel or hand-over, 1 when blocked.
int RunUninstallFlow(const std::wstring& options, const UninstallFlowHooks& hooks = {});

// "current-user" for 1, "local-machine" for 2.
std::wstring ScopeText(int32_t scope);

} // namespace Uninstaller

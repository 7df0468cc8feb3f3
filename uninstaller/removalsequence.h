#pragma once

#include "installrootvalidation.h"
#include "serviceremoval.h"

#include <functional>
#include <string>
#include <vector>

namespace Uninstaller {

struct RemovalSequenceHooks {
    std::function<std::wstring()> selfPath; // empty: GetSelfPath()
    ServiceWaitHooks serviceWaits; // the service's stop and removal waits
    std::function<void(uint32_t)> sleep; // the pause after ending processes
    std::function<uint64_t()> tickCount; // names the moved-aside root
};

struct RemovalOutcome {
    bool completed = false;
    std::wstring failure; // the service step's reason when not completed
    std::wstring workingSelfPath;
    std::vector<std::wstring> ownedFolders;
    std::vector<std::wstring> pruneFolders;
};

// Removes one validated installation (scope 1 or 2) in its fixed order; only the machine-wide service step
// can stop it, before anything is touched. What is left goes to restart-time deletion and to the outcome's
// lists for the cleanup batch.
RemovalOutcome RunRemovalSequence(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, const RemovalSequenceHooks& hooks = {});

} // namespace Uninstaller

#pragma once

#include "installrootvalidation.h"
#include "safedeletion.h"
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
    // Starts the cleanup that removes what is left once this process has ended (the running uninstaller, the
    // root holding it, emptied parents): true when it started. Called once nothing but the uninstaller and its
    // evidence is left and the registry state is gone, before the root moves aside. Empty: nothing is started.
    std::function<bool(const std::wstring& self, const std::vector<std::wstring>& ownedFolders,
        const std::vector<std::wstring>& pruneFolders)>
        handOver;
};

struct RemovalOutcome {
    bool completed = false; // the sequence ran past its service step
    std::wstring failure; // the service step's reason when not completed
    // What could not be removed. While anything is left (here or in registryLeft), the uninstaller, its install
    // marker and the Programs and Features entry stay where they were, so that a second run can finish.
    LeftEntries left;
    std::wstring workingSelfPath;
    std::vector<std::wstring> ownedFolders;
    std::vector<std::wstring> pruneFolders;
    // Each registry key or value that should have gone and stayed: "HKLM\key[\value]: reason".
    std::vector<std::wstring> registryLeft;
};

// Removes one validated installation (scope 1 or 2) in its fixed order; only the machine-wide service step
// can stop it, before anything is touched. The tree goes in place, all but the running uninstaller and its
// install marker; only when nothing else is left (no file, no Run value) do the registry state go, the
// Programs and Features entry last, the cleanup start and the root move aside. Whatever is left is reported
// in the outcome; files go to restart-time deletion.
RemovalOutcome RunRemovalSequence(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, const RemovalSequenceHooks& hooks = {});

} // namespace Uninstaller

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT: an ordered list of pending operations under the machine state
// ("<machine state>/pending-reboot.txt"), carried out in order when a test replays a reboot.
namespace Platform {

struct PendingRebootOperation {
    std::wstring source;
    std::wstring target; // empty: delete the source
};

// Registers a move (or, with an empty target, a deletion) for the next restart. Like Windows, only an
// elevated process may register (5 otherwise). Fault table: "file.moveAtReboot", target the source.
uint32_t moveFileAtReboot(const std::wstring& source, const std::wstring& target = {});

std::vector<PendingRebootOperation> pendingRebootOperations();

// For tests: what a restart does with the list, in order, then empties it. A deletion removes a file, a
// link (as itself) or an empty folder; a path with a link in any of its parent folders is skipped, so a
// restart never acts through a link. Returns the number of operations carried out.
size_t replayPendingRebootOperations();

} // namespace Platform

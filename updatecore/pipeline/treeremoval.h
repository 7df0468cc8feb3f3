#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

namespace UpdateCore {

// The first entry of a tree that stayed, and the Windows error number of why.
struct TreeRemovalFailure {
    QString entry;
    uint32_t code = 0;
};

// Removes a tree without ever entering or deleting through a link (a link goes as itself); goes
// on after a failure and clears read-only files first, like QDir::removeRecursively. Larger trees
// are removed on several threads, all ended before it returns. stop, when set, is asked before
// each entry (one call at a time, from any of those threads) and ends the removal early (false).
// True when nothing is left; otherwise failure, when given, names the first entry that stayed (left
// empty when only a stop ended the removal).
// lastEntry, when given, names an entry of the tree's own folder (its exact bytes) that is removed only
// once everything else has gone, so a removal that a stop or a held entry ends still leaves it.
bool removeTreeNoFollow(const QString& path, const std::function<bool()>& stop = {},
    TreeRemovalFailure* failure = nullptr, const std::string& lastEntry = {});

} // namespace UpdateCore

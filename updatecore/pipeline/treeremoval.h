#pragma once

#include <QString>

#include <functional>

namespace UpdateCore {

// Removes a tree without ever entering or deleting through a link (a link goes as itself); goes
// on after a failure and clears read-only files first, like QDir::removeRecursively. Larger trees
// are removed on several threads, all ended before it returns. stop, when set, is asked before
// each entry (one call at a time, from any of those threads) and ends the removal early (false).
// True when nothing is left.
bool removeTreeNoFollow(const QString& path, const std::function<bool()>& stop = {});

} // namespace UpdateCore

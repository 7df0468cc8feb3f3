#pragma once

#include <string>
#include <vector>

namespace Uninstaller {

// The folders that are never deleted whole nor accepted as an installation root (exact matches; folders below
// them stay allowed): the system's, the machine's shared ones, the user's profile and its known folders, and
// the platform's own state. One list serves the root validation and the cleanup-folder check.
std::vector<std::wstring> RefusedFolders();

// A volume root, or one of RefusedFolders().
bool IsRefusedFolder(const std::wstring& folder);

} // namespace Uninstaller

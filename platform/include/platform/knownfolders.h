#pragma once

#include <string>
#include <vector>

namespace Platform {

enum class KnownFolder {
    ProgramData,
    ProgramFiles,
    CommonFiles,
    Windows,
    System,
    Users,
    UserProfile,
    LocalAppData,
    RoamingAppData,
    Temp,
    StartMenuPrograms, // the current user's
    CommonStartMenuPrograms, // all users'
    Desktop,
    CommonDesktop,
};

// The host mapping of a Windows known folder ("/" separators, no trailing separator). Folders
// that Windows exposes through the environment are read from it once initializeProcess() has
// filled it in; the others derive from the same mapping.
std::wstring knownFolder(KnownFolder folder);

// The mapping alone, ignoring the environment (what initializeProcess() fills in from).
std::wstring defaultKnownFolder(KnownFolder folder);

// Folders of the host that an installation must never take as its root (as Windows' own folders):
// the host's top-level system folders and the platform's state folders. Only the folders
// themselves: what lies below them is not listed.
std::vector<std::wstring> protectedHostFolders();

} // namespace Platform

#pragma once

#include <string>

namespace Platform {

// First call of every program: fills in the Windows environment that Windows always provides
// (ProgramData, ProgramFiles, CommonProgramFiles, LOCALAPPDATA, APPDATA, TEMP, SystemRoot,
// USERPROFILE) from the host mapping when missing, and reads the platform's own variables.
// Calling it again re-reads them (the test sandbox does so after changing the environment).
void initializeProcess();

// ZENTROVA_PLATFORM_ROOT as read by initializeProcess(); empty when unset (Linux defaults).
std::wstring stateRoot();

// Where machine-wide stand-in state lives (registry HKLM, services, mutexes, faults, ...).
std::wstring machineStateDirectory();

// Where the current user's stand-in state lives (registry HKCU, ...).
std::wstring userStateDirectory();

// Whether the state root, when one is set, is an existing folder. A root that does not exist is
// never made into a fresh machine by a program: a mistyped one would otherwise give a machine
// without the installation, on which an uninstall or an update acts blind. False with one
// sentence naming the root and what to do.
bool stateRootExists(std::wstring* problem);

// Whether this process can keep its state: the state root, when one is set, is an existing
// folder, and the user's state folder exists or can be made and this process can write it. The
// machine state is not asked for: an ordinary user only reads it. False with one sentence naming
// the folder.
bool stateIsUsable(std::wstring* problem);

// Windows session of the current process (ZENTROVA_PLATFORM_SESSION; none means session 0).
unsigned currentSessionId();

// The user this process runs as (its effective uid; on Windows the token's user).
unsigned currentUserId();

// Stands in for SetDefaultDllDirectories/SetDllDirectoryW: nothing to restrict on Linux.
void restrictDllSearchPath();

// Creates a folder and all missing parents with mode 0755 whatever the umask; true when it exists.
bool makeDirectories(const std::wstring& path);

} // namespace Platform

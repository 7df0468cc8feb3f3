#pragma once

#include "pathprimitives.h"

#include <platform/registry.h>
#include <platform/services.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Uninstaller {

// The clock and sleep of the service waits; empty members mean the real ones.
using ServiceWaitHooks = Platform::Services::WaitHooks;

// Stops and deletes the machine-wide update service when it is this installation's (its registered program
// equals expectedExecutable; an empty expectation skips that check). True when the service no longer exists,
// including when it never did; otherwise *error says why.
bool StopAndDeleteService(
    const std::wstring& expectedExecutable, std::wstring* error, const ServiceWaitHooks& hooks = {});
// The same with several executables that each count as this installation's (the default updater home's and
// a recorded home's proven copy); an empty list skips the check.
bool StopAndDeleteService(
    const std::vector<std::wstring>& acceptedExecutables, std::wstring* error, const ServiceWaitHooks& hooks = {});

// Ends every process whose image is the executable itself (the same file by device and inode, never a name
// that merely reads alike; no request to close first), then pauses 300 ms so that what they held is released.
// A link at the path ends nothing. An empty sleep hook means the real sleep.
void TerminateProcessesAtPath(
    const std::wstring& executable, const std::function<void(uint32_t milliseconds)>& sleep = {});
// The same for the file of that identity, wherever its path now leads.
void TerminateProcessesOfFile(
    const FileIdentity& executable, const std::function<void(uint32_t milliseconds)>& sleep = {});

// How long to sleep between status queries while a service stops.
uint32_t ServiceStopPollIntervalMs(uint32_t waitHint);

// The normalized program path of a service's registered command line, or empty.
std::wstring QueryServiceBinaryPathFromHandle(const Platform::Services::ServiceHandle* service);

// The normalized path of the program a command line starts, or empty; arguments are never examined.
std::wstring ExtractExecutablePathFromCommandLine(const std::wstring& commandLine);

// Deletes the Run value only when its command starts the given executable (the same file): 0 when
// it is gone or was not ours, else the Windows error that kept it.
uint32_t RemoveRunValueIfCommandTargets(
    Platform::RegistryHive hive, const wchar_t* valueName, const std::wstring& executable);

// Deletes a whole key when its recorded path value names the root: 0 when it is gone or names
// another root, else the Windows error that kept it.
uint32_t RemoveRegistryTreeIfPathMatches(
    Platform::RegistryHive hive, const wchar_t* subKey, const wchar_t* valueName, const std::wstring& root);

} // namespace Uninstaller

/*
 * Removes what could keep an installation running or start it again: the update service, running
 * processes, a Run value and a recorded registry key. Ownership is decided by comparing files,
 * through IsSameFile or a file identity, rather than by name. The service is handled in a fixed
 * order: open, compare its program, stop, delete, then probe until it is gone. Service removal
 * reports a bool with a text, the registry functions return an error code, and ending processes
 * reports nothing.
 */
#include "serviceremoval.h"

#include "pathprimitives.h"
#include "uninstalllog.h"

#include <platform/errors.h>
#include <platform/processes.h>
#include <product/productnames.h>

#include <chrono>
#include <thread>

namespace Uninstaller {
namespace {

namespace Services = Platform::Services;

// Applies to each wait separately: a removal can spend about 30 seconds on the stop and as long
// again on confirming the delete.
constexpr uint64_t kServiceTimeoutMs = 30000;
constexpr uint32_t kConfirmPollMs = 250;

// Keeps only a reference to the caller's hooks, so an instance must not outlive them.
struct Waits {
    const ServiceWaitHooks& hooks;

    uint64_t now() const
    {
        if (hooks.tickCount)
            return hooks.tickCount();
        // The steady clock never goes back, so a change of the system time can't stretch or cut a
        // deadline; only differences between readings have a meaning.
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    void sleep(uint32_t milliseconds) const
    {
        if (hooks.sleep)
            hooks.sleep(milliseconds);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

// Always returns false, so a caller can set the text and leave in one statement; with a null error
// the text is dropped.
bool failWith(std::wstring* error, const std::wstring& text)
{
    if (error)
        *error = text;
    return false;
}

bool failWithCode(std::wstring* error, const wchar_t* prefix, uint32_t code)
{
    return failWith(error, prefix + DescribeWin32Error(code));
}

} // namespace

// Takes a tenth of the service's own hint and holds it between 250 and 2000: a hint of 1000 gives
// 100 and so 250, 10000 gives 1000, and 60000 gives 6000 and so 2000. A hint of zero still yields
// a real sleep.
uint32_t ServiceStopPollIntervalMs(uint32_t waitHint)
{
    const uint32_t tenth = waitHint / 10;
    return tenth < 250 ? 250 : tenth > 2000 ? 2000 : tenth;
}

std::wstring ExtractExecutablePathFromCommandLine(const std::wstring& commandLine)
{
    if (commandLine.empty())
        return {};
    std::wstring program;
    // A quoted program may hold spaces and ends at the second quote: "C:\A B\x.exe" /s gives C:\A
    // B\x.exe. Without a closing quote the text is cut at the first space, so C:\A\x.exe /s gives
    // C:\A\x.exe.
    const size_t closing = commandLine[0] == L'"' ? commandLine.find(L'"', 1) : std::wstring::npos;
    if (closing != std::wstring::npos) {
        program = commandLine.substr(1, closing - 1);
    } else {
        const size_t blank = commandLine.find(L' ');
        program = blank == std::wstring::npos ? commandLine : commandLine.substr(0, blank);
    }
    return NormalizePath(program);
}

std::wstring QueryServiceBinaryPathFromHandle(const Services::ServiceHandle* service)
{
    // A bad handle, a failed query and a blank command line all give the same empty result, which
    // the ownership check in StopAndDeleteService answers with a refusal.
    if (!service || !service->isValid())
        return {};
    Services::ServiceConfig config;
    if (Services::queryServiceConfig(*service, &config) != 0 || config.commandLine.empty())
        return {};
    return ExtractExecutablePathFromCommandLine(config.commandLine);
}

bool StopAndDeleteService(const std::wstring& expectedExecutable, std::wstring* error, const ServiceWaitHooks& hooks)
{
    // An empty string must become an empty list, not a list with one blank entry: the first skips
    // the ownership check, the second would match nothing and refuse the removal.
    return StopAndDeleteService(
        expectedExecutable.empty() ? std::vector<std::wstring>() : std::vector<std::wstring> { expectedExecutable },
        error, hooks);
}

bool StopAndDeleteService(
    const std::vector<std::wstring>& acceptedExecutables, std::wstring* error, const ServiceWaitHooks& hooks)
{
    if (error)
        error->clear();
    const Waits waits { hooks };

    if (const uint32_t code = Services::openServiceManager(); code != 0)
        return failWithCode(error, L"Windows could not connect to the Service Control Manager: ", code);

    Services::ServiceHandle service;
    if (const uint32_t code = Services::openService(Product::kServiceName, &service); code != 0) {
        if (code == Platform::Error::ServiceDoesNotExist)
            return true;
        return failWithCode(error, L"Windows could not open the Zentrova update service for removal: ", code);
    }

    if (!acceptedExecutables.empty()) {
        const std::wstring registered = QueryServiceBinaryPathFromHandle(&service);
        bool ours = false;
        // Blank entries are passed over, so a list of nothing but blanks ends in the refusal below
        // instead of lifting the check.
        for (const std::wstring& accepted : acceptedExecutables)
            ours = ours || (!accepted.empty() && IsSameFile(registered, accepted));
        if (registered.empty() || !ours)
            return failWith(error, L"The registered Zentrova update service does not point to this installation.");
    }

    Services::ServiceStatus status;
    if (const uint32_t code = Services::queryServiceStatus(service, &status); code != 0)
        return failWithCode(error, L"Windows could not query the Zentrova update service before removal: ", code);

    if (status.currentState != Services::State::Stopped) {
        // A service that is already stopping gets no second request, only the wait.
        if (status.currentState != Services::State::StopPending) {
            const uint32_t code = Services::controlService(service, Services::Control::Stop);
            // The service can end by itself between the query and the request; that error is
            // accepted, and the loop below confirms the state.
            if (code != 0 && code != Platform::Error::ServiceNotActive)
                return failWithCode(error, L"Windows could not stop the Zentrova update service: ", code);
        }
        const uint64_t deadline = waits.now() + kServiceTimeoutMs;
        for (;;) {
            if (const uint32_t code = Services::queryServiceStatus(service, &status); code != 0)
                return failWithCode(error, L"Windows could not query the Zentrova update service status: ", code);
            if (status.currentState == Services::State::Stopped)
                break;
            // Tested only after a fresh query, so a service that stops during the last sleep still
            // counts as stopped.
            if (waits.now() > deadline)
                return failWith(
                    error, L"The Zentrova update service did not stop before the uninstall safety timeout expired.");
            waits.sleep(ServiceStopPollIntervalMs(status.waitHint));
        }
    }

    const uint32_t deleted = Services::deleteService(service);
    // Windows drops a deleted service only once the last open handle to it is closed, so keeping
    // this one would hold the registration in place while the loop below probes for it.
    service = {};
    // An earlier delete request that is still pending serves the same end, so it goes on to the
    // confirmation.
    if (deleted != 0 && deleted != Platform::Error::ServiceMarkedForDelete)
        return failWithCode(error, L"Windows could not delete the Zentrova update service registration: ", deleted);

    const uint64_t deadline = waits.now() + kServiceTimeoutMs;
    for (;;) {
        Services::ServiceHandle probe;
        const uint32_t code = Services::openService(Product::kServiceName, &probe);
        if (code == Platform::Error::ServiceDoesNotExist || code == Platform::Error::ServiceMarkedForDelete)
            return true;
        if (code != 0)
            return failWithCode(error, L"Windows could not confirm removal of the Zentrova update service: ", code);
        if (waits.now() > deadline)
            return failWith(error, L"The Zentrova update service is still registered after delete was requested.");
        waits.sleep(kConfirmPollMs);
    }
}

void TerminateProcessesAtPath(const std::wstring& executable, const std::function<void(uint32_t)>& sleep)
{
    const std::wstring target = NormalizePath(executable);
    if (target.empty())
        return;
    FileIdentity identity;
    if (!GetFileIdentity(target, &identity) || !identity.isRegularFile)
        identity = FileIdentity {}; // a link or folder is no program: nothing runs from it
    // Also reached with a blank identity, so the closing pause still takes place; only an empty
    // path returns without it.
    TerminateProcessesOfFile(identity, sleep);
}

void TerminateProcessesOfFile(const FileIdentity& executable, const std::function<void(uint32_t)>& sleep)
{
    std::vector<Platform::ProcessEntry> processes;
    // An inode of zero stands for no file and must match no process, so the process list isn't
    // even read then.
    if (executable.inode != 0 && Platform::snapshotProcesses(&processes) == 0) {
        for (Platform::ProcessEntry& process : processes) {
            FileIdentity image;
            // A process whose image can't be identified is left running, since no match is proven.
            if (!process.handle.isValid() || process.handle.imageIdentity(&image.device, &image.inode) != 0
                || !(image == executable))
                continue;
            // The wait is bounded per process, so several slow ones add up. A refused termination
            // or an expired wait doesn't stop the loop.
            if (process.handle.terminate() == 0)
                process.handle.wait(5000);
        }
        // The snapshot's process handles go before the pause, so this program doesn't hold on to
        // the ended processes during it.
        processes.clear();
    }
    if (sleep)
        sleep(300);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

uint32_t RemoveRunValueIfCommandTargets(
    Platform::RegistryHive hive, const wchar_t* valueName, const std::wstring& executable)
{
    if (executable.empty())
        return 0;
    const std::wstring command = ReadRegistryString(hive, Product::kRunKey, valueName);
    if (command.empty())
        return 0;
    const std::wstring program = ExtractExecutablePathFromCommandLine(command);
    // The value's name alone proves nothing: a command that starts another copy's program stays.
    if (program.empty() || !IsSameFile(program, executable))
        return 0;
    Platform::RegistryKey key;
    uint32_t code = Platform::RegistryKey::open(hive, Product::kRunKey, &key);
    if (code == 0)
        code = key.deleteValue(valueName);
    // A key or value that vanished since it was read counts as removed.
    return code == Platform::Error::FileNotFound ? 0 : code;
}

uint32_t RemoveRegistryTreeIfPathMatches(
    Platform::RegistryHive hive, const wchar_t* subKey, const wchar_t* valueName, const std::wstring& root)
{
    const std::wstring recorded = NormalizePath(ReadRegistryString(hive, subKey, valueName));
    // The same folder, never one whose name differs only in case: that is another installation here.
    if (recorded.empty() || !IsSameFile(recorded, root))
        return 0;
    // Subkeys go too, so the path comparison above is the one guard for everything beneath this
    // key.
    const uint32_t code = Platform::registryDeleteTree(hive, subKey);
    return code == Platform::Error::FileNotFound ? 0 : code;
}

} // namespace Uninstaller

#include "removalsequence.h"

#include "pathprimitives.h"
#include "safedeletion.h"
#include "uninstalllog.h"

#include <platform/fileops.h>
#include <platform/knownfolders.h>
#include <platform/processes.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/volumes.h>

#include <chrono>
#include <cstdlib>

namespace Uninstaller {
namespace {

using Platform::RegistryHive;

const wchar_t* const kRecordKey = L"SOFTWARE\\Zentrova\\Zentrova";
const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova";

std::wstring environmentFolder(const char* name)
{
    const char* value = std::getenv(name);
    const std::wstring text = value ? Platform::fromUtf8(value) : std::wstring();
    return text.empty() || text.size() > kMaxPathUnits ? std::wstring() : text;
}

std::wstring join(std::wstring base, std::initializer_list<const wchar_t*> names)
{
    if (base.empty())
        return {};
    for (const wchar_t* name : names)
        base = JoinPath(base, name);
    return NormalizePath(base);
}

std::wstring lastComponent(const std::wstring& path)
{
    std::wstring text = path;
    while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\'))
        text.pop_back();
    const size_t slash = text.find_last_of(L"/\\");
    return slash == std::wstring::npos ? text : text.substr(slash + 1);
}

// The updater home of the library's runtime-path rules for a scope, without environment overrides.
std::wstring defaultUpdaterHome(int32_t scope)
{
    if (scope == 2) {
        std::wstring base = environmentFolder("CommonProgramFiles");
        if (base.empty())
            base = environmentFolder("ProgramFiles");
        if (base.empty())
            base = L"C:/Program Files";
        return join(base, { L"Zentrova", L"Zentrova", L"UpdaterBroker" });
    }
    return join(GetLocalAppDataRoot(), { L"Zentrova", L"Zentrova", L"UpdaterBroker" });
}

uint64_t tickCount64()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool isExistingFolder(const std::wstring& path)
{
    return !path.empty() && Platform::entryKind(path) == Platform::EntryKind::Directory;
}

} // namespace

RemovalOutcome RunRemovalSequence(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, const RemovalSequenceHooks& hooks)
{
    RemovalOutcome outcome;
    const RegistryHive ownHive = scope == 2 ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
    const RegistryHive otherHive = scope == 2 ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;

    // 1. Paths.
    const std::wstring self = hooks.selfPath ? NormalizePath(hooks.selfPath()) : GetSelfPath();
    const std::wstring recordedHome = NormalizePath(info.updaterHome);
    const std::wstring localAppData = GetLocalAppDataRoot();
    const std::wstring brokerFolder = !recordedHome.empty() ? recordedHome
        : scope == 2                                        ? defaultUpdaterHome(2)
                                                            : std::wstring();
    const bool namedBroker = ToLower(lastComponent(recordedHome)) == L"updaterbroker";
    // A recorded home is deleted whole only when it is plainly the updater's own folder: any other folder
    // (a profile, a drive, a folder holding the installation) would go with it.
    const bool homeTrusted = !recordedHome.empty()
        && (EqualsPath(recordedHome, defaultUpdaterHome(scope)) || namedBroker) && IsSafeCleanupDirectory(recordedHome)
        && !Platform::isVolumeRoot(recordedHome) && !StartsWithPath(root, recordedHome);
    std::wstring runtimeRoot;
    if (homeTrusted)
        runtimeRoot = !namedBroker ? recordedHome : scope == 2 ? GetProgramDataRoot() : ParentPath(recordedHome);
    else
        runtimeRoot = scope == 2 ? GetProgramDataRoot() : join(localAppData, { L"Zentrova", L"Zentrova" });
    runtimeRoot = NormalizePath(runtimeRoot);
    // A per-user installation of the account that runs a machine-wide uninstall keeps its own folder.
    const bool perUserInstallationPresent
        = scope == 2 && !ReadRegistryString(RegistryHive::CurrentUser, kRecordKey, L"InstallPath").empty();
    const std::wstring localData = perUserInstallationPresent ? std::wstring() : join(localAppData, { L"Zentrova" });
    const std::wstring serviceExe = brokerFolder.empty() ? std::wstring() : join(brokerFolder, { L"Kestrad.exe" });
    const std::wstring notifierExe = brokerFolder.empty() ? std::wstring() : join(brokerFolder, { L"Vellion.exe" });
    const std::wstring mainExe = join(root, { L"Zentrova.exe" });

    // 2, 3. Whatever runs from the installation.
    if (scope == 2) {
        std::wstring error;
        if (!StopAndDeleteService(serviceExe, &error, hooks.serviceWaits)) {
            outcome.failure = error;
            return outcome;
        }
        LogUninstallEvent(L"machine-wide update service removed before filesystem cleanup");
    } else if (!brokerFolder.empty()) {
        TerminateProcessesAtPath(serviceExe, hooks.sleep);
    }
    TerminateProcessesAtPath(mainExe, hooks.sleep);
    if (!brokerFolder.empty())
        TerminateProcessesAtPath(notifierExe, hooks.sleep);

    // 4. Folders derived before the root moves, so the moved root is never a sibling.
    std::wstring workingRoot = NormalizePath(root);
    std::wstring workingSelf = self;
    const std::wstring tempRoot = GetTempRoot();
    const std::wstring installerTemp = join(tempRoot, { L"Zentrova", L"ZentrovaInstaller" });
    const std::wstring roamingRoot = GetRoamingAppDataRoot();
    const std::wstring roamingData = join(roamingRoot, { L"Zentrova" });
    const std::wstring nestedRoaming = join(roamingRoot, { L"Zentrova", L"Zentrova" });
    const std::vector<std::wstring> siblings = CollectSiblingArtifactDirectories(root);

    // 5. Move the root aside.
    const uint64_t ticks = hooks.tickCount ? hooks.tickCount() : tickCount64();
    const std::wstring moved = NormalizePath(JoinPath(ParentPath(root),
        L".zv-delete-" + std::to_wstring(Platform::currentProcessId()) + L"-" + std::to_wstring(ticks)));
    if (Platform::moveFile(workingRoot, moved, Platform::MoveFlag::WriteThrough) == 0) {
        workingRoot = moved;
        workingSelf = NormalizePath(JoinPath(moved, lastComponent(self)));
    }

    // 6. Shortcuts.
    const bool machine = scope == 2;
    const std::wstring desktop
        = Platform::knownFolder(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop);
    if (!desktop.empty())
        DeleteFileForce(JoinPath(desktop, L"Zentrova.lnk"));
    const std::wstring programs = Platform::knownFolder(
        machine ? Platform::KnownFolder::CommonStartMenuPrograms : Platform::KnownFolder::StartMenuPrograms);
    if (!programs.empty()) {
        DeleteFileForce(JoinPath(programs, L"Zentrova.lnk"));
        const std::wstring folder = JoinPath(programs, L"Zentrova");
        DeleteFileForce(JoinPath(folder, L"Zentrova.lnk"));
        DeleteFileForce(JoinPath(folder, L"Zentrova Update Notifier.lnk"));
        Platform::removeDirectory(folder);
    }

    // 7. Autostart values that start this installation's programs.
    for (const RegistryHive hive : { RegistryHive::CurrentUser, RegistryHive::LocalMachine }) {
        RemoveRunValueIfCommandTargets(hive, L"Zentrova", mainExe);
        if (!brokerFolder.empty()) {
            RemoveRunValueIfCommandTargets(hive, L"ZentrovaVellion", notifierExe);
            RemoveRunValueIfCommandTargets(hive, L"ZentrovaUpdateBackground", serviceExe);
        }
    }

    // 8. The installation tree, all but the running uninstaller.
    if (!DeleteTreeNoReparse(workingRoot, workingSelf, workingRoot, false))
        ScheduleDeleteTreeNoReparse(workingRoot, workingSelf, workingRoot, false);

    // 9. The updater's and the user's folders. A folder that holds the installation is never deleted whole.
    const auto holdsInstallation = [&](const std::wstring& folder) {
        return StartsWithPath(workingRoot, folder) || StartsWithPath(root, folder);
    };
    const bool brokerDeletable
        = !brokerFolder.empty() && (recordedHome.empty() || homeTrusted) && !holdsInstallation(brokerFolder);
    const bool runtimeDeletable
        = isExistingFolder(runtimeRoot) && !EqualsPath(runtimeRoot, brokerFolder) && !holdsInstallation(runtimeRoot);
    if (brokerDeletable) {
        DeleteDirectoryBestEffort(brokerFolder);
    } else if (!brokerFolder.empty()) {
        DeleteFileForce(JoinPath(brokerFolder, L"Kestrad.exe"));
        DeleteFileForce(JoinPath(brokerFolder, L"Vellion.exe"));
        Platform::removeDirectory(brokerFolder);
    }
    if (runtimeDeletable)
        DeleteDirectoryBestEffort(runtimeRoot);
    for (const std::wstring& folder : { localData, roamingData, nestedRoaming, installerTemp })
        if (!folder.empty() && !holdsInstallation(folder))
            DeleteDirectoryBestEffort(folder);
    for (const std::wstring& sibling : siblings)
        DeleteDirectoryBestEffort(sibling);

    // 10. Empty parents.
    const std::wstring runtimeBase = machine ? GetProgramDataBase() : localAppData;
    const std::wstring brokerBase = machine ? GetCommonProgramFilesRoot() : localAppData;
    const std::pair<std::wstring, std::wstring> prunePairs[] = {
        { runtimeRoot, runtimeBase },
        { brokerFolder, brokerBase },
        { roamingData, roamingRoot },
        { nestedRoaming, roamingRoot },
        { installerTemp, tempRoot },
    };
    for (const auto& [path, base] : prunePairs)
        if (!path.empty())
            PruneEmptyParentDirectories(path, base);

    // 11, 12. What remains goes at the next restart and to the cleanup batch.
    Platform::moveFileAtReboot(workingSelf);
    AddOwnedCleanupDirectory(&outcome.ownedFolders, workingRoot);
    if (brokerDeletable)
        AddOwnedCleanupDirectory(&outcome.ownedFolders, brokerFolder);
    if (runtimeDeletable)
        AddOwnedCleanupDirectory(&outcome.ownedFolders, runtimeRoot);
    for (const std::wstring& folder : { localData, roamingData, nestedRoaming, installerTemp })
        if (!folder.empty() && !holdsInstallation(folder))
            AddOwnedCleanupDirectory(&outcome.ownedFolders, folder);
    for (const std::wstring& sibling : siblings)
        AddOwnedCleanupDirectory(&outcome.ownedFolders, sibling);
    for (const std::wstring& folder : outcome.ownedFolders)
        Platform::moveFileAtReboot(folder);

    // 13.
    for (const auto& [path, base] : prunePairs)
        if (!path.empty())
            AddParentDirectoriesForPruning(&outcome.pruneFolders, path, base);

    // 14. Registry state: the own hive's trees, the other hive's only when they describe this root.
    Platform::registryDeleteTree(ownHive, kUninstallKey);
    Platform::registryDeleteTree(ownHive, kRecordKey);
    RemoveRegistryTreeIfPathMatches(otherHive, kUninstallKey, L"InstallLocation", root);
    RemoveRegistryTreeIfPathMatches(otherHive, kRecordKey, L"InstallPath", root);

    outcome.completed = true;
    outcome.workingSelfPath = workingSelf;
    return outcome;
}

} // namespace Uninstaller

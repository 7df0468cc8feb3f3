#include "removalsequence.h"

#include "ownedexecutable.h"
#include "pathprimitives.h"
#include "refusedfolders.h"
#include "safedeletion.h"
#include "uninstalllog.h"

#include <platform/fileops.h>
#include <platform/knownfolders.h>
#include <platform/processes.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/volumes.h>
#include <product/productnames.h>

namespace Uninstaller {
namespace {

using Platform::RegistryHive;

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
        std::wstring base = EnvironmentFolder("CommonProgramFiles");
        if (base.empty())
            base = EnvironmentFolder("ProgramFiles");
        if (base.empty())
            base = L"C:/Program Files";
        return join(base, { Product::kCompanyFolder, Product::kProductFolder, Product::kUpdaterHomeFolder });
    }
    return join(
        GetLocalAppDataRoot(), { Product::kCompanyFolder, Product::kProductFolder, Product::kUpdaterHomeFolder });
}

// The runtime root of the library's runtime-path rules for a scope: it does not follow the updater home.
std::wstring defaultRuntimeRoot(int32_t scope)
{
    return scope == 2 ? NormalizePath(GetProgramDataRoot())
                      : join(GetLocalAppDataRoot(), { Product::kCompanyFolder, Product::kProductFolder });
}

std::wstring withoutTrailingSeparator(std::wstring text)
{
    while (text.size() > 1 && (text.back() == L'/' || text.back() == L'\\'))
        text.pop_back();
    return text;
}

const wchar_t* hiveName(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? L"HKLM" : L"HKCU";
}

// An updater executable in a recorded home that is not the default one: found when it is provably ours.
struct ForeignExecutable {
    std::wstring path;
    FileIdentity identity;
    bool proven = false;
};

ForeignExecutable foreignExecutable(const std::wstring& home, const wchar_t* name)
{
    ForeignExecutable executable;
    if (home.empty())
        return executable;
    executable.path = join(home, { name });
    executable.proven = IsProvenOurExecutable(executable.path, name, &executable.identity);
    return executable;
}

// Deletes a proven executable through its verified folder, only while it is still the file that was proven.
void deleteProvenExecutable(const ForeignExecutable& executable)
{
    if (executable.proven)
        DeleteFileIfSame(executable.path, executable.identity);
}

// What a recorded home that is not the default one gets: only provably own executables go, the folder only
// when that leaves it empty, and one line says what was left.
void cleanForeignHome(const std::wstring& home, const ForeignExecutable& service, const ForeignExecutable& notifier)
{
    deleteProvenExecutable(service);
    deleteProvenExecutable(notifier);
    const Platform::EntryKind kind = Platform::entryKind(home);
    if (kind == Platform::EntryKind::Missing)
        return;
    // A link is never removed in place of a folder; a folder only when it is empty.
    if (kind != Platform::EntryKind::Directory || IsRefusedFolder(home) || Platform::removeDirectory(home) != 0)
        LogUninstallEvent(L"recorded updater home left in place: " + home
            + L" (not the default updater home; only files proven to be the updater's own were removed)");
}

// One line for each updater Run value that still starts something after the removal: it was not ours.
void logRunValuesLeft()
{
    for (const RegistryHive hive : { RegistryHive::CurrentUser, RegistryHive::LocalMachine })
        for (const wchar_t* name : { Product::kNotifierRunValue, Product::kBackgroundRunValue }) {
            const std::wstring command = ReadRegistryString(hive, Product::kRunKey, name);
            if (!command.empty())
                LogUninstallEvent(std::wstring(L"autostart value left in place: ") + hiveName(hive) + L" " + name
                    + L" starts " + ExtractExecutablePathFromCommandLine(command)
                    + L", which is not this installation's updater");
        }
}

// The own hive's key goes only when it describes this root or names none: never another installation's.
void deleteOwnTreeUnlessOther(RegistryHive hive, const wchar_t* key, const wchar_t* value, const std::wstring& root)
{
    const std::wstring recorded = ReadRegistryString(hive, key, value);
    if (recorded.empty() || EqualsPath(recorded, root))
        Platform::registryDeleteTree(hive, key);
}

} // namespace

RemovalOutcome RunRemovalSequence(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, const RemovalSequenceHooks& hooks)
{
    RemovalOutcome outcome;
    const RegistryHive ownHive = scope == 2 ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
    const RegistryHive otherHive = scope == 2 ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;

    // Paths. The updater's folders are the scope's defaults of the library's rules; a recorded home elsewhere
    // is somebody's folder that at most holds provably own executables.
    const std::wstring self = hooks.selfPath ? NormalizePath(hooks.selfPath()) : GetSelfPath();
    const std::wstring recordedHome = withoutTrailingSeparator(NormalizePath(info.updaterHome));
    const std::wstring localAppData = GetLocalAppDataRoot();
    const std::wstring defaultHome = defaultUpdaterHome(scope);
    const bool brokerKnown = !recordedHome.empty() || scope == 2;
    const std::wstring brokerFolder = brokerKnown ? defaultHome : std::wstring();
    const std::wstring foreignHome = !recordedHome.empty() && recordedHome != defaultHome ? recordedHome : std::wstring();
    const std::wstring runtimeRoot = defaultRuntimeRoot(scope);
    // A per-user installation of the account that runs a machine-wide uninstall keeps its own folder.
    const bool perUserInstallationPresent = scope == 2
        && !ReadRegistryString(RegistryHive::CurrentUser, Product::kInstallRecordKey, Product::kInstallPathValue)
                .empty();
    const std::wstring localData
        = perUserInstallationPresent ? std::wstring() : join(localAppData, { Product::kCompanyFolder });
    const std::wstring serviceExe
        = brokerFolder.empty() ? std::wstring() : join(brokerFolder, { Product::kServiceExecutableName });
    const std::wstring notifierExe
        = brokerFolder.empty() ? std::wstring() : join(brokerFolder, { Product::kNotifierExecutableName });
    const ForeignExecutable foreignService = foreignExecutable(foreignHome, Product::kServiceExecutableName);
    const ForeignExecutable foreignNotifier = foreignExecutable(foreignHome, Product::kNotifierExecutableName);
    const std::wstring mainExe = join(root, { Product::kMainExecutableName });

    // Whatever runs from the installation.
    if (scope == 2) {
        std::vector<std::wstring> accepted { serviceExe };
        if (foreignService.proven)
            accepted.push_back(foreignService.path);
        std::wstring error;
        if (!StopAndDeleteService(accepted, &error, hooks.serviceWaits)) {
            outcome.failure = error;
            return outcome;
        }
        LogUninstallEvent(L"machine-wide update service removed before filesystem cleanup");
    } else if (!brokerFolder.empty()) {
        TerminateProcessesAtPath(serviceExe, hooks.sleep);
        if (foreignService.proven)
            TerminateProcessesOfFile(foreignService.identity, hooks.sleep);
    }
    TerminateProcessesAtPath(mainExe, hooks.sleep);
    if (!brokerFolder.empty())
        TerminateProcessesAtPath(notifierExe, hooks.sleep);
    if (foreignNotifier.proven)
        TerminateProcessesOfFile(foreignNotifier.identity, hooks.sleep);

    // Folders derived before the root moves, so the moved root is never a sibling.
    std::wstring workingRoot = NormalizePath(root);
    std::wstring workingSelf = self;
    const std::wstring tempRoot = GetTempRoot();
    const std::wstring installerTemp = join(tempRoot, { L"Zentrova", L"ZentrovaInstaller" });
    const std::wstring roamingRoot = GetRoamingAppDataRoot();
    const std::wstring roamingData = join(roamingRoot, { Product::kCompanyFolder });
    const std::wstring nestedRoaming = join(roamingRoot, { Product::kCompanyFolder, Product::kProductFolder });
    const std::vector<std::wstring> siblings = CollectSiblingArtifactDirectories(root);

    // Move the root aside.
    const uint64_t ticks = hooks.tickCount ? hooks.tickCount() : TickCount64();
    const std::wstring moved = NormalizePath(JoinPath(ParentPath(root),
        L".zv-delete-" + std::to_wstring(Platform::currentProcessId()) + L"-" + std::to_wstring(ticks)));
    if (Platform::moveFile(workingRoot, moved, Platform::MoveFlag::WriteThrough) == 0) {
        workingRoot = moved;
        workingSelf = NormalizePath(JoinPath(moved, lastComponent(self)));
    }

    // Shortcuts.
    const bool machine = scope == 2;
    const std::wstring desktop
        = Platform::knownFolder(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop);
    if (!desktop.empty())
        DeleteFileForce(JoinPath(desktop, Product::kShortcutFileName));
    const std::wstring programs = Platform::knownFolder(
        machine ? Platform::KnownFolder::CommonStartMenuPrograms : Platform::KnownFolder::StartMenuPrograms);
    if (!programs.empty()) {
        DeleteFileForce(JoinPath(programs, Product::kShortcutFileName));
        const std::wstring folder = JoinPath(programs, Product::kLegacyShortcutFolder);
        DeleteFileForce(JoinPath(folder, Product::kShortcutFileName));
        DeleteFileForce(JoinPath(folder, Product::kLegacyShortcutFileName));
        Platform::removeDirectory(folder);
    }

    // Autostart values that start this installation's programs.
    for (const RegistryHive hive : { RegistryHive::CurrentUser, RegistryHive::LocalMachine }) {
        RemoveRunValueIfCommandTargets(hive, L"Zentrova", mainExe);
        if (!brokerFolder.empty()) {
            RemoveRunValueIfCommandTargets(hive, Product::kNotifierRunValue, notifierExe);
            RemoveRunValueIfCommandTargets(hive, Product::kBackgroundRunValue, serviceExe);
        }
        // A recorded home elsewhere: only values that start its provably own executables.
        if (foreignNotifier.proven)
            RemoveRunValueIfCommandTargets(hive, Product::kNotifierRunValue, foreignNotifier.path);
        if (foreignService.proven)
            RemoveRunValueIfCommandTargets(hive, Product::kBackgroundRunValue, foreignService.path);
    }
    if (brokerKnown)
        logRunValuesLeft();

    // The installation tree, all but the running uninstaller.
    if (!DeleteTreeNoReparse(workingRoot, workingSelf, workingRoot, false))
        ScheduleDeleteTreeNoReparse(workingRoot, workingSelf, workingRoot, false);

    // The updater's and the user's folders. A folder that holds the installation is never deleted whole.
    const auto holdsInstallation = [&](const std::wstring& folder) {
        return StartsWithPath(workingRoot, folder) || StartsWithPath(root, folder);
    };
    const bool brokerDeletable = !brokerFolder.empty() && !holdsInstallation(brokerFolder);
    const bool runtimeDeletable
        = IsExistingFolder(runtimeRoot) && !EqualsPath(runtimeRoot, brokerFolder) && !holdsInstallation(runtimeRoot);
    if (brokerDeletable)
        DeleteDirectoryBestEffort(brokerFolder);
    if (!foreignHome.empty())
        cleanForeignHome(foreignHome, foreignService, foreignNotifier);
    if (runtimeDeletable)
        DeleteDirectoryBestEffort(runtimeRoot);
    for (const std::wstring& folder : { localData, roamingData, nestedRoaming, installerTemp })
        if (!folder.empty() && !holdsInstallation(folder))
            DeleteDirectoryBestEffort(folder);
    for (const std::wstring& sibling : siblings)
        DeleteDirectoryBestEffort(sibling);

    // Empty parents.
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

    // What remains goes at the next restart and to the cleanup batch.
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

    // Parents that empty only once the cleanup batch has run are left to it, never above their base folder.
    for (const auto& [path, base] : prunePairs)
        if (!path.empty())
            AddParentDirectoriesForPruning(&outcome.pruneFolders, path, base);

    // Registry state: the own hive's trees, the other hive's only when they describe this root.
    deleteOwnTreeUnlessOther(ownHive, Product::kUninstallKey, Product::kInstallLocationValue, root);
    deleteOwnTreeUnlessOther(ownHive, Product::kInstallRecordKey, Product::kInstallPathValue, root);
    RemoveRegistryTreeIfPathMatches(otherHive, Product::kUninstallKey, Product::kInstallLocationValue, root);
    RemoveRegistryTreeIfPathMatches(otherHive, Product::kInstallRecordKey, Product::kInstallPathValue, root);

    outcome.completed = true;
    outcome.workingSelfPath = workingSelf;
    return outcome;
}

} // namespace Uninstaller

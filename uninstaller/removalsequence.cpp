#include "removalsequence.h"

#include "ownedexecutable.h"
#include "pathprimitives.h"
#include "refusedfolders.h"
#include "safedeletion.h"
#include "uninstalllog.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileops.h>
#include <platform/foldertree.h>
#include <platform/knownfolders.h>
#include <platform/processes.h>
#include <platform/rebootoperations.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/volumes.h>
#include <product/layoutrules.h>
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
    if (scope == 2)
        return NormalizePath(
            Product::machineUpdaterHome(EnvironmentFolder("CommonProgramFiles"), EnvironmentFolder("ProgramFiles")));
    const std::wstring base = GetLocalAppDataRoot();
    return base.empty() ? std::wstring() : NormalizePath(Product::userUpdaterHome(base));
}

// The runtime root of the library's runtime-path rules for a scope: it does not follow the updater home.
std::wstring defaultRuntimeRoot(int32_t scope)
{
    if (scope == 2)
        return NormalizePath(Product::machineRuntimeRoot(EnvironmentFolder("ProgramData")));
    const std::wstring base = GetLocalAppDataRoot();
    return base.empty() ? std::wstring() : NormalizePath(Product::userRuntimeRoot(base));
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

// Notes a registry entry that stayed although it should have gone (a missing one is gone).
void noteRegistryLeft(
    std::vector<std::wstring>* left, RegistryHive hive, const std::wstring& entry, uint32_t code)
{
    if (code != 0 && code != Platform::Error::FileNotFound)
        left->push_back(std::wstring(hiveName(hive)) + L"\\" + entry + L": " + DescribeWin32Error(code));
}

// The own hive's key goes only when it describes this root or names none: never another installation's.
void deleteOwnTreeUnlessOther(RegistryHive hive, const wchar_t* key, const wchar_t* value, const std::wstring& root,
    std::vector<std::wstring>* left)
{
    const std::wstring recorded = ReadRegistryString(hive, key, value);
    if (recorded.empty() || IsSameFile(recorded, root))
        noteRegistryLeft(left, hive, key, Platform::registryDeleteTree(hive, key));
}

// Where one removal looks, derived before anything is touched. The updater's folders are the scope's defaults
// of the library's rules; a recorded home elsewhere is somebody's folder that at most holds provably own
// executables.
struct RemovalPlan {
    std::wstring root;
    bool machine = false;
    RegistryHive ownHive = RegistryHive::CurrentUser;
    RegistryHive otherHive = RegistryHive::LocalMachine;
    std::wstring self;
    std::wstring localAppData;
    bool brokerKnown = false;
    std::wstring brokerFolder;
    std::wstring foreignHome;
    std::wstring runtimeRoot;
    std::wstring localData;
    std::wstring serviceExe;
    std::wstring notifierExe;
    ForeignExecutable foreignService;
    ForeignExecutable foreignNotifier;
    std::wstring mainExe;

    // Derived before the root moves, so the moved root is never a sibling.
    std::wstring tempRoot;
    std::wstring installerTemp;
    std::wstring roamingRoot;
    std::wstring roamingData;
    std::wstring nestedRoaming;
    std::vector<SiblingArtifact> siblings;

    // The installation and the running uninstaller, where they are once the root has moved aside.
    std::wstring workingRoot;
    std::wstring workingSelf;
    // What a second run needs: the running uninstaller and the install marker stay until nothing else is left.
    std::vector<std::wstring> proof;

    // A folder that holds the installation is never deleted whole.
    bool holdsInstallation(const std::wstring& folder) const
    {
        return StartsWithPath(workingRoot, folder) || StartsWithPath(root, folder);
    }
};

RemovalPlan planRemoval(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, const RemovalSequenceHooks& hooks)
{
    RemovalPlan plan;
    plan.root = root;
    plan.machine = scope == 2;
    plan.ownHive = plan.machine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
    plan.otherHive = plan.machine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;

    plan.self = hooks.selfPath ? NormalizePath(hooks.selfPath()) : GetSelfPath();
    const std::wstring recordedHome = withoutTrailingSeparator(NormalizePath(info.updaterHome));
    plan.localAppData = GetLocalAppDataRoot();
    const std::wstring defaultHome = defaultUpdaterHome(scope);
    plan.brokerKnown = !recordedHome.empty() || plan.machine;
    plan.brokerFolder = plan.brokerKnown ? defaultHome : std::wstring();
    plan.foreignHome = !recordedHome.empty() && recordedHome != defaultHome ? recordedHome : std::wstring();
    plan.runtimeRoot = defaultRuntimeRoot(scope);
    // A per-user installation of the account that runs a machine-wide uninstall keeps its own folder.
    const bool perUserInstallationPresent = plan.machine
        && !ReadRegistryString(RegistryHive::CurrentUser, Product::kInstallRecordKey, Product::kInstallPathValue)
                .empty();
    plan.localData = perUserInstallationPresent ? std::wstring() : join(plan.localAppData, { Product::kCompanyFolder });
    if (!plan.brokerFolder.empty()) {
        plan.serviceExe = join(plan.brokerFolder, { Product::kServiceExecutableName });
        plan.notifierExe = join(plan.brokerFolder, { Product::kNotifierExecutableName });
    }
    plan.foreignService = foreignExecutable(plan.foreignHome, Product::kServiceExecutableName);
    plan.foreignNotifier = foreignExecutable(plan.foreignHome, Product::kNotifierExecutableName);
    plan.mainExe = join(root, { Product::kMainExecutableName });
    return plan;
}

// Whatever runs from the installation. Only the machine-wide service can stop the removal, and it comes first,
// before anything is touched.
bool stopRunningPrograms(const RemovalPlan& plan, const RemovalSequenceHooks& hooks, std::wstring* failure)
{
    if (plan.machine) {
        std::vector<std::wstring> accepted { plan.serviceExe };
        if (plan.foreignService.proven)
            accepted.push_back(plan.foreignService.path);
        std::wstring error;
        if (!StopAndDeleteService(accepted, &error, hooks.serviceWaits)) {
            *failure = error;
            return false;
        }
        LogUninstallEvent(L"machine-wide update service removed before filesystem cleanup");
    } else if (!plan.brokerFolder.empty()) {
        TerminateProcessesAtPath(plan.serviceExe, hooks.sleep);
        if (plan.foreignService.proven)
            TerminateProcessesOfFile(plan.foreignService.identity, hooks.sleep);
    }
    TerminateProcessesAtPath(plan.mainExe, hooks.sleep);
    if (!plan.brokerFolder.empty())
        TerminateProcessesAtPath(plan.notifierExe, hooks.sleep);
    if (plan.foreignNotifier.proven)
        TerminateProcessesOfFile(plan.foreignNotifier.identity, hooks.sleep);
    return true;
}

void noteFoldersBeforeMove(RemovalPlan* plan)
{
    plan->workingRoot = NormalizePath(plan->root);
    plan->workingSelf = plan->self;
    plan->tempRoot = GetTempRoot();
    plan->installerTemp = join(plan->tempRoot, { L"Zentrova", L"ZentrovaInstaller" });
    plan->roamingRoot = GetRoamingAppDataRoot();
    plan->roamingData = join(plan->roamingRoot, { Product::kCompanyFolder });
    plan->nestedRoaming = join(plan->roamingRoot, { Product::kCompanyFolder, Product::kProductFolder });
    plan->siblings = CollectSiblingArtifacts(plan->root);
    plan->proof = { plan->self, join(plan->root, { Product::kInstallMarkerRelativePath }) };
}

// The root moves aside under a name of its own first, so that the product's folder is free at once; when it
// cannot move, the removal goes on in place.
void moveRootAside(RemovalPlan* plan, const RemovalSequenceHooks& hooks)
{
    const uint64_t ticks = hooks.tickCount ? hooks.tickCount() : TickCount64();
    const std::wstring moved = NormalizePath(JoinPath(ParentPath(plan->root),
        L".zv-delete-" + std::to_wstring(Platform::currentProcessId()) + L"-" + std::to_wstring(ticks)));
    if (Platform::moveFile(plan->workingRoot, moved, Platform::MoveFlag::WriteThrough) == 0) {
        plan->workingRoot = moved;
        plan->workingSelf = NormalizePath(JoinPath(moved, lastComponent(plan->self)));
    }
}

// A shortcut entry of an opened folder goes as itself (a link at its name as the link).
void deleteShortcutEntry(const Platform::FolderDescriptor& folder, const std::wstring& path, const wchar_t* name)
{
    Platform::FolderChild child;
    if (Platform::describeFolderChild(folder, name, &child) == 0 && child.kind != Platform::EntryKind::Directory)
        Platform::deleteFolderChild(folder, name, JoinPath(path, name));
}

// Shortcuts go through the opened known folder; the product's Start-menu folder is opened as itself: a link in
// its place goes as a link and is never entered.
void deleteShortcuts(bool machine)
{
    Platform::FolderDescriptor desktop;
    const std::wstring desktopPath
        = Platform::knownFolder(machine ? Platform::KnownFolder::CommonDesktop : Platform::KnownFolder::Desktop);
    if (!desktopPath.empty() && Platform::openFolderAsItself(NormalizePath(desktopPath), &desktop) == 0)
        deleteShortcutEntry(desktop, desktopPath, Product::kShortcutFileName);
    const std::wstring programsPath = Platform::knownFolder(
        machine ? Platform::KnownFolder::CommonStartMenuPrograms : Platform::KnownFolder::StartMenuPrograms);
    Platform::FolderDescriptor programs;
    if (programsPath.empty() || Platform::openFolderAsItself(NormalizePath(programsPath), &programs) != 0)
        return;
    deleteShortcutEntry(programs, programsPath, Product::kShortcutFileName);
    const std::wstring folderPath = JoinPath(programsPath, Product::kLegacyShortcutFolder);
    Platform::FolderChild child;
    if (Platform::describeFolderChild(programs, Product::kLegacyShortcutFolder, &child) != 0)
        return;
    if (child.kind == Platform::EntryKind::Directory && !child.otherMount) {
        Platform::FolderDescriptor folder;
        if (Platform::openChildFolder(programs, Product::kLegacyShortcutFolder, folderPath, &folder) == 0) {
            deleteShortcutEntry(folder, folderPath, Product::kShortcutFileName);
            deleteShortcutEntry(folder, folderPath, Product::kLegacyShortcutFileName);
        }
    }
    // An emptied folder, or a link in its place, as itself; a folder that still holds anything stays.
    if (child.kind != Platform::EntryKind::File && !child.otherMount)
        Platform::deleteFolderChild(programs, Product::kLegacyShortcutFolder, folderPath);
}

// Autostart values go only when they start this installation's programs.
void removeOwnRunValues(const RemovalPlan& plan, std::vector<std::wstring>* left)
{
    const auto remove = [left](RegistryHive hive, const wchar_t* name, const std::wstring& executable) {
        noteRegistryLeft(left, hive, std::wstring(Product::kRunKey) + L"\\" + name,
            RemoveRunValueIfCommandTargets(hive, name, executable));
    };
    for (const RegistryHive hive : { RegistryHive::CurrentUser, RegistryHive::LocalMachine }) {
        remove(hive, L"Zentrova", plan.mainExe);
        if (!plan.brokerFolder.empty()) {
            remove(hive, Product::kNotifierRunValue, plan.notifierExe);
            remove(hive, Product::kBackgroundRunValue, plan.serviceExe);
        }
        // A recorded home elsewhere: only values that start its provably own executables.
        if (plan.foreignNotifier.proven)
            remove(hive, Product::kNotifierRunValue, plan.foreignNotifier.path);
        if (plan.foreignService.proven)
            remove(hive, Product::kBackgroundRunValue, plan.foreignService.path);
    }
    if (plan.brokerKnown)
        logRunValuesLeft();
}

// The installation tree in place, all but the running uninstaller and its marker; what cannot go now is
// reported and goes at the next restart, the proof excepted.
void deleteInstallationTree(const RemovalPlan& plan, LeftEntries* left)
{
    if (!DeleteTreeKeeping(plan.workingRoot, plan.proof, plan.workingRoot, false, left))
        ScheduleDeleteTreeKeeping(plan.workingRoot, plan.proof, plan.workingRoot, false);
}

// The updater's and the user's folders that this removal deletes whole, decided once, before the first goes.
struct DataFolders {
    bool brokerDeletable = false;
    bool runtimeDeletable = false;
    std::vector<std::wstring> userFolders;
};

DataFolders deletableDataFolders(const RemovalPlan& plan)
{
    DataFolders folders;
    folders.brokerDeletable = !plan.brokerFolder.empty() && !plan.holdsInstallation(plan.brokerFolder);
    folders.runtimeDeletable = IsExistingFolder(plan.runtimeRoot) && !EqualsPath(plan.runtimeRoot, plan.brokerFolder)
        && !plan.holdsInstallation(plan.runtimeRoot);
    for (const std::wstring& folder : { plan.localData, plan.roamingData, plan.nestedRoaming, plan.installerTemp })
        if (!folder.empty() && !plan.holdsInstallation(folder))
            folders.userFolders.push_back(folder);
    return folders;
}

void deleteDataFolders(const RemovalPlan& plan, const DataFolders& folders, LeftEntries* left)
{
    if (folders.brokerDeletable)
        DeleteDirectoryBestEffort(plan.brokerFolder, left);
    if (!plan.foreignHome.empty())
        cleanForeignHome(plan.foreignHome, plan.foreignService, plan.foreignNotifier);
    if (folders.runtimeDeletable)
        DeleteDirectoryBestEffort(plan.runtimeRoot, left);
    for (const std::wstring& folder : folders.userFolders)
        DeleteDirectoryBestEffort(folder, left);
    DeleteSiblingArtifacts(plan.root, plan.siblings, left);
}

// Each deleted folder with the base folder its empty parents are pruned up to, never beyond.
using PruneRange = std::pair<std::wstring, std::wstring>;

std::vector<PruneRange> pruneRanges(const RemovalPlan& plan)
{
    const std::wstring runtimeBase = plan.machine ? GetProgramDataBase() : plan.localAppData;
    const std::wstring brokerBase = plan.machine ? GetCommonProgramFilesRoot() : plan.localAppData;
    return {
        { plan.runtimeRoot, runtimeBase },
        { plan.brokerFolder, brokerBase },
        { plan.roamingData, plan.roamingRoot },
        { plan.nestedRoaming, plan.roamingRoot },
        { plan.installerTemp, plan.tempRoot },
    };
}

void pruneEmptyParents(const std::vector<PruneRange>& ranges)
{
    for (const auto& [path, base] : ranges)
        if (!path.empty())
            PruneEmptyParentDirectories(path, base);
}

// Once nothing but the uninstaller and its marker is left: the cleanup takes over what this process cannot
// remove while it runs, then the root moves aside so that the product's folder is free at once. The cleanup
// finds the root by identity, under either name.
bool handOverRemains(const RemovalPlan& plan, const DataFolders& folders, const std::vector<PruneRange>& ranges,
    const RemovalSequenceHooks& hooks, RemovalOutcome* outcome)
{
    AddOwnedCleanupDirectory(&outcome->ownedFolders, plan.workingRoot);
    if (folders.brokerDeletable)
        AddOwnedCleanupDirectory(&outcome->ownedFolders, plan.brokerFolder);
    if (folders.runtimeDeletable)
        AddOwnedCleanupDirectory(&outcome->ownedFolders, plan.runtimeRoot);
    for (const std::wstring& folder : folders.userFolders)
        AddOwnedCleanupDirectory(&outcome->ownedFolders, folder);
    for (const SiblingArtifact& sibling : plan.siblings)
        AddOwnedCleanupDirectory(&outcome->ownedFolders, sibling.path);
    for (const auto& [path, base] : ranges)
        if (!path.empty())
            AddParentDirectoriesForPruning(&outcome->pruneFolders, path, base);

    if (hooks.handOver && !hooks.handOver(plan.workingSelf, outcome->ownedFolders, outcome->pruneFolders)) {
        outcome->left.push_back({ plan.workingRoot,
            L"the cleanup that removes the running uninstaller could not be started; run uninstall again" });
        return false;
    }
    Platform::Faults::crashPoint(L"uninstall-handed-over");
    return true;
}

void registerRemainsAtRestart(const RemovalPlan& plan, RemovalOutcome* outcome)
{
    Platform::moveFileAtReboot(plan.workingSelf);
    for (std::wstring& folder : outcome->ownedFolders) {
        if (folder == NormalizePath(plan.root))
            folder = plan.workingRoot;
        Platform::moveFileAtReboot(folder);
    }
}

// Registry state: the own hive's trees, the other hive's only when they describe this root. The Programs and
// Features entry goes last, and only when everything else went: while anything is left, the entry still leads
// to the uninstaller that can finish the job.
void removeRegistryState(const RemovalPlan& plan, std::vector<std::wstring>* left)
{
    deleteOwnTreeUnlessOther(plan.ownHive, Product::kInstallRecordKey, Product::kInstallPathValue, plan.root, left);
    noteRegistryLeft(left, plan.otherHive, Product::kUninstallKey,
        RemoveRegistryTreeIfPathMatches(plan.otherHive, Product::kUninstallKey, Product::kInstallLocationValue, plan.root));
    noteRegistryLeft(left, plan.otherHive, Product::kInstallRecordKey,
        RemoveRegistryTreeIfPathMatches(plan.otherHive, Product::kInstallRecordKey, Product::kInstallPathValue, plan.root));
    if (left->empty())
        deleteOwnTreeUnlessOther(plan.ownHive, Product::kUninstallKey, Product::kInstallLocationValue, plan.root, left);
}

// Whatever is left keeps the uninstaller, its marker and (while the registry state is there) the record and
// the Programs and Features entry, so that a second run can finish; nothing is handed over.
bool keptForAnotherRun(const RemovalOutcome& outcome, const wchar_t* kept)
{
    if (outcome.left.empty() && outcome.registryLeft.empty())
        return false;
    const size_t count = outcome.left.size() + outcome.registryLeft.size();
    LogUninstallEvent(L"uninstall left " + std::to_wstring(count) + L" entries; " + kept + L" stay for another run");
    return true;
}

} // namespace

RemovalOutcome RunRemovalSequence(
    const std::wstring& root, const MarkerInfo& info, int32_t scope, const RemovalSequenceHooks& hooks)
{
    RemovalOutcome outcome;
    RemovalPlan plan = planRemoval(root, info, scope, hooks);
    if (!stopRunningPrograms(plan, hooks, &outcome.failure))
        return outcome;
    outcome.completed = true;
    Platform::Faults::crashPoint(L"uninstall-programs-stopped");
    noteFoldersBeforeMove(&plan);
    deleteShortcuts(plan.machine);
    removeOwnRunValues(plan, &outcome.registryLeft);
    Platform::Faults::crashPoint(L"uninstall-links-removed");
    deleteInstallationTree(plan, &outcome.left);
    Platform::Faults::crashPoint(L"uninstall-tree-deleted");
    const DataFolders folders = deletableDataFolders(plan);
    deleteDataFolders(plan, folders, &outcome.left);
    const std::vector<PruneRange> ranges = pruneRanges(plan);
    pruneEmptyParents(ranges);
    Platform::Faults::crashPoint(L"uninstall-folders-deleted");
    outcome.workingSelfPath = plan.workingSelf;
    // A Run value that stayed counts as a file that stayed: both would point at what is gone.
    if (keptForAnotherRun(outcome, L"the uninstaller, its install marker and the registry record"))
        return outcome;

    removeRegistryState(plan, &outcome.registryLeft);
    if (keptForAnotherRun(outcome, L"the uninstaller, its install marker and the Programs and Features entry"))
        return outcome;
    Platform::Faults::crashPoint(L"uninstall-registry-removed");
    if (!handOverRemains(plan, folders, ranges, hooks, &outcome))
        return outcome;
    moveRootAside(&plan, hooks);
    Platform::Faults::crashPoint(L"uninstall-moved-aside");
    registerRemainsAtRestart(plan, &outcome);
    outcome.workingSelfPath = plan.workingSelf;
    return outcome;
}

} // namespace Uninstaller

/*
 * Decides whether a folder is too important to be deleted whole or used as an installation root.
 * RefusedFolders gathers candidates from fixed paths, the registry, the environment and the known
 * folders, and IsRefusedFolder compares its input with each of them. Both sides pass through
 * folderText first, because EqualsPath treats a trailing separator as significant.
 */
#include "refusedfolders.h"

#include "pathprimitives.h"

#include <platform/knownfolders.h>
#include <platform/platform.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/volumes.h>
#include <product/layoutrules.h>

namespace Uninstaller {
namespace {

using Platform::KnownFolder;

// "D:/x/" and "D:/x" name one folder here; a root keeps its separator.
std::wstring folderText(const std::wstring& path)
{
    std::wstring normalized = NormalizePath(path);
    // The size test keeps "/" and the drive test keeps "D:/", since "D:" alone means the current
    // folder on that drive.
    while (normalized.size() > 1 && (normalized.back() == L'/' || normalized.back() == L'\\')
        && !(normalized.size() == 3 && normalized[1] == L':'))
        normalized.pop_back();
    return normalized;
}

void add(std::vector<std::wstring>* folders, const std::wstring& path)
{
    // A lookup that failed arrives as empty text and adds nothing, so the callers below need no
    // checks of their own.
    const std::wstring folder = path.empty() ? std::wstring() : folderText(path);
    if (!folder.empty())
        folders->push_back(folder);
}

} // namespace

// The list is rebuilt on each call and may hold duplicates, which do no harm in a membership test.
std::vector<std::wstring> RefusedFolders()
{
    std::vector<std::wstring> folders;
    add(&folders, L"C:/");
    add(&folders, L"C:/Users");
    add(&folders, L"/");
    // The host's own system folders and the stand-in machine's state: registry hives, services, mutexes, pipes.
    for (const std::wstring& folder : Platform::protectedHostFolders())
        add(&folders, folder);
    add(&folders,
        ReadRegistryString(
            Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"SystemRoot"));
    for (const wchar_t* value : { L"ProgramFilesDir", L"ProgramFilesDir (x86)" })
        add(&folders,
            ReadRegistryString(
                Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", value));
    add(&folders, GetProgramDataBase());
    add(&folders, GetCommonProgramFilesRoot());
    add(&folders, GetLocalAppDataRoot());
    add(&folders, GetRoamingAppDataRoot());
    add(&folders, GetTempRoot());
    // EnvironmentText has no length limit, so a folder too long for EnvironmentFolder is still
    // listed.
    Product::forEachFolderVariable([&](const char* name) { add(&folders, EnvironmentText(name)); });
    for (const KnownFolder folder : { KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::CommonFiles,
             KnownFolder::Windows, KnownFolder::System, KnownFolder::Users, KnownFolder::UserProfile,
             KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Temp, KnownFolder::StartMenuPrograms,
             KnownFolder::CommonStartMenuPrograms, KnownFolder::Desktop, KnownFolder::CommonDesktop })
        add(&folders, Platform::knownFolder(folder));
    const std::wstring profile = Platform::knownFolder(KnownFolder::UserProfile);
    // These names are joined to the profile in addition to the known folders above, which have no
    // entry for AppData itself.
    for (const wchar_t* name : { L"Documents", L"Desktop", L"Downloads", L"AppData", L"AppData/Local",
             L"AppData/Roaming" })
        add(&folders, JoinPath(profile, name));
    return folders;
}

bool IsRefusedFolder(const std::wstring& input)
{
    const std::wstring folder = input.empty() ? std::wstring() : folderText(input);
    // Empty input is refused, so a path that could not be determined is never accepted. The volume
    // test covers roots the list doesn't name.
    if (folder.empty() || Platform::isVolumeRoot(folder))
        return true;
    // Only the folder itself matches, in any case: the "C:/Users" entry refuses "c:/users/" but
    // not "C:/Users/x".
    for (const std::wstring& refused : RefusedFolders())
        if (EqualsPath(refused, folder))
            return true;
    return false;
}

} // namespace Uninstaller

#include "refusedfolders.h"

#include "pathprimitives.h"

#include <platform/knownfolders.h>
#include <platform/platform.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/volumes.h>

namespace Uninstaller {
namespace {

using Platform::KnownFolder;

// "D:/x/" and "D:/x" name one folder here; a root keeps its separator.
std::wstring folderText(const std::wstring& path)
{
    std::wstring normalized = NormalizePath(path);
    while (normalized.size() > 1 && (normalized.back() == L'/' || normalized.back() == L'\\')
        && !(normalized.size() == 3 && normalized[1] == L':'))
        normalized.pop_back();
    return normalized;
}

void add(std::vector<std::wstring>* folders, const std::wstring& path)
{
    const std::wstring folder = path.empty() ? std::wstring() : folderText(path);
    if (!folder.empty())
        folders->push_back(folder);
}

} // namespace

std::vector<std::wstring> RefusedFolders()
{
    std::vector<std::wstring> folders;
    add(&folders, L"C:/");
    add(&folders, L"C:/Users");
    add(&folders, L"/");
    // The host's own top-level system folders.
    for (const wchar_t* folder : { L"/bin", L"/boot", L"/dev", L"/etc", L"/home", L"/lib", L"/lib32", L"/lib64",
             L"/libx32", L"/media", L"/mnt", L"/opt", L"/proc", L"/root", L"/run", L"/sbin", L"/srv", L"/sys", L"/tmp",
             L"/usr", L"/var", L"/var/tmp" })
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
    for (const char* name : { "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "CommonProgramFiles",
             "CommonProgramFiles(x86)", "ProgramData", "USERPROFILE", "HOME", "LOCALAPPDATA", "APPDATA", "TEMP" })
        add(&folders, EnvironmentText(name));
    for (const KnownFolder folder : { KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::CommonFiles,
             KnownFolder::Windows, KnownFolder::System, KnownFolder::Users, KnownFolder::UserProfile,
             KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Temp, KnownFolder::StartMenuPrograms,
             KnownFolder::CommonStartMenuPrograms, KnownFolder::Desktop, KnownFolder::CommonDesktop })
        add(&folders, Platform::knownFolder(folder));
    const std::wstring profile = Platform::knownFolder(KnownFolder::UserProfile);
    for (const wchar_t* name : { L"Documents", L"Desktop", L"Downloads", L"AppData", L"AppData/Local",
             L"AppData/Roaming" })
        add(&folders, JoinPath(profile, name));
    // The stand-in machine's own state: its registry hives, services, mutexes and pipes.
    const std::wstring stateRoot = Platform::stateRoot();
    if (!stateRoot.empty())
        add(&folders, stateRoot);
    add(&folders, Platform::machineStateDirectory());
    add(&folders, Platform::userStateDirectory());
    return folders;
}

bool IsRefusedFolder(const std::wstring& input)
{
    const std::wstring folder = input.empty() ? std::wstring() : folderText(input);
    if (folder.empty() || Platform::isVolumeRoot(folder))
        return true;
    for (const std::wstring& refused : RefusedFolders())
        if (EqualsPath(refused, folder))
            return true;
    return false;
}

} // namespace Uninstaller

/*
 * Resolves Windows known folders to paths on a Linux host in two layers. knownFolder prefers a
 * non-empty environment variable and otherwise falls back to defaultKnownFolder, which derives the
 * path from stateRoot. With a state root set, almost the whole Windows tree is laid out below it;
 * without one, the folders map to system locations, the user's home and the XDG folders. The code
 * composes path text and does not test whether a folder exists. protectedHostFolders lists system
 * folders together with the program's own state folders.
 */
#include "platform/knownfolders.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace Platform {
namespace {

// An unset variable and one set to nothing both come back empty, so callers need only test empty()
// to choose their fallback.
std::wstring variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? fromUtf8(value) : std::wstring();
}

// Goes by the effective user id. An id without a usable passwd entry still gets a stable name:
// 1234 gives "user1234".
std::wstring userName()
{
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return fromUtf8(entry->pw_name);
    return L"user" + std::to_wstring(::geteuid());
}

std::wstring withoutTrailingSeparator(std::wstring path)
{
    // The size test keeps the root folder: "/srv/x//" becomes "/srv/x", while "/" stays as it is.
    while (path.size() > 1 && path.back() == L'/')
        path.pop_back();
    return path;
}

std::wstring homeFolder()
{
    // HOME wins over the passwd entry, and "/" is the last resort, so the result is not empty even
    // for an id without an entry.
    std::wstring home = variable("HOME");
    if (home.empty())
        if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir)
            home = fromUtf8(entry->pw_dir);
    return withoutTrailingSeparator(home.empty() ? L"/" : home);
}

std::wstring xdgFolder(const char* name, const wchar_t* fallbackBelowHome)
{
    const std::wstring value = variable(name);
    // The fallback is appended as it stands and must begin with a slash: with HOME=/srv/x and
    // XDG_DATA_HOME unset, "/.local/share" gives /srv/x/.local/share.
    return value.empty() ? homeFolder() + fallbackBelowHome : withoutTrailingSeparator(value);
}

// Folders Windows publishes through the environment: read from it when set.
std::wstring environmentOr(const char* name, KnownFolder folder)
{
    const std::wstring value = variable(name);
    // The trailing separator is dropped because callers append parts that begin with one, such as
    // "/System32".
    return value.empty() ? defaultKnownFolder(folder) : withoutTrailingSeparator(value);
}

} // namespace

std::wstring defaultKnownFolder(KnownFolder folder)
{
    const std::wstring root = stateRoot();
    const bool sandboxed = !root.empty();
    const std::wstring machine = sandboxed ? root : std::wstring(L"/var/lib/zentrova");
    switch (folder) {
    case KnownFolder::ProgramData:
        return machine + L"/ProgramData";
    case KnownFolder::ProgramFiles:
        return sandboxed ? root + L"/Program Files" : std::wstring(L"/opt/zentrova/Program Files");
    case KnownFolder::CommonFiles:
        // Builds on another default instead of repeating its path, so both branches of
        // ProgramFiles carry over. The defaults do not read the Windows variables; knownFolder
        // does that.
        return defaultKnownFolder(KnownFolder::ProgramFiles) + L"/Common Files";
    case KnownFolder::Windows:
        return machine + L"/Windows";
    case KnownFolder::System:
        return defaultKnownFolder(KnownFolder::Windows) + L"/System32";
    case KnownFolder::Users:
        return sandboxed ? root + L"/Users" : std::wstring(L"/home");
    case KnownFolder::UserProfile:
        return sandboxed ? root + L"/Users/" + userName() : homeFolder();
    case KnownFolder::LocalAppData:
        // With a state root the XDG variables are not consulted, which keeps the user's data below
        // that root.
        return sandboxed ? defaultKnownFolder(KnownFolder::UserProfile) + L"/AppData/Local"
                         : xdgFolder("XDG_DATA_HOME", L"/.local/share");
    case KnownFolder::RoamingAppData:
        return sandboxed ? defaultKnownFolder(KnownFolder::UserProfile) + L"/AppData/Roaming"
                         : xdgFolder("XDG_CONFIG_HOME", L"/.config");
    case KnownFolder::Temp:
        // Per user, as on Windows: a folder every user shares (/tmp) would let another user plant or read
        // what the programs keep there.
        return defaultKnownFolder(KnownFolder::LocalAppData) + L"/Temp";
    case KnownFolder::StartMenuPrograms:
        // The folder Qt reports as ApplicationsLocation.
        return xdgFolder("XDG_DATA_HOME", L"/.local/share") + L"/applications";
    case KnownFolder::CommonStartMenuPrograms:
        return defaultKnownFolder(KnownFolder::ProgramData) + L"/Microsoft/Windows/Start Menu/Programs";
    case KnownFolder::Desktop:
        return defaultKnownFolder(KnownFolder::UserProfile) + L"/Desktop";
    case KnownFolder::CommonDesktop:
        return defaultKnownFolder(KnownFolder::Users) + L"/Public/Desktop";
    }
    // Reached only for a value without a case above; the caller then gets an empty path.
    return {};
}

std::wstring knownFolder(KnownFolder folder)
{
    switch (folder) {
    case KnownFolder::ProgramData:
        return environmentOr("ProgramData", folder);
    case KnownFolder::ProgramFiles:
        return environmentOr("ProgramFiles", folder);
    case KnownFolder::CommonFiles:
        return environmentOr("CommonProgramFiles", folder);
    case KnownFolder::Windows:
        return environmentOr("SystemRoot", folder);
    case KnownFolder::System:
        // Goes through knownFolder and not the default, so an override of the parent carries over:
        // SystemRoot=/w gives /w/System32.
        return knownFolder(KnownFolder::Windows) + L"/System32";
    case KnownFolder::UserProfile:
        return environmentOr("USERPROFILE", folder);
    case KnownFolder::LocalAppData:
        return environmentOr("LOCALAPPDATA", folder);
    case KnownFolder::RoamingAppData:
        return environmentOr("APPDATA", folder);
    case KnownFolder::Temp:
        return environmentOr("TEMP", folder);
    case KnownFolder::CommonStartMenuPrograms:
        return knownFolder(KnownFolder::ProgramData) + L"/Microsoft/Windows/Start Menu/Programs";
    case KnownFolder::Desktop:
        return knownFolder(KnownFolder::UserProfile) + L"/Desktop";
    // Folders without a case above, such as Users and CommonDesktop, take no environment variable.
    default:
        return defaultKnownFolder(folder);
    }
}

std::vector<std::wstring> protectedHostFolders()
{
    std::vector<std::wstring> folders = { L"/bin", L"/boot", L"/dev", L"/etc", L"/home", L"/lib", L"/lib32", L"/lib64",
        L"/libx32", L"/lost+found", L"/media", L"/mnt", L"/opt", L"/proc", L"/root", L"/run", L"/sbin", L"/srv",
        L"/sys", L"/tmp", L"/usr", L"/var", L"/var/tmp" };
    const std::wstring root = stateRoot();
    if (!root.empty()) {
        // The empty entry adds the root itself. "/users" and "/Users" are both listed because they
        // are different names on a case-sensitive file system.
        for (const wchar_t* own : { L"", L"/users", L"/pipes", L"/sessions", L"/trust", L"/Users", L"/Windows" })
            folders.push_back(root + own);
    }
    folders.push_back(machineStateDirectory());
    folders.push_back(userStateDirectory());
    return folders;
}

} // namespace Platform

#include "platform/platform.h"

#include "platform/errors.h"
#include "platform/knownfolders.h"
#include "platform/text.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

struct ProcessSettings
{
    std::wstring stateRoot;
    unsigned sessionId = 0;
};

std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

ProcessSettings& settings()
{
    static ProcessSettings value;
    return value;
}

std::wstring readVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? fromUtf8(value) : std::wstring();
}

void fillIfMissing(const char* name, KnownFolder folder)
{
    const char* value = std::getenv(name);
    if (value && *value)
        return;
    ::setenv(name, toUtf8(defaultKnownFolder(folder)).c_str(), 1);
}

// Creates the folder with mode 0700 (its missing parents 0755); an existing folder is left as it is.
void createPrivateFolder(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L'/');
    if (slash != std::wstring::npos && slash > 0)
        makeDirectories(path.substr(0, slash));
    if (::mkdir(toUtf8(path).c_str(), 0700) == 0)
        ::chmod(toUtf8(path).c_str(), 0700);
}

std::wstring trimmedRoot(std::wstring root)
{
    while (root.size() > 1 && root.back() == L'/')
        root.pop_back();
    return root;
}

} // namespace

void initializeProcess()
{
    // Text comparisons without regard to case need a UTF-8 character type.
    if (const char* current = std::setlocale(LC_CTYPE, nullptr); current && std::string(current) == "C")
        std::setlocale(LC_CTYPE, "C.UTF-8");

    {
        std::lock_guard lock(settingsMutex());
        settings().stateRoot = trimmedRoot(readVariable("ZENTROVA_PLATFORM_ROOT"));
        const std::wstring session = readVariable("ZENTROVA_PLATFORM_SESSION");
        settings().sessionId = session.empty() ? 0u : static_cast<unsigned>(std::wcstoul(session.c_str(), nullptr, 10));
    }

    fillIfMissing("ProgramData", KnownFolder::ProgramData);
    fillIfMissing("ProgramFiles", KnownFolder::ProgramFiles);
    fillIfMissing("CommonProgramFiles", KnownFolder::CommonFiles);
    fillIfMissing("SystemRoot", KnownFolder::Windows);
    fillIfMissing("USERPROFILE", KnownFolder::UserProfile);
    fillIfMissing("LOCALAPPDATA", KnownFolder::LocalAppData);
    fillIfMissing("APPDATA", KnownFolder::RoamingAppData);
    if (!std::getenv("TEMP") || !*std::getenv("TEMP")) {
        // The per-user temp folder below the local application-data folder in effect, private to its user.
        const std::wstring temp = knownFolder(KnownFolder::LocalAppData) + L"/Temp";
        ::setenv("TEMP", toUtf8(temp).c_str(), 1);
        // Never under a state root that does not exist: that would make it a fresh machine.
        std::wstring ignored;
        if (stateRootExists(&ignored))
            createPrivateFolder(temp);
    }
}

std::wstring stateRoot()
{
    std::lock_guard lock(settingsMutex());
    return settings().stateRoot;
}

unsigned currentSessionId()
{
    std::lock_guard lock(settingsMutex());
    return settings().sessionId;
}

unsigned currentUserId()
{
    return static_cast<unsigned>(::geteuid());
}

std::wstring machineStateDirectory()
{
    const std::wstring root = stateRoot();
    return root.empty() ? std::wstring(L"/var/lib/zentrova") : root + L"/machine";
}

std::wstring userStateDirectory()
{
    const std::wstring root = stateRoot();
    if (!root.empty())
        return root + L"/users/" + std::to_wstring(::geteuid());
    std::wstring base = readVariable("XDG_STATE_HOME");
    if (base.empty())
        base = readVariable("HOME") + L"/.local/state";
    return base + L"/zentrova";
}

bool stateRootExists(std::wstring* problem)
{
    const std::wstring root = stateRoot();
    if (root.empty())
        return true;
    struct stat info { };
    if (::stat(toUtf8(root).c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return true; // a root that cannot be asked is judged by the folders this process needs
        *problem = L"The state root " + root
            + L" (ZENTROVA_PLATFORM_ROOT) does not exist; check the variable, or make a stand-in machine in an "
              L"existing folder DIR with eval \"$(zv_installer environment DIR)\".";
        return false;
    }
    if (S_ISDIR(info.st_mode))
        return true;
    *problem = L"The state root " + root
        + L" (ZENTROVA_PLATFORM_ROOT) is not a folder; point the variable at the stand-in machine's folder.";
    return false;
}

bool stateIsUsable(std::wstring* problem)
{
    if (!stateRootExists(problem))
        return false;
    const std::wstring folder = userStateDirectory();
    errno = 0;
    if (!makeDirectories(folder) || ::faccessat(AT_FDCWD, toUtf8(folder).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        *problem = L"The state folder " + folder + L" cannot be created or written: "
            + errorCause(errorFromErrno(errno != 0 ? errno : ENOTDIR)) + L".";
        return false;
    }
    return true;
}

void restrictDllSearchPath()
{
}

bool makeDirectories(const std::wstring& path)
{
    if (path.empty())
        return false;
    const std::string native = toUtf8(path);
    size_t position = 0;
    while (position != std::string::npos) {
        position = native.find('/', position + 1);
        const std::string prefix = native.substr(0, position);
        if (prefix.empty())
            continue;
        if (::mkdir(prefix.c_str(), 0755) == 0) {
            ::chmod(prefix.c_str(), 0755); // whatever the umask
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat info {};
    return ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace Platform

/*
 * Gives the paths of two folders that all users of the machine share, and creates them when root
 * asks. ensureSharedFolder looks at what is there, makes the folder if it is missing, and looks
 * again.
 */
#include "platform/sharedfolders.h"

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

// Everyone may create entries, but the sticky bit lets only an entry's owner, the folder's owner
// or root remove or rename them.
constexpr mode_t kSharedMode = 01777;

uint32_t folderState(const std::string& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Error::PathNotFound : errorFromErrno(errno);
    // A link or a file in its place is not the machine's folder.
    return S_ISDIR(info.st_mode) ? Error::Success : Error::AccessDenied;
}

} // namespace

std::wstring sharedFolderPath(SharedFolder folder)
{
    // The mutexes folder does not follow the state root; the pipes folder does.
    if (folder == SharedFolder::Mutexes)
        return machineStateDirectory() + L"/mutexes";
    // Directly under a state root: socket paths must stay short.
    const std::wstring root = stateRoot();
    return (root.empty() ? machineStateDirectory() : root) + L"/pipes";
}

uint32_t ensureSharedFolder(SharedFolder folder)
{
    const std::wstring path = sharedFolderPath(folder);
    const std::string native = toUtf8(path);
    const uint32_t state = folderState(native);
    // Only root goes on to create a missing folder; other users get PathNotFound back. A folder
    // already there keeps its mode.
    if (state != Error::PathNotFound || ::geteuid() != 0)
        return state;
    if (!makeDirectories(path.substr(0, path.rfind(L'/'))))
        return errorFromErrno(errno);
    if (::mkdir(native.c_str(), kSharedMode) == 0)
        ::chmod(native.c_str(), kSharedMode); // whatever the umask
    else if (errno != EEXIST)
        return errorFromErrno(errno);
    // Looked at again because after EEXIST something else made the entry, and it may not be a
    // folder.
    return folderState(native);
}

uint32_t createSharedFolders()
{
    for (const SharedFolder folder : { SharedFolder::Mutexes, SharedFolder::Pipes }) {
        if (const uint32_t result = ensureSharedFolder(folder))
            return result;
    }
    return Error::Success;
}

} // namespace Platform

/*
 * Opens file system objects by path, tells what an open handle refers to, and classifies path
 * text. openFileObject fills a FileHandle, and finalPathOfHandle and queryHandleInformation then
 * ask the descriptor in it, not the path it came from, so a later rename does not switch them to
 * another object. The path tests at the end look at the text alone and never touch the file
 * system. Calls that can fail return a Windows error number.
 */
#include "platform/fileidentity.h"

#include "fdio.h"
#include "fileobject.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace Platform {
namespace {

bool isSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

bool isAsciiLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

} // namespace

uint32_t openFileObject(const std::wstring& path, bool openReparsePoint, FileHandle* handle)
{
    if (!handle)
        return Error::InvalidParameter;
    // The old descriptor goes first, so every failure below leaves the handle closed, not on its
    // previous object.
    handle->close();
    if (const uint32_t fault = Faults::take("file.openObject", path))
        return fault;
    if (openReparsePoint)
        if (const uint32_t fault = Faults::take("file.openReparsePoint", path))
            return fault;
    if (path.empty())
        return Error::PathNotFound;
    // O_PATH pins the object without opening its content: no read permission on it is needed and a
    // FIFO does not block, but the descriptor cannot be read or written. With O_NOFOLLOW a final
    // link is opened itself, not its target.
    const int flags = O_PATH | O_CLOEXEC | (openReparsePoint ? O_NOFOLLOW : 0);
    const int fd = ::open(toUtf8(path).c_str(), flags);
    if (fd < 0)
        return errorFromErrno(errno);
    handle->m_fd.reset(fd);
    return Error::Success;
}

uint32_t finalPathOfHandle(const FileHandle& handle, std::wstring* path)
{
    std::string target;
    if (const uint32_t code = FdIo::linkOfDescriptor(handle.descriptor(), &target))
        return code;
    if (target.empty() || target.front() != '/')
        return Error::NotSupported; // not a path: a socket, pipe or anonymous object
    const std::wstring result = fromUtf8(target);
    if (const uint32_t fault = Faults::take("file.finalPath", result))
        return fault;
    if (path)
        *path = result;
    return Error::Success;
}

uint32_t queryHandleInformation(const FileHandle& handle, FileObjectInfo* info)
{
    if (!handle.isValid())
        return Error::InvalidHandle;
    // The empty path with AT_EMPTY_PATH describes the descriptor's own object, so no name is
    // looked up again.
    Detail::ObjectDescription object;
    if (const uint32_t result
        = Detail::describeObject(handle.descriptor(), std::string(), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, &object))
        return result;
    if (info) {
        info->device = object.device;
        info->inode = object.inode;
        info->attributes = object.attributes;
        info->isDirectory = object.isDirectory;
        info->isReparsePoint = object.isLink;
    }
    return Error::Success;
}

bool isNetworkDeviceOrSpecialPath(std::wstring_view path)
{
    std::wstring text(path);
    for (wchar_t& c : text)
        if (c == L'\\')
            c = L'/';
    // With the slashes unified, \\server\share and \\?\C:\x both begin with "//", so one test
    // covers both.
    const std::wstring lower = toLower(text);
    return lower.starts_with(L"//") || lower.starts_with(L"/?/") || lower.starts_with(L"/./")
        || lower.find(L"globalroot") != std::wstring::npos;
}

bool hasDriveLetterPrefix(std::wstring_view path)
{
    // "C:" and "C:\x" pass; "C:x", which Windows resolves against the drive's current folder, does
    // not.
    return path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == L':' && (path.size() == 2 || isSeparator(path[2]));
}

bool isDriveRootPath(std::wstring_view path)
{
    if (path.size() == 1 && isSeparator(path[0]))
        return true;
    // At most three characters leaves just "C:" and "C:\" or "C:/".
    return hasDriveLetterPrefix(path) && path.size() <= 3;
}

} // namespace Platform

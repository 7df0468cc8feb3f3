#include "platform/volumes.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fullpath.h"
#include "platform/text.h"

#include <cwctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace Platform {
namespace {

bool isTextRoot(const std::wstring& path)
{
    if (path == L"/")
        return true;
    if (path.size() >= 2 && path.size() <= 3 && path[1] == L':' && std::iswalpha(path[0])
        && (path.size() == 2 || path[2] == L'/'))
        return true;
    if (path.size() > 2 && path[0] == L'/' && path[1] == L'/') {
        // "//server/share" with an optional trailing separator and nothing below it.
        std::wstring rest = path.substr(2);
        if (!rest.empty() && rest.back() == L'/')
            rest.pop_back();
        const size_t slash = rest.find(L'/');
        return slash != std::wstring::npos && slash > 0 && slash + 1 < rest.size()
            && rest.find(L'/', slash + 1) == std::wstring::npos;
    }
    return false;
}

std::wstring withoutTrailingSeparator(std::wstring path)
{
    while (path.size() > 1 && path.back() == L'/')
        path.pop_back();
    return path;
}

std::wstring parentOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos)
        return {};
    return slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}

bool deviceOf(const std::wstring& path, dev_t* device)
{
    struct stat info { };
    if (::stat(toUtf8(path).c_str(), &info) != 0)
        return false;
    *device = info.st_dev;
    return true;
}

bool isMountPoint(const std::wstring& path)
{
    if (path == L"/")
        return true;
    dev_t own = 0;
    dev_t parent = 0;
    return deviceOf(path, &own) && deviceOf(parentOf(path), &parent) && own != parent;
}

// Mount points in /proc/self/mountinfo escape blanks and backslashes as octal.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct MountEntry {
    std::string point;
    std::string type;
};

// The mounts this process sees, in the order /proc/self/mountinfo lists them.
std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> entries;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point))
            continue;
        std::string field;
        while (fields >> field && field != "-") { }
        std::string type;
        fields >> type;
        entries.push_back({ unescapeMountField(point), type });
    }
    return entries;
}

// The file system type of the mount at exactly that point (the last one mounted there wins).
std::string fileSystemTypeAt(const std::wstring& mountPoint)
{
    const std::string wanted = toUtf8(mountPoint);
    std::string found;
    for (const MountEntry& entry : readMounts())
        if (entry.point == wanted && !entry.type.empty())
            found = entry.type;
    return found;
}

bool isNetworkFileSystem(const std::string& type)
{
    for (const char* remote : { "nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs" })
        if (type == remote)
            return true;
    return false;
}

} // namespace

bool isVolumeRoot(const std::wstring& input)
{
    const std::wstring path = withoutTrailingSeparator(fullPathName(input));
    if (path.empty())
        return false;
    if (isTextRoot(path) || isTextRoot(path + L"/"))
        return true;
    if (Faults::take("volume.root", path) != 0)
        return true;
    return isMountPoint(path);
}

bool holdsMountPoint(const std::wstring& input)
{
    std::string folder = toUtf8(withoutTrailingSeparator(fullPathName(input)));
    if (folder.empty())
        return false;
    if (folder.back() != '/')
        folder.push_back('/');
    for (const MountEntry& entry : readMounts())
        if (entry.point.size() > folder.size() && entry.point.compare(0, folder.size(), folder) == 0)
            return true;
    return false;
}

uint32_t volumePathName(const std::wstring& input, std::wstring* volume)
{
    if (volume)
        volume->clear();
    std::wstring path = withoutTrailingSeparator(fullPathName(input));
    if (path.empty() || path[0] != L'/' || (path.size() > 1 && path[1] == L'/'))
        return Error::PathNotFound;
    dev_t device = 0;
    while (path != L"/" && !deviceOf(path, &device))
        path = parentOf(path);
    while (path != L"/" && Faults::take("volume.root", path) == 0 && !isMountPoint(path))
        path = parentOf(path);
    if (volume)
        *volume = path;
    return Error::Success;
}

DriveType driveType(const std::wstring& volumeRoot)
{
    const std::wstring path = withoutTrailingSeparator(fullPathName(volumeRoot));
    if (path.empty())
        return DriveType::NoRootDirectory;
    if (Faults::take("volume.remote", path) != 0)
        return DriveType::Remote;
    if (Faults::take("volume.removable", path) != 0)
        return DriveType::Removable;
    dev_t device = 0;
    if (!deviceOf(path, &device))
        return DriveType::NoRootDirectory;
    return isNetworkFileSystem(fileSystemTypeAt(path)) ? DriveType::Remote : DriveType::Fixed;
}

} // namespace Platform

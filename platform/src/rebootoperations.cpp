/*
 * Keeps a list of file moves and deletions in a text file and carries them out on replay.
 * moveFileAtReboot appends one line of source, tab and target, pendingRebootOperations parses the
 * list without changing it, and replayPendingRebootOperations runs the entries in order and then
 * empties it. An empty target means that the source is deleted. Access is coordinated through
 * flock on the list's descriptor, shared for reading and exclusive for changes.
 */
#include "platform/rebootoperations.h"
#include "fdio.h"

#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

std::string listPath()
{
    return toUtf8(machineStateDirectory() + L"/pending-reboot.txt");
}

// Tabs and line ends cannot be part of a registered path.
bool isStorable(const std::wstring& path)
{
    return path.find_first_of(L"\t\r\n") == std::wstring::npos;
}

int openList(int flags)
{
    makeDirectories(machineStateDirectory());
    return ::open(listPath().c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
}

std::vector<PendingRebootOperation> parse(const std::string& content)
{
    std::vector<PendingRebootOperation> operations;
    for (const std::string& line : FdIo::splitLines(content)) {
        // The first tab splits the line, and a line without one is skipped. "/a" followed by a tab
        // gives an empty target, which is a deletion.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            operations.push_back({ fromUtf8(line.substr(0, tab)), fromUtf8(line.substr(tab + 1)) });
    }
    return operations;
}

bool hasLinkedParent(const std::string& path)
{
    // Tests the parents but not the last component: /a/b/c checks /a and /a/b. A link there could
    // lead to another place than the registered path names.
    size_t slash = path.find('/', 1);
    while (slash != std::string::npos) {
        struct stat info { };
        if (::lstat(path.substr(0, slash).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return true;
        slash = path.find('/', slash + 1);
    }
    return false;
}

bool carryOut(const PendingRebootOperation& operation)
{
    const std::string source = toUtf8(operation.source);
    if (source.empty() || source[0] != '/' || hasLinkedParent(source))
        return false;
    struct stat info { };
    if (::lstat(source.c_str(), &info) != 0)
        return false;
    if (!operation.target.empty()) {
        const std::string target = toUtf8(operation.target);
        return !hasLinkedParent(target) && ::rename(source.c_str(), target.c_str()) == 0;
    }
    // rmdir takes only an empty folder, so its content must be listed before it. A link is itself
    // unlinked, not what it points to.
    return S_ISDIR(info.st_mode) ? ::rmdir(source.c_str()) == 0 : ::unlink(source.c_str()) == 0;
}

} // namespace

uint32_t moveFileAtReboot(const std::wstring& source, const std::wstring& target)
{
    if (source.empty() || !isStorable(source) || !isStorable(target))
        return Error::InvalidParameter;
    if (const uint32_t fault = Faults::take("file.moveAtReboot", source); fault != 0)
        return fault;
    if (!isElevated())
        return Error::AccessDenied;
    // O_APPEND finds the end at the moment of the write, so a line that waited for a replay's lock
    // starts the emptied list at offset 0.
    const int fd = openList(O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return errorFromErrno(errno);
    const std::string line = toUtf8(source) + "\t" + toUtf8(target) + "\n";
    uint32_t result = Error::Success;
    if (::flock(fd, LOCK_EX) != 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        result = errorFromErrno(errno);
    ::close(fd);
    return result;
}

std::vector<PendingRebootOperation> pendingRebootOperations()
{
    const int fd = openList(O_RDONLY);
    if (fd < 0)
        return {};
    ::flock(fd, LOCK_SH);
    const std::string content = FdIo::readAll(fd);
    ::close(fd);
    return parse(content);
}

size_t replayPendingRebootOperations()
{
    const int fd = openList(O_RDWR);
    if (fd < 0)
        return 0;
    ::flock(fd, LOCK_EX);
    size_t done = 0;
    for (const PendingRebootOperation& operation : parse(FdIo::readAll(fd)))
        if (carryOut(operation))
            ++done;
    // Failed operations are cleared with the rest; the returned count covers only those that
    // succeeded.
    [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
    ::close(fd);
    return done;
}

} // namespace Platform

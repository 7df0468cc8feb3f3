/*
 * Reads facts about processes from /proc and wraps pidfds. readFile does the raw reading that
 * readStat and readEnvironmentVariable parse, while readImagePath resolves the exe link that
 * anyProcessImageBelow compares for the numeric entries of /proc. A process can end between two
 * calls, so a failed read is an ordinary result. An id alone does not identify a process, which is
 * why isSameLiveProcess pairs it with the start time. No state is kept between calls.
 */
#include "procfs.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform::Procfs {

bool readFile(uint32_t processId, const char* name, std::string* content)
{
    const std::string path = "/proc/" + std::to_string(processId) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content->clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        // Files in /proc report no useful size, so the content is read until a count of 0 and not
        // sized up front.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            ok = false;
        if (count <= 0)
            break;
        content->append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return ok;
}

bool readStat(uint32_t processId, ProcessStat* stat)
{
    std::string content;
    if (!readFile(processId, "stat", &content))
        return false;
    // "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    const size_t close = content.rfind(')');
    // The state letter stands two characters after the last ')': "7 (a) b) S 1" leaves "S 1" to be
    // split.
    if (close == std::string::npos || close + 2 >= content.size())
        return false;
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    std::string values[20];
    for (int i = 0; i < 20 && (fields >> field); ++i)
        values[i] = field;
    // Fields after the command: 0 state, 1 ppid, ..., 19 starttime (field 22 of the file).
    if (values[19].empty())
        return false;
    stat->state = values[0].empty() ? 0 : values[0][0];
    stat->parentProcessId = static_cast<uint32_t>(std::strtoul(values[1].c_str(), nullptr, 10));
    stat->startTime = std::strtoull(values[19].c_str(), nullptr, 10);
    return true;
}

bool isSameLiveProcess(uint32_t processId, uint64_t startTime)
{
    ProcessStat stat;
    // A zombie still has a stat file with the matching start time, so the state must be tested
    // too.
    return readStat(processId, &stat) && stat.startTime == startTime && stat.state != 'Z' && stat.state != 'X';
}

bool readEnvironmentVariable(uint32_t processId, const std::string& name, std::string* value, bool* found)
{
    *found = false;
    std::string content;
    if (!readFile(processId, "environ", &content))
        return false;
    const std::string prefix = name + "=";
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\0', start);
        if (end == std::string::npos)
            end = content.size();
        // The '=' in the prefix keeps PATH from matching PATHEXT. The loop goes on after a match,
        // so the last of several equal names wins.
        if (content.compare(start, prefix.size(), prefix) == 0) {
            *value = content.substr(start + prefix.size(), end - start - prefix.size());
            *found = true;
        }
        start = end + 1;
    }
    return true;
}

bool readImagePath(uint32_t processId, std::string* path)
{
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    char buffer[4096];
    // readlink adds no terminating NUL; only the returned length bounds the text.
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return false;
    path->assign(buffer, static_cast<size_t>(length));
    static const std::string deleted = " (deleted)";
    if (path->size() > deleted.size() && path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0)
        path->resize(path->size() - deleted.size());
    return true;
}

bool anyProcessImageBelow(const std::string& folder)
{
    DIR* listing = ::opendir("/proc");
    if (!listing)
        return false;
    // The closing slash keeps /opt/app from matching /opt/application.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    bool found = false;
    while (!found) {
        const dirent* item = ::readdir(listing);
        if (!item)
            break;
        char* end = nullptr;
        const unsigned long id = std::strtoul(item->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self".
        if (id == 0 || *end != '\0')
            continue;
        std::string image;
        found = readImagePath(static_cast<uint32_t>(id), &image) && image.compare(0, prefix.size(), prefix) == 0;
    }
    ::closedir(listing);
    return found;
}

int openPidfd(uint32_t processId)
{
    // The descriptor is close-on-exec already.
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
}

bool pidfdExited(int fd)
{
    struct pollfd entry {
        fd, POLLIN, 0
    };
    for (;;) {
        // A pidfd turns readable when its process ends; the timeout of 0 makes this a check that
        // does not wait.
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

} // namespace Platform::Procfs

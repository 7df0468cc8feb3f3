#include "platform/faults.h"
#include "fdio.h"

#include "platform/platform.h"
#include "platform/services.h"
#include "platform/text.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

struct FaultEntry {
    std::string operation;
    uint32_t code = 0;
    bool once = false;
    std::wstring target;
};

std::string fileInRoot(const char* name)
{
    const std::wstring root = stateRoot();
    return root.empty() ? std::string() : toUtf8(root) + "/" + name;
}

void replaceContent(int fd, const std::string& content)
{
    if (::ftruncate(fd, 0) != 0)
        return;
    ::lseek(fd, 0, SEEK_SET);
    FdIo::writeAll(fd, content);
}

bool parseEntry(const std::string& line, FaultEntry* entry)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
            return false;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    entry->operation = fields[0];
    entry->code = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
    entry->once = fields[2] == "once";
    entry->target = fromUtf8(line.substr(start));
    return true;
}

bool targetMatches(const std::wstring& pattern, std::wstring_view target)
{
    if (pattern.empty() || pattern == L"*")
        return true;
    if (pattern.back() == L'*') {
        const std::wstring prefix = pattern.substr(0, pattern.size() - 1);
        return target.size() >= prefix.size() && equalsIgnoreCase(prefix, target.substr(0, prefix.size()));
    }
    return equalsIgnoreCase(pattern, target);
}

// Runs work on the file's content under an exclusive lock; work returns the new content or
// nothing to leave it unchanged.
template<typename Work> void withLockedFile(const std::string& path, bool create, Work work)
{
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX) == 0) {
        ::lseek(fd, 0, SEEK_SET);
        std::string content = FdIo::readAll(fd);
        if (work(content))
            replaceContent(fd, content);
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
}

} // namespace

namespace Faults {

uint32_t take(std::string_view operation, std::wstring_view target)
{
    const std::string path = fileInRoot("faults.txt");
    if (path.empty())
        return 0;
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0 || info.st_size == 0)
        return 0;

    uint32_t result = 0;
    withLockedFile(path, false, [&](std::string& content) {
        std::string kept;
        bool changed = false;
        for (const std::string& line : FdIo::splitLines(content)) {
            FaultEntry entry;
            if (result == 0 && parseEntry(line, &entry) && entry.operation == operation
                && targetMatches(entry.target, target)) {
                result = entry.code;
                if (entry.once) {
                    changed = true;
                    continue;
                }
            }
            kept += line + "\n";
        }
        if (changed)
            content = kept;
        return changed;
    });
    return result;
}

void add(std::string_view operation, uint32_t code, bool once, std::wstring_view target)
{
    const std::string path = fileInRoot("faults.txt");
    withLockedFile(path, true, [&](std::string& content) {
        content += std::string(operation) + "\t" + std::to_string(code) + "\t" + (once ? "once" : "always") + "\t"
            + toUtf8(target) + "\n";
        return true;
    });
}

void crashPoint(std::wstring_view point)
{
    if (take("process.crash", point) != 0) {
        // SIGKILL, as a kill would: no handler, no destructor, no buffered write runs.
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
    if (take("process.stop", point) != 0)
        Services::askThisServiceToStop(10000);
}

uint32_t crashPointCount(std::wstring_view point)
{
    const std::string path = fileInRoot("faults.txt");
    struct stat info { };
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || info.st_size == 0)
        return 0;
    uint32_t count = 0;
    withLockedFile(path, false, [&](std::string& content) {
        for (const std::string& line : FdIo::splitLines(content)) {
            FaultEntry entry;
            if (count == 0 && parseEntry(line, &entry)
                && (entry.operation == "process.crash" || entry.operation == "process.stop")
                && targetMatches(entry.target, point))
                count = entry.code;
        }
        return false;
    });
    return count;
}

void clear()
{
    withLockedFile(fileInRoot("faults.txt"), false, [](std::string& content) {
        content.clear();
        return true;
    });
}

} // namespace Faults

std::wstring stateSetting(std::string_view name)
{
    std::wstring value;
    withLockedFile(fileInRoot("settings.txt"), false, [&](std::string& content) {
        for (const std::string& line : FdIo::splitLines(content)) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos && std::string_view(line).substr(0, equals) == name)
                value = fromUtf8(line.substr(equals + 1));
        }
        return false;
    });
    return value;
}

void setStateSetting(std::string_view name, std::wstring_view value)
{
    withLockedFile(fileInRoot("settings.txt"), true, [&](std::string& content) {
        std::string kept;
        for (const std::string& line : FdIo::splitLines(content)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos || std::string_view(line).substr(0, equals) != name)
                kept += line + "\n";
        }
        kept += std::string(name) + "=" + toUtf8(value) + "\n";
        content = kept;
        return true;
    });
}

} // namespace Platform

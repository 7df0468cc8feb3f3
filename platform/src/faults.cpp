/*
 * Keeps a table of injected faults and a list of settings in text files under the state root,
 * where separate processes can share them. take is the central lookup: it first checks cheaply
 * whether an entry could match, then searches the table under an exclusive file lock and removes a
 * one-shot entry that it uses. add, clear and setStateSetting write through the same locking
 * helper, while stateSetting reads under a shared lock. Without a state root, lookups find nothing
 * and writes have no effect.
 */
#include "platform/faults.h"
#include "fdio.h"
#include "filestate.h"

#include "platform/platform.h"
#include "platform/services.h"
#include "platform/text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

using FileStates::FileState;
using FileStates::settled;
using FileStates::stateOf;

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
    // Truncating first leaves no tail of a longer old content. The caller must hold the exclusive
    // lock, since the file is briefly empty.
    if (::ftruncate(fd, 0) != 0)
        return;
    ::lseek(fd, 0, SEEK_SET);
    FdIo::writeAll(fd, content);
}

// A line holds operation, code, mode and target, separated by tabs. The target is the rest of the
// line and may contain tabs itself; a line with fewer than three tabs is invalid.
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
    // Text that isn't a number gives code 0, which means no fault to the callers of take.
    entry->code = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
    entry->once = fields[2] == "once";
    entry->target = fromUtf8(line.substr(start));
    return true;
}

// An empty pattern or "*" matches any target, and a trailing "*" asks for a prefix: "ab*" matches
// "ABC". A "*" elsewhere is an ordinary character.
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

bool entryApplies(const FaultEntry& entry, std::string_view operation, std::wstring_view target)
{
    return entry.operation == operation && targetMatches(entry.target, target);
}

// The table as this process last read it, with the state of the file it came from: while the
// file keeps that state, a call that no entry matches needs no open, lock or read.
struct KnownTable {
    bool valid = false;
    std::string path;
    FileState state;
    std::vector<FaultEntry> entries;
};

std::mutex g_knownMutex;
KnownTable g_known;

// True when the table last read from this file in this state holds no entry for the call.
bool knownToMiss(const std::string& path, const struct stat& info, std::string_view operation, std::wstring_view target)
{
    std::lock_guard lock(g_knownMutex);
    // Without a table for this path and state the answer is unknown, and false sends take to the
    // locked read.
    if (!g_known.valid || g_known.path != path || !(g_known.state == stateOf(info)))
        return false;
    for (const FaultEntry& entry : g_known.entries) {
        if (entryApplies(entry, operation, target))
            return false;
    }
    return true;
}

void rememberTable(const std::string& path, const FileState& state, const std::string& content)
{
    std::lock_guard lock(g_knownMutex);
    // Unless settled accepts the state, the copy is stored as invalid and knownToMiss ignores it.
    g_known.valid = settled(state);
    g_known.path = path;
    g_known.state = state;
    g_known.entries.clear();
    for (const std::string& line : FdIo::splitLines(content)) {
        FaultEntry entry;
        if (parseEntry(line, &entry))
            g_known.entries.push_back(std::move(entry));
    }
}

// Runs work on the file's content under an exclusive lock; work returns the new content or
// nothing to leave it unchanged; seen, when given, receives the content the file then holds and
// the file's state.
template<typename Work>
void withLockedFile(const std::string& path, bool create, Work work,
    const std::function<void(const FileState&, const std::string&)>& seen = {})
{
    if (path.empty())
        return;
    // Creation is optional, so a lookup doesn't leave an empty file behind. O_NOFOLLOW refuses a
    // symbolic link as the last path component.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return;
    // Reading, changing and writing happen under one lock; otherwise two processes could each
    // write back a table without the other's change.
    if (::flock(fd, LOCK_EX) == 0) {
        ::lseek(fd, 0, SEEK_SET);
        std::string content = FdIo::readAll(fd);
        if (work(content))
            replaceContent(fd, content);
        // Taken after the write and before the unlock, so that state and content belong together.
        struct stat info { };
        if (seen && ::fstat(fd, &info) == 0)
            seen(stateOf(info), content);
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
}

// The content of a state file that is only read: a shared lock and no write access needed, so a
// program run by an ordinary user sees the settings too.
std::string readStateFile(const std::string& path)
{
    if (path.empty())
        return {};
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then rejects.
    const FdIo::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info { };
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd.get(), LOCK_SH) != 0)
        return {};
    std::string content = FdIo::readAll(fd.get());
    ::flock(fd.get(), LOCK_UN);
    return content;
}

} // namespace

namespace Faults {

// Returns the code of the first matching entry, or 0 when there is none.
uint32_t take(std::string_view operation, std::wstring_view target)
{
    const std::string path = fileInRoot("faults.txt");
    if (path.empty())
        return 0;
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0 || info.st_size == 0 || knownToMiss(path, info, operation, target))
        return 0;

    uint32_t result = 0;
    withLockedFile(
        path, false,
        [&](std::string& content) {
            std::string kept;
            bool changed = false;
            for (const std::string& line : FdIo::splitLines(content)) {
                FaultEntry entry;
                // After a non-zero code is found the remaining lines are kept as they are, so two
                // "once" entries for the same call take effect one after the other.
                if (result == 0 && parseEntry(line, &entry) && entryApplies(entry, operation, target)) {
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
            // An "always" entry changes nothing, so the file isn't rewritten for it.
            return changed;
        },
        [&](const FileState& state, const std::string& content) { rememberTable(path, state, content); });
    return result;
}

void add(std::string_view operation, uint32_t code, bool once, std::wstring_view target)
{
    const std::string path = fileInRoot("faults.txt");
    withLockedFile(path, true, [&](std::string& content) {
        // New entries go to the end, so an earlier match takes precedence. Neither text may
        // contain a line break, nor the operation a tab, or the line would parse differently.
        content += std::string(operation) + "\t" + std::to_string(code) + "\t" + (once ? "once" : "always") + "\t"
            + toUtf8(target) + "\n";
        return true;
    });
}

void crashPoint(std::wstring_view point)
{
    // The pause keeps this thread from going on should kill return before the signal takes effect.
    if (take("process.crash", point) != 0) {
        // SIGKILL, as a kill would: no handler, no destructor, no buffered write runs.
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
    if (take("process.stop", point) != 0)
        Services::askThisServiceToStop(10000);
}

// Returns the code of the first matching crash or stop entry as a number. Nothing is consumed,
// because the callback returns false.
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

// The last line for a name wins, and only the first "=" splits it. A missing name gives the same
// empty string as an empty value.
std::wstring stateSetting(std::string_view name)
{
    std::wstring value;
    for (const std::string& line : FdIo::splitLines(readStateFile(fileInRoot("settings.txt")))) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos && std::string_view(line).substr(0, equals) == name)
            value = fromUtf8(line.substr(equals + 1));
    }
    return value;
}

// The setting can raise the built-in timeout but not lower it: with 5000 built in, a setting of
// 20000 gives 20000 and one of 1000 leaves 5000.
int machineTimeoutMs(std::string_view name, int builtInMs)
{
    static std::mutex mutex;
    // Results last as long as the process, a missing setting included, so a later setStateSetting
    // has no effect on a name already looked up under the same root.
    static std::map<std::pair<std::wstring, std::string>, int> known;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(stateRoot(), std::string(name));
    auto found = known.find(key);
    if (found == known.end()) {
        const std::wstring text = stateSetting("timeout." + key.second);
        // Nine digits at most keep the value, up to 999999999, within a 32-bit int; any other text
        // counts as 0.
        const bool digits = !text.empty() && text.size() <= 9
            && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        found = known.emplace(key, digits ? static_cast<int>(std::wcstol(text.c_str(), nullptr, 10)) : 0).first;
    }
    return std::max(builtInMs, found->second);
}

void setStateSetting(std::string_view name, std::wstring_view value)
{
    withLockedFile(fileInRoot("settings.txt"), true, [&](std::string& content) {
        std::string kept;
        for (const std::string& line : FdIo::splitLines(content)) {
            const size_t equals = line.find('=');
            // Drops each older line for the name, so the one appended below is its only one; lines
            // without "=" are kept.
            if (equals == std::string::npos || std::string_view(line).substr(0, equals) != name)
                kept += line + "\n";
        }
        kept += std::string(name) + "=" + toUtf8(value) + "\n";
        content = kept;
        return true;
    });
}

} // namespace Platform

/*
 * Writes and reads files that hold one JSON record per line. appendLine opens the folder, then the
 * file relative to it, checks the opened file, and writes under a lock; readLines returns the
 * lines, from which the value functions pick single members by text search. The reader depends on
 * the writer's format: no space after the colon, and strings escaped as quote does it.
 */
#include "jsonlines.h"

#include "fdio.h"
#include "filelocks.h"
#include "statefiles.h"

#include "platform/eventreport.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::JsonLines {
namespace {

constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
// Appenders hold the lock for one write; a lock held longer is someone else's doing.
constexpr unsigned kLockWaitMs = 2000;

// The opening quote in the marker keeps "id" from matching inside "pid". Text inside a quoted
// value cannot match either, because quote puts a backslash before its inner quotes. The position
// may equal the line's length when nothing follows the colon.
bool findValue(const std::string& line, const char* key, size_t* position)
{
    const std::string marker = std::string("\"") + key + "\":";
    const size_t found = line.find(marker);
    if (found == std::string::npos)
        return false;
    *position = found + marker.size();
    return true;
}

} // namespace

std::string quote(const std::wstring& text)
{
    std::string quoted = "\"";
    for (const char c : toUtf8(text)) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

namespace {

void refuse(const std::wstring& path, const std::wstring& reason)
{
    reportEvent(L"untrusted file refused | path=" + path + L" | reason=" + reason);
}

} // namespace

// The line is written as given: no newline is added, so the caller must include it. A path without
// a folder part, or directly under "/", returns false without a report.
bool appendLine(const std::wstring& path, const std::string& line)
{
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos || slash == 0 || !makeDirectories(path.substr(0, slash)))
        return false;
    // The file's folder may belong to an ordinary user: the folder and the file are taken as
    // themselves, and nothing there can make the append wait.
    FdIo::Descriptor folder(::open(toUtf8(path.substr(0, slash)).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        refuse(path, L"folder is not a folder");
        return false;
    }
    const std::string name = toUtf8(path.substr(slash + 1));
    // Opening relative to the folder descriptor keeps the file in the folder just opened, even if
    // the path is renamed meanwhile. O_NONBLOCK makes a FIFO without a reader fail at once instead
    // of waiting.
    FdIo::Descriptor file(::openat(folder.get(), name.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    struct stat info { };
    struct stat folderInfo { };
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // The open may have failed because of a link or FIFO, so the entry itself is looked up by
        // name to report its kind. If nothing is there, the failure stays unreported.
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            refuse(path, L"kind=" + FileLocks::entryKindName(info.st_mode));
        return false;
    }
    // A second link would let the append change a file that also has a name elsewhere; a count of
    // 0 means it was deleted after the open.
    if (info.st_nlink != 1) {
        refuse(path, L"links=" + std::to_wstring(info.st_nlink));
        return false;
    }
    // The folder's owner is looked up only when the file is not the caller's own.
    if (info.st_uid != ::geteuid() && (::fstat(folder.get(), &folderInfo) != 0 || info.st_uid != folderInfo.st_uid)) {
        refuse(path, L"owner=" + std::to_wstring(info.st_uid));
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
        refuse(path, L"larger than " + std::to_wstring(kMaxFileBytes) + L" bytes");
        return false;
    }
    if (!FileLocks::lockWithin(file.get(), kLockWaitMs)) {
        refuse(path, L"lock held by " + FileLocks::describeHolders(file.get()));
        return false;
    }
    // One write: a line of several processes never interleaves with another.
    const bool written = FdIo::writeAll(file.get(), line);
    ::flock(file.get(), LOCK_UN);
    return written;
}

std::vector<std::string> readLines(const std::wstring& path)
{
    std::string content;
    if (!StateFiles::readFile(toUtf8(path), &content, kMaxFileBytes))
        return {};
    return FdIo::splitLines(content);
}

// Conversion stops at the first non-digit, so "12," gives 12. A stored 0 and a missing key look
// the same to the caller.
uint32_t numberValue(const std::string& line, const char* key)
{
    size_t position = 0;
    return findValue(line, key, &position) ? static_cast<uint32_t>(std::strtoul(line.c_str() + position, nullptr, 10))
                                           : 0;
}

bool boolValue(const std::string& line, const char* key)
{
    size_t position = 0;
    return findValue(line, key, &position) && line.compare(position, 4, "true") == 0;
}

std::wstring stringValue(const std::string& line, const char* key)
{
    size_t position = 0;
    if (!findValue(line, key, &position) || position >= line.size() || line[position] != '"')
        return {};
    std::string value;
    // A missing closing quote is tolerated: the value then runs to the end of the line.
    for (size_t i = position + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            value += line[i];
            continue;
        }
        // Stepping over the escaped character here keeps an escaped quote from ending the loop.
        const char escaped = line[++i];
        if (escaped == 'n')
            value += '\n';
        else if (escaped == 'r')
            value += '\r';
        else if (escaped == 't')
            value += '\t';
        else if (escaped == 'u' && i + 4 < line.size()) {
            // One byte is enough because quote uses this form only for codes below 0x20.
            value += static_cast<char>(std::strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else
            value += escaped;
    }
    // Decoding waits until the end because a UTF-8 character may span several passes of the loop.
    return fromUtf8(value);
}

} // namespace Platform::JsonLines

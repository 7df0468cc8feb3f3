/*
 * Stores a shortcut as a UTF-8 text file: a magic first line, then "name=value" lines. The setters
 * change only m_data in memory; save and load are the two calls that touch the disk. Both go
 * through the same field table, save by rendering m_data and renaming a temporary file over the
 * target, load by reading a bounded amount and parsing it back. Each public call first asks Faults
 * for an error to return in place of its work.
 */
#include "platform/shelllink.h"
#include "fdio.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace Platform {
namespace {

constexpr const char* kMagic = "[ZentrovaShellLink]";
// The limit load applies: 65536 bytes are still accepted, one more gives BadFormat.
constexpr size_t kMaxLinkFileSize = 64 * 1024;

struct Field {
    const char* name;
    std::wstring ShellLinkData::*member;
};

// render, parse and the line break check in save all walk this table, so a new string field needs
// just an entry here. iconIndex is a number and is handled by hand in render and parse.
const Field kFields[] = {
    { "Target", &ShellLinkData::target },
    { "Arguments", &ShellLinkData::arguments },
    { "WorkingDirectory", &ShellLinkData::workingDirectory },
    { "Description", &ShellLinkData::description },
    { "IconLocation", &ShellLinkData::iconLocation },
    { "AppUserModelID", &ShellLinkData::appUserModelId },
};

// A break inside a value would end its line early: the description "a\nTarget=b" would read back
// as a second Target.
bool hasLineBreak(const std::wstring& text)
{
    return text.find_first_of(L"\r\n") != std::wstring::npos;
}

std::string render(const ShellLinkData& data)
{
    std::string text = std::string(kMagic) + "\n";
    for (const Field& field : kFields) {
        text += std::string(field.name) + "=" + toUtf8(data.*field.member) + "\n";
        if (field.member == &ShellLinkData::iconLocation)
            text += "IconIndex=" + std::to_string(data.iconIndex) + "\n";
    }
    return text;
}

// Fills a local copy and assigns it at the end, so *data is unchanged on false. Unknown names are
// ignored, absent ones keep their defaults, and the last of a repeated name wins.
bool parse(const std::string& text, ShellLinkData* data)
{
    ShellLinkData parsed;
    bool first = true;
    for (const std::string& line : FdIo::splitLines(text)) {
        if (first) {
            if (line != kMagic)
                return false;
            first = false;
            continue;
        }
        // The first '=' splits the line, so "Arguments=--mode=fast" gives the value "--mode=fast".
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == "IconIndex") {
            // strtol gives 0 for a value that does not start with a number.
            parsed.iconIndex = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
            continue;
        }
        for (const Field& field : kFields) {
            if (name == field.name)
                parsed.*field.member = fromUtf8(value);
        }
    }
    if (first)
        return false;
    *data = parsed;
    return true;
}

} // namespace

uint32_t ShellLinkObject::create(ShellLinkObject* link)
{
    if (const uint32_t fault = Faults::take("shellLink.create", L""))
        return fault;
    *link = ShellLinkObject();
    return Error::Success;
}

// Opens nothing: the result is whatever Faults hands out, and setAppUserModelId writes to m_data
// directly.
uint32_t ShellLinkObject::openPropertyStore()
{
    return Faults::take("shellLink.propertyStore", L"");
}

uint32_t ShellLinkObject::prepareStringValue(std::wstring_view text, std::wstring* value)
{
    if (const uint32_t fault = Faults::take("shellLink.prepareValue", L""))
        return fault;
    *value = std::wstring(text);
    return Error::Success;
}

uint32_t ShellLinkObject::setAppUserModelId(const std::wstring& value)
{
    if (const uint32_t fault = Faults::take("shellLink.storeValue", L""))
        return fault;
    m_data.appUserModelId = value;
    return Error::Success;
}

uint32_t ShellLinkObject::openPersistFile()
{
    return Faults::take("shellLink.persistFile", L"");
}

uint32_t ShellLinkObject::save(const std::wstring& path)
{
    if (const uint32_t fault = Faults::take("shellLink.save", path))
        return fault;
    for (const Field& field : kFields) {
        if (hasLineBreak(m_data.*field.member))
            return Error::InvalidParameter;
    }
    // The path needs a slash and a name after it: "a.lnk" and "/tmp/" are refused. For "/a.lnk"
    // the slash is at 0 and there is no folder to make.
    const size_t slash = path.rfind(L'/');
    if (path.empty() || slash == std::wstring::npos || slash + 1 == path.size())
        return Error::InvalidName;
    // The shell's folders always exist on Windows.
    if (slash > 0 && !makeDirectories(path.substr(0, slash)))
        return errorFromErrno(errno);

    const std::string target = toUtf8(path);
    // Beside the target, so the rename stays in one folder. O_EXCL below makes the open fail if
    // the name is already taken, instead of writing into that file.
    const std::string temporary = target + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errorFromErrno(errno);
    // Synced before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    const bool written = FdIo::writeAll(fd, render(m_data)) && ::fsync(fd) == 0;
    // Kept now because close and unlink may overwrite errno.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return errorFromErrno(writeErrno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        return errorFromErrno(renameErrno);
    }
    return Error::Success;
}

uint32_t ShellLinkObject::load(const std::wstring& path)
{
    if (const uint32_t fault = Faults::take("shellLink.load", path))
        return fault;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errorFromErrno(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            const int readErrno = errno;
            ::close(fd);
            // A directory opens for reading without error and fails only here, at the first read.
            return readErrno == EISDIR ? Error::AccessDenied : errorFromErrno(readErrno);
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<size_t>(count));
        // Checked after each chunk, so text never grows beyond the limit plus 4096 bytes.
        if (text.size() > kMaxLinkFileSize)
            break;
    }
    ::close(fd);
    if (text.size() > kMaxLinkFileSize || !parse(text, &m_data))
        return Error::BadFormat;
    return Error::Success;
}

uint32_t ShellLinkObject::getPath(std::wstring* target) const
{
    if (const uint32_t fault = Faults::take("shellLink.getPath", L""))
        return fault;
    *target = m_data.target;
    return Error::Success;
}

} // namespace Platform

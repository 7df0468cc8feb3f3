/*
 * Reads and replaces small state files whole, and maps "key=value" lines to and from a std::map on
 * top of that. readRecord goes through readFile and writeRecord through replaceFile, so size
 * limit, reporting and swap each have one place. No lock is taken: of two writers to one path, the
 * last rename wins.
 */
#include "statefiles.h"

#include "fdio.h"
#include "filelocks.h"

#include "platform/errors.h"
#include "platform/eventreport.h"
#include "platform/nofollowfiles.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

namespace Platform::StateFiles {

bool readFile(const std::string& path, std::string* content, size_t maxBytes)
{
    const uint32_t code = readFileNoFollow(fromUtf8(path), maxBytes, content);
    if (code == Error::Success)
        return true;
    // A missing file is an ordinary case and stays unreported.
    if (code != Error::FileNotFound && code != Error::PathNotFound) {
        std::wstring reason = L"error " + std::to_wstring(code);
        // This second look only words the report; the refusal stands whatever it finds.
        struct stat info { };
        if (code == Error::InsufficientBuffer)
            reason = L"larger than " + std::to_wstring(maxBytes) + L" bytes";
        else if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            reason = L"kind=" + FileLocks::entryKindName(info.st_mode);
        reportEvent(L"untrusted file refused | path=" + fromUtf8(path) + L" | reason=" + reason);
    }
    return false;
}

uint32_t replaceFile(const std::string& path, std::string_view content)
{
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the X's in place, so temporary then holds the real name for rename and
    // unlink.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errorFromErrno(errno);
    // mkostemp creates the file for its owner alone; fchmod opens it to other readers whatever the
    // umask.
    const bool written = ::fchmod(fd, 0644) == 0 && FdIo::writeAll(fd, content);
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // A failed write is told by the errno saved before close; otherwise errno comes from the
        // close or rename that just failed.
        const uint32_t code = errorFromErrno(written ? errno : writeErrno);
        ::unlink(temporary.c_str());
        return code;
    }
    return Error::Success;
}

bool readRecord(const std::string& path, std::map<std::string, std::string>* record, size_t maxBytes)
{
    // Cleared first, so a failed read leaves an empty record, not the caller's old one.
    record->clear();
    std::string content;
    if (!readFile(path, &content, maxBytes))
        return false;
    for (const std::string& line : FdIo::splitLines(content)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            (*record)[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return true;
}

uint32_t writeRecord(const std::string& path, const std::map<std::string, std::string>& record)
{
    std::string content;
    for (const auto& [key, value] : record) {
        std::string flat = value;
        for (char& c : flat) {
            // A break would start a new line in the file, so "a\nb" is stored as "a b". Keys are
            // written as they are and must hold no '=' or line break.
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        content += key + "=" + flat + "\n";
    }
    return replaceFile(path, content);
}

} // namespace Platform::StateFiles

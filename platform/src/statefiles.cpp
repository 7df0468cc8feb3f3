#include "statefiles.h"

#include "fdio.h"

#include "platform/errors.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::StateFiles {

bool readFile(const std::string& path, std::string* content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    *content = FdIo::readAll(fd);
    ::close(fd);
    return true;
}

uint32_t replaceFile(const std::string& path, std::string_view content)
{
    static std::atomic<unsigned> counter { 0 };
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errorFromErrno(errno);
    const bool written = FdIo::writeAll(fd, content);
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const uint32_t code = errorFromErrno(written ? errno : writeErrno);
        ::unlink(temporary.c_str());
        return code;
    }
    return Error::Success;
}

bool readRecord(const std::string& path, std::map<std::string, std::string>* record)
{
    record->clear();
    std::string content;
    if (!readFile(path, &content))
        return false;
    for (const std::string& line : FdIo::splitLines(content)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            (*record)[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return true;
}

bool writeRecord(const std::string& path, const std::map<std::string, std::string>& record)
{
    std::string content;
    for (const auto& [key, value] : record) {
        std::string flat = value;
        for (char& c : flat) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        content += key + "=" + flat + "\n";
    }
    return replaceFile(path, content) == Error::Success;
}

} // namespace Platform::StateFiles

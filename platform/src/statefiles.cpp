#include "statefiles.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::StateFiles {

bool readRecord(const std::string& path, std::map<std::string, std::string>* record)
{
    record->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            (*record)[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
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
    static std::atomic<unsigned> counter { 0 };
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        ok = count > 0;
        if (ok)
            written += static_cast<size_t>(count);
    }
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

} // namespace Platform::StateFiles

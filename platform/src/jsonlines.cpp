#include "jsonlines.h"

#include "fdio.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Platform::JsonLines {
namespace {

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

bool appendLine(const std::wstring& path, const std::string& line)
{
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos || !makeDirectories(path.substr(0, slash)))
        return false;
    const int fd = ::open(toUtf8(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    ::flock(fd, LOCK_EX);
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return written == line.size();
}

std::vector<std::string> readLines(const std::wstring& path)
{
    std::vector<std::string> lines;
    std::FILE* file = std::fopen(toUtf8(path).c_str(), "re");
    if (!file)
        return lines;
    std::string content;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    std::fclose(file);
    return FdIo::splitLines(content);
}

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
    for (size_t i = position + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            value += line[i];
            continue;
        }
        const char escaped = line[++i];
        if (escaped == 'n')
            value += '\n';
        else if (escaped == 'r')
            value += '\r';
        else if (escaped == 't')
            value += '\t';
        else if (escaped == 'u' && i + 4 < line.size()) {
            value += static_cast<char>(std::strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else
            value += escaped;
    }
    return fromUtf8(value);
}

} // namespace Platform::JsonLines

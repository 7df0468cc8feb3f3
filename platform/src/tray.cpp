#include "platform/tray.h"

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace Platform::Tray {
namespace {

std::mutex& iconsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The icons this process has in the notification area.
std::set<uint32_t>& addedIcons()
{
    static std::set<uint32_t> icons;
    return icons;
}

std::wstring sessionFolder(uint32_t sessionId)
{
    const std::wstring root = stateRoot();
    return (root.empty() ? machineStateDirectory() : root) + L"/sessions/" + std::to_wstring(sessionId);
}

const char* operationName(Operation operation)
{
    switch (operation) {
    case Operation::Add:
        return "add";
    case Operation::Modify:
        return "modify";
    case Operation::Delete:
        return "delete";
    case Operation::SetVersion:
        return "setversion";
    }
    return "";
}

std::string jsonString(const std::wstring& text)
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

// Reads the value after "key": in one of our own lines (numbers and strings only).
bool findValue(const std::string& line, const char* key, size_t* position)
{
    const std::string marker = std::string("\"") + key + "\":";
    const size_t found = line.find(marker);
    if (found == std::string::npos)
        return false;
    *position = found + marker.size();
    return true;
}

uint32_t numberValue(const std::string& line, const char* key)
{
    size_t position = 0;
    return findValue(line, key, &position) ? static_cast<uint32_t>(std::strtoul(line.c_str() + position, nullptr, 10))
                                           : 0;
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

} // namespace

bool notifyIcon(Operation operation, const IconData& data)
{
    {
        std::lock_guard lock(iconsMutex());
        std::set<uint32_t>& icons = addedIcons();
        const bool added = icons.count(data.iconId) != 0;
        switch (operation) {
        case Operation::Add:
            if (added || Faults::take("tray.add", data.tip) != 0)
                return false;
            icons.insert(data.iconId);
            break;
        case Operation::Modify:
            if (!added || Faults::take("tray.modify", data.tip) != 0)
                return false;
            break;
        case Operation::SetVersion:
            if (!added)
                return false;
            break;
        case Operation::Delete:
            if (!added)
                return false;
            icons.erase(data.iconId);
            break;
        }
    }
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ",\"icon_id\":%u,\"operation\":\"%s\",\"process\":%u,", data.iconId,
        operationName(operation), static_cast<unsigned>(::getpid()));
    const std::string line = "{\"fields\":" + std::to_string(data.fields)
        + ",\"flags\":" + std::to_string(data.balloonFlags) + numbers + "\"text\":" + jsonString(data.text)
        + ",\"tip\":" + jsonString(data.tip) + ",\"title\":" + jsonString(data.title)
        + ",\"version\":" + std::to_string(data.version) + "}\n";
    // The call stands for the shell's answer; the record is what the user would have seen.
    appendLine(trayFilePath(currentSessionId()), line);
    return true;
}

std::wstring trayFilePath(uint32_t sessionId)
{
    return sessionFolder(sessionId) + L"/tray.jsonl";
}

std::vector<TrayRecord> readTrayRecords(uint32_t sessionId)
{
    std::vector<TrayRecord> records;
    std::FILE* file = std::fopen(toUtf8(trayFilePath(sessionId)).c_str(), "re");
    if (!file)
        return records;
    std::string content;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    std::fclose(file);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        TrayRecord record;
        record.processId = numberValue(line, "process");
        record.operation = stringValue(line, "operation");
        record.iconId = numberValue(line, "icon_id");
        record.tip = stringValue(line, "tip");
        record.title = stringValue(line, "title");
        record.text = stringValue(line, "text");
        record.fields = numberValue(line, "fields");
        record.flags = numberValue(line, "flags");
        record.version = numberValue(line, "version");
        records.push_back(record);
    }
    return records;
}

} // namespace Platform::Tray

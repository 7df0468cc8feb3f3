/*
 * Plays the notification area for one process and logs what it was asked to show. notifyIcon
 * checks an operation against the set of icons this process has added, then appends it as a JSON
 * line to the session's file; readTrayRecords turns such lines back into structs. The mutex guards
 * the set alone and is released before the line is written.
 */
#include "platform/tray.h"

#include "jsonlines.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/sessions.h"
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

// A local static is built on first use, so it is ready even for a call made during static
// initialization.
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

// These words go into the file and come back as TrayRecord::operation, so changing one changes the
// format for its readers.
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

} // namespace

// Add needs an id that is not yet present, the other operations one that is. A false result means
// the operation was refused or its record could not be written.
bool notifyIcon(Operation operation, const IconData& data)
{
    {
        std::lock_guard lock(iconsMutex());
        std::set<uint32_t>& icons = addedIcons();
        const bool added = icons.count(data.iconId) != 0;
        switch (operation) {
        case Operation::Add:
            // The set is tested first, so Faults is not asked about a duplicate Add.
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
    // Two numbers of up to ten digits and an operation of at most ten letters make about 70
    // characters, well within the buffer.
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ",\"icon_id\":%u,\"operation\":\"%s\",\"process\":%u,", data.iconId,
        operationName(operation), static_cast<unsigned>(::getpid()));
    // readTrayRecords looks values up by these key names, so both must change together. The free
    // texts go through quote; balloonFlags is stored as "flags".
    const std::string line = "{\"fields\":" + std::to_string(data.fields)
        + ",\"flags\":" + std::to_string(data.balloonFlags) + numbers + "\"text\":" + JsonLines::quote(data.text)
        + ",\"tip\":" + JsonLines::quote(data.tip) + ",\"title\":" + JsonLines::quote(data.title)
        + ",\"version\":" + std::to_string(data.version) + "}\n";
    // The call stands for the shell's answer; the record is what the user would have seen, so a
    // call whose record cannot be written was not seen and is refused.
    if (JsonLines::appendLine(trayFilePath(currentSessionId()), line))
        return true;
    // The icon was entered before the write, so it is taken out again; otherwise a retry would be
    // refused as a duplicate.
    if (operation == Operation::Add) {
        std::lock_guard lock(iconsMutex());
        addedIcons().erase(data.iconId);
    }
    return false;
}

std::wstring trayFilePath(uint32_t sessionId)
{
    return sessionDirectory(sessionId) + L"/tray.jsonl";
}

// Gives the history in file order, not the icons now present; for those a caller has to replay the
// operations.
std::vector<TrayRecord> readTrayRecords(uint32_t sessionId)
{
    using JsonLines::numberValue;
    using JsonLines::stringValue;
    std::vector<TrayRecord> records;
    for (const std::string& line : JsonLines::readLines(trayFilePath(sessionId))) {
        TrayRecord record;
        // Each process keeps its own set, so an icon id identifies an icon only together with this
        // number.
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

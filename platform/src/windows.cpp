/*
 * Keeps the session's windows as one record file each, named by the handle, in a folder that the
 * session's processes share. Creating a window writes its record, and only the owning process may
 * then show, hide or destroy it. Listing windows and asking one to close first check that the
 * recorded process still runs, and remove the record if it does not. A close request reaches the
 * owner as a signal.
 */
#include "platform/windows.h"

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/sessions.h"
#include "platform/text.h"
#include "fdio.h"
#include "procfs.h"
#include "statefiles.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace Platform {
namespace {

// The id and start time together name one process, since the system reuses ids. An id of 0 marks
// an unusable record.
struct WindowRecord {
    uint32_t processId = 0;
    uint64_t startTime = 0;
    bool visible = false;
    std::string title;
};

std::string windowsFolder()
{
    return toUtf8(sessionDirectory(currentSessionId())) + "/windows";
}

std::string windowPath(WindowHandle handle)
{
    return windowsFolder() + "/" + std::to_string(handle);
}

// The session's folder belongs to its user, who could put a link where the table should be: the
// table is used only as the folder it is, never through a link.
FdIo::Descriptor openWindowsFolder()
{
    return FdIo::Descriptor(::open(windowsFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool removeWindowRecord(WindowHandle handle)
{
    const FdIo::Descriptor folder = openWindowsFolder();
    // The name is resolved inside the folder just opened, not through its path a second time.
    return folder.get() >= 0 && ::unlinkat(folder.get(), std::to_string(handle).c_str(), 0) == 0;
}

bool readWindow(WindowHandle handle, WindowRecord* window)
{
    std::map<std::string, std::string> record;
    if (!StateFiles::readRecord(windowPath(handle), &record))
        return false;
    // A missing key reads as empty text and so as 0; without a process id the whole record is
    // refused.
    window->processId = static_cast<uint32_t>(std::strtoul(record["pid"].c_str(), nullptr, 10));
    window->startTime = std::strtoull(record["start"].c_str(), nullptr, 10);
    window->visible = record["visible"] == "1";
    window->title = record["title"];
    return window->processId != 0;
}

uint32_t writeWindow(WindowHandle handle, const WindowRecord& window)
{
    // The keys must match those readWindow looks up.
    return StateFiles::writeRecord(windowPath(handle),
        {
            { "pid", std::to_string(window.processId) },
            { "start", std::to_string(window.startTime) },
            { "visible", window.visible ? "1" : "0" },
            { "title", window.title },
        });
}

// A window whose process has ended (or whose id now names another process) is gone.
bool readLiveWindow(WindowHandle handle, WindowRecord* window)
{
    if (!readWindow(handle, window))
        return false;
    if (Procfs::isSameLiveProcess(window->processId, window->startTime))
        return true;
    // A process that ended without destroyWindow cannot clean up, so whoever next looks at its
    // record does.
    removeWindowRecord(handle);
    return false;
}

bool ownWindow(WindowHandle handle, WindowRecord* window)
{
    // A missing record and another process's window give the same false, and callers report both
    // as an invalid handle.
    return readWindow(handle, window) && window->processId == currentProcessId();
}

} // namespace

uint32_t createWindow(const std::wstring& title, bool visible, WindowHandle* handle)
{
    static std::atomic<uint32_t> counter { 0 };
    *handle = 0;
    Procfs::ProcessStat self;
    if (!Procfs::readStat(currentProcessId(), &self))
        return Error::AccessDenied;
    // The open confirms that the folder is a real one before a record is written into it.
    if (!makeDirectories(fromUtf8(windowsFolder())) || openWindowsFolder().get() < 0)
        return errorFromErrno(errno);
    WindowRecord window;
    window.processId = currentProcessId();
    window.startTime = self.startTime;
    window.visible = visible;
    window.title = toUtf8(title);
    // The process id above the low 16 bits keeps handles of different processes apart, as each
    // process counts for itself. The first window of process 1234 gets 1234 * 65536 + 1 =
    // 80871425.
    const WindowHandle candidate = (static_cast<WindowHandle>(window.processId) << 16) | (++counter & 0xFFFF);
    if (const uint32_t code = writeWindow(candidate, window))
        return code;
    *handle = candidate;
    return Error::Success;
}

uint32_t showWindow(WindowHandle handle, bool visible)
{
    WindowRecord window;
    if (!ownWindow(handle, &window))
        return Error::InvalidWindowHandle;
    // The whole record is rewritten, so the title and start time come from the one just read.
    window.visible = visible;
    return writeWindow(handle, window);
}

uint32_t destroyWindow(WindowHandle handle)
{
    WindowRecord window;
    if (!ownWindow(handle, &window))
        return Error::InvalidWindowHandle;
    return removeWindowRecord(handle) ? Error::Success : errorFromErrno(errno);
}

std::vector<WindowInfo> enumerateWindows()
{
    std::vector<WindowInfo> windows;
    FdIo::Descriptor opened = openWindowsFolder();
    DIR* folder = opened.get() >= 0 ? ::fdopendir(opened.get()) : nullptr;
    // A folder that cannot be opened lists as no windows. If only fdopendir failed, the descriptor
    // is still held by opened, which closes it.
    if (!folder)
        return windows;
    opened.release(); // the listing owns it now
    while (const dirent* item = ::readdir(folder)) {
        char* end = nullptr;
        const unsigned long long handle = std::strtoull(item->d_name, &end, 10);
        // Skips "." and "..", which parse as 0, and names with anything after the digits.
        if (handle == 0 || *end != '\0')
            continue;
        WindowRecord window;
        if (!readLiveWindow(handle, &window))
            continue;
        windows.push_back({ handle, window.processId, window.visible, fromUtf8(window.title) });
    }
    ::closedir(folder);
    return windows;
}

uint32_t postCloseRequest(WindowHandle handle)
{
    WindowRecord window;
    if (!readLiveWindow(handle, &window))
        return Error::InvalidWindowHandle;
    // A hidden window gets no signal, yet the request counts as done.
    if (!window.visible)
        return Error::Success;
    ProcessHandle process;
    if (ProcessHandle::open(window.processId, &process) != Error::Success)
        return Error::InvalidWindowHandle;
    // The handle was opened before this check, so a reused id cannot slip in between.
    if (!Procfs::isSameLiveProcess(window.processId, window.startTime))
        return Error::InvalidWindowHandle;
    // The signal goes to the whole process, not to one of its windows.
    const uint32_t result = process.sendSignal(SIGTERM);
    // A process the caller may not signal is reported like a window that does not exist.
    return result == Error::AccessDenied ? Error::InvalidWindowHandle : result;
}

} // namespace Platform

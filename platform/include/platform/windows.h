#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Top-level windows. A process declares its windows, visible or hidden, in the window table of
// its session; the table forgets the windows of processes that have ended. A close request
// (WM_CLOSE) to a visible window asks its process to close (SIGTERM); a hidden window takes the
// request and ignores it.
namespace Platform {

using WindowHandle = uint64_t;

struct WindowInfo {
    WindowHandle handle = 0;
    uint32_t processId = 0;
    bool visible = false;
    std::wstring title;
};

// Declares a top-level window of the current process in its session.
uint32_t createWindow(const std::wstring& title, bool visible, WindowHandle* handle);
uint32_t showWindow(WindowHandle handle, bool visible);
uint32_t destroyWindow(WindowHandle handle);

// EnumWindows: the live top-level windows of the caller's session (its desktop).
std::vector<WindowInfo> enumerateWindows();

// PostMessage(hwnd, WM_CLOSE): 1400 when the window does not exist (any more).
uint32_t postCloseRequest(WindowHandle handle);

} // namespace Platform

#include "helpercommands.h"

#include <platform/dialogs.h>
#include <platform/remotedesktop.h>
#include <platform/sessions.h>
#include <platform/tray.h>
#include <platform/windows.h>

#include <cstdio>
#include <map>

// What root's programs read and append in a session's folder, one call each, so that a test can
// run it in a process it kills when the call outlives its bound.
namespace {

void sendAndReadMessages()
{
    Platform::SessionMessage box;
    box.title = L"Zentrova update";
    box.text = L"An update is being installed.";
    uint32_t response = 0;
    Platform::sendSessionMessage(1, box, &response);
    Platform::readSessionMessages(1);
}

void showAndReadDialog()
{
    Platform::Dialogs::messageBox(L"Zentrova has been uninstalled.", L"Uninstall Complete",
        Platform::Dialogs::Buttons::Ok, Platform::Dialogs::Icon::Information, false);
    Platform::Dialogs::readDialogRecords(1);
}

void addAndRemoveTrayIcon()
{
    Platform::Tray::IconData icon;
    icon.iconId = 7;
    icon.tip = L"Zentrova";
    Platform::Tray::notifyIcon(Platform::Tray::Operation::Add, icon);
    Platform::Tray::notifyIcon(Platform::Tray::Operation::Delete, icon);
    Platform::Tray::readTrayRecords(1);
}

void readSessionRecords()
{
    Platform::SessionInfo session;
    Platform::readSession(1, &session);
    std::vector<Platform::SessionInfo> sessions;
    Platform::enumerateSessions(&sessions);
}

// session-call message|dialog|tray|windows|record: makes the call in session 1 (the caller's
// ZENTROVA_PLATFORM_SESSION), printing what it reported and "done" once it returned.
int runSessionCall(const std::vector<std::string>& arguments)
{
    static const std::map<std::string, void (*)()> calls {
        { "message", &sendAndReadMessages },
        { "dialog", &showAndReadDialog },
        { "tray", &addAndRemoveTrayIcon },
        { "windows", [] { Platform::enumerateWindows(); } },
        { "record", &readSessionRecords },
    };
    const auto call = arguments.size() == 1 ? calls.find(arguments[0]) : calls.end();
    if (call == calls.end())
        return 64;
    printReportedEvents();
    call->second();
    std::printf("done\n");
    return 0;
}

const HelperCommandRegistration sessionCallCommand("session-call", &runSessionCall);

} // namespace

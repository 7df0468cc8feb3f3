#include "helpercommands.h"

#include "notifierclient.h"

#include <platform/pipes.h>
#include <platform/text.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace Pipes = Platform::Pipes;

// notify-send TYPE TITLE MESSAGE TIMEOUT_MS [--silent]: plays the service program sending one
// message to the notifiers; prints "result=0|1" and the error, and exits at once.
int runNotifySend(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 4)
        return 64;
    int argc = 1;
    char name[] = "notify-send";
    char* argv[] = { name, nullptr };
    QCoreApplication application(argc, argv);
    UpdateCore::NotifierMessage message;
    message.type = QString::fromStdString(arguments[0]);
    message.title = QString::fromStdString(arguments[1]);
    message.message = QString::fromStdString(arguments[2]);
    message.suppressPopup = arguments.size() > 4 && arguments[4] == "--silent";
    QString error;
    const bool sent = UpdateCore::NotifierClient::sendMessage(message, &error, std::stoi(arguments[3]));
    std::printf("result=%d\nerror=%s\n", sent ? 1 : 0, error.toStdString().c_str());
    std::fflush(stdout);
    return sent ? 0 : 1;
}

// notifier-serve PIPE OUTPUT [--count N] [--accept-delay MS] [--expect-client PATH]
// [--close-unread 1] [--client-wait MS]: plays a notifier serving its session's pipe for N clients
// (1 by default), ending early when no client comes within the wait (20000 ms by default).
// Prints "ready" once the pipe exists; takes each client only after the delay, then appends a
// line per client to OUTPUT: "pipe=.. read=CODE accepted=0|1 client=IMAGE message=BYTES"
// (accepted: the client's image is PATH and it was still there to be identified). With
// --close-unread it closes each connection once the message has arrived, without reading it.
int runNotifierServe(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    const std::wstring pipeName = Platform::fromUtf8(arguments[0]);
    int count = 1;
    int acceptDelayMs = 0;
    std::wstring expectedClient;
    bool closeUnread = false;
    int clientWaitMs = 20000;
    for (size_t i = 2; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--count")
            count = std::stoi(arguments[i + 1]);
        else if (arguments[i] == "--accept-delay")
            acceptDelayMs = std::stoi(arguments[i + 1]);
        else if (arguments[i] == "--expect-client")
            expectedClient = Platform::fromUtf8(arguments[i + 1]);
        else if (arguments[i] == "--close-unread")
            closeUnread = arguments[i + 1] == "1";
        else if (arguments[i] == "--client-wait")
            clientWaitMs = std::stoi(arguments[i + 1]);
    }
    Pipes::PipeServer server;
    if (const uint32_t created = server.createInstance(pipeName)) {
        std::printf("create=%u\n", created);
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int served = 0; served < count; ++served) {
        std::this_thread::sleep_for(std::chrono::milliseconds(acceptDelayMs));
        Pipes::PipeConnection connection;
        if (server.waitForClient(&connection, clientWaitMs) != 0)
            return 4;
        std::string message;
        uint32_t read = 0;
        if (closeUnread)
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the message is there by then
        else
            read = connection.readMessage(&message, 65536, 10000);
        const Pipes::PeerProcess& client = connection.client();
        const bool accepted = !client.imagePath.empty() && client.imagePath == expectedClient;
        std::ofstream(arguments[1], std::ios::app)
            << "pipe=" << arguments[0] << " read=" << read << " accepted=" << (accepted ? 1 : 0)
            << " client=" << Platform::toUtf8(client.imagePath) << " message=" << message << "\n";
    }
    server.close();
    return 0;
}

const HelperCommandRegistration notifySendCommand("notify-send", &runNotifySend);
const HelperCommandRegistration notifierServeCommand("notifier-serve", &runNotifierServe);

} // namespace

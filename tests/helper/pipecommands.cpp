#include "helpercommands.h"

#include <platform/pipes.h>
#include <platform/text.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace Pipes = Platform::Pipes;

void printPeer(const char* role, const Pipes::PeerProcess& peer)
{
    std::printf(
        "%s pid=%u uid=%u image=%s\n", role, peer.processId, peer.userId, Platform::toUtf8(peer.imagePath).c_str());
}

// pipe-send NAME MESSAGE TIMEOUT_MS [--bytes N] [--announce FILE]
// Waits for the pipe, connects, sends MESSAGE (or N bytes of "x") and waits for the server to
// close. Prints the server and "result=CODE closed=0|1"; exits 0 when the message was written.
int runPipeSend(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 3)
        return 64;
    const std::wstring name = Platform::fromUtf8(arguments[0]);
    std::string message = arguments[1];
    const uint32_t timeout = static_cast<uint32_t>(std::stoul(arguments[2]));
    std::string announce;
    for (size_t i = 3; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--bytes")
            message.assign(std::stoul(arguments[i + 1]), 'x');
        else if (arguments[i] == "--announce")
            announce = arguments[i + 1];
    }
    if (const uint32_t waited = Pipes::waitNamedPipe(name, timeout)) {
        std::printf("wait=%u\n", waited);
        return 2;
    }
    Pipes::PipeClient client;
    if (const uint32_t connected = client.connect(name)) {
        std::printf("connect=%u\n", connected);
        return 3;
    }
    printPeer("server", client.server());
    if (!announce.empty())
        std::ofstream(announce) << "connected\n";
    bool closed = false;
    const uint32_t result = client.sendMessage(message, timeout, &closed);
    std::printf("result=%u closed=%d\n", result, closed ? 1 : 0);
    return result == 0 ? 0 : 4;
}

// pipe-hold NAME MILLISECONDS: connects and stays for a while without sending anything.
int runPipeHold(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    const std::wstring name = Platform::fromUtf8(arguments[0]);
    Pipes::PipeClient client;
    if (Pipes::waitNamedPipe(name, 10000) != 0 || client.connect(name) != 0)
        return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arguments[1])));
    return 0;
}

// pipe-serve NAME OUTPUT: serves one client of the pipe and writes who it was and what it sent.
int runPipeServe(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    Pipes::PipeServer server;
    if (const uint32_t created = server.createInstance(Platform::fromUtf8(arguments[0]))) {
        std::printf("create=%u\n", created);
        return 3;
    }
    Pipes::PeerProcess client;
    if (server.waitForClient(&client, 20000) != 0)
        return 4;
    std::string message;
    const uint32_t read = server.readMessage(&message, 65536, 10000);
    std::ofstream(arguments[1]) << "client pid=" << client.processId << " uid=" << client.userId
                                << " image=" << Platform::toUtf8(client.imagePath) << "\nread=" << read
                                << "\nmessage=" << message << "\n";
    server.close();
    return 0;
}

const HelperCommandRegistration pipeSendCommand("pipe-send", &runPipeSend);
const HelperCommandRegistration pipeHoldCommand("pipe-hold", &runPipeHold);
const HelperCommandRegistration pipeServeCommand("pipe-serve", &runPipeServe);

} // namespace

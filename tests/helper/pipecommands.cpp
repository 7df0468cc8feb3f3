#include "helpercommands.h"

#include <platform/errors.h>
#include <platform/pipes.h>
#include <platform/text.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace Pipes = Platform::Pipes;

void printPeer(const char* role, const Pipes::PeerProcess& peer)
{
    std::printf(
        "%s pid=%u uid=%u image=%s\n", role, peer.processId, peer.userId, Platform::toUtf8(peer.imagePath).c_str());
}

// pipe-send NAME MESSAGE TIMEOUT_MS [--bytes N] [--announce FILE]
// Waits for the pipe, connects, sends MESSAGE (or N bytes of "x") and waits for the server to
// close. Prints the server and "result=CODE"; exits 0 when the server read the message to its end.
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
    const uint32_t result = client.sendMessage(message, timeout);
    std::printf("result=%u\n", result);
    return result == 0 ? 0 : 4;
}

// pipe-hold NAME MILLISECONDS: connects, prints "ready" and stays for a while without sending
// anything.
int runPipeHold(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    const std::wstring name = Platform::fromUtf8(arguments[0]);
    Pipes::PipeClient client;
    if (Pipes::waitNamedPipe(name, 10000) != 0 || client.connect(name) != 0)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arguments[1])));
    return 0;
}

// pipe-send-many NAME COUNT TIMEOUT_MS: COUNT processes of this program, released together,
// each send {"message":"m","title":"sender N","type":"info"} (N from 1). Prints a line
// "sender N exit=CODE" per sender: 0 when the server read the message to its end, 2 no pipe,
// 3 no connection, 4 a failed send.
int runPipeSendMany(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 3)
        return 64;
    const std::wstring name = Platform::fromUtf8(arguments[0]);
    const int count = std::stoi(arguments[1]);
    const auto timeout = static_cast<uint32_t>(std::stoul(arguments[2]));
    int release[2];
    if (::pipe(release) != 0)
        return 70;
    std::vector<pid_t> senders;
    for (int i = 1; i <= count; ++i) {
        const pid_t child = ::fork();
        if (child < 0)
            break;
        if (child == 0) {
            ::close(release[1]);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) { }
            if (Pipes::waitNamedPipe(name, timeout) != 0)
                ::_exit(2);
            Pipes::PipeClient client;
            if (client.connect(name) != 0)
                ::_exit(3);
            const std::string message
                = R"({"message":"m","title":"sender )" + std::to_string(i) + R"(","type":"info"})";
            ::_exit(client.sendMessage(message, timeout) == 0 ? 0 : 4);
        }
        senders.push_back(child);
    }
    ::close(release[0]);
    ::close(release[1]); // every sender starts now
    for (size_t i = 0; i < senders.size(); ++i) {
        int status = 0;
        ::waitpid(senders[i], &status, 0);
        std::printf("sender %zu exit=%d\n", i + 1, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return senders.size() == static_cast<size_t>(count) ? 0 : 5;
}

// pipe-flood NAME COUNT: connects COUNT times, one after another, closing each connection at
// once (waiting while the pipe is busy). Prints "connections=N".
int runPipeFlood(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    const std::wstring name = Platform::fromUtf8(arguments[0]);
    const int count = std::stoi(arguments[1]);
    int connections = 0;
    for (int i = 0; i < count; ++i) {
        Pipes::PipeClient client;
        uint32_t code = 0;
        for (int tries = 0; tries < 1000 && (code = client.connect(name)) == Platform::Error::PipeBusy; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (code == 0)
            ++connections;
    }
    std::printf("connections=%d\n", connections);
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
    Pipes::PipeConnection connection;
    if (server.waitForClient(&connection, 60000) != 0)
        return 4;
    std::string message;
    const uint32_t read = connection.readMessage(&message, 65536, 30000);
    const Pipes::PeerProcess& client = connection.client();
    std::ofstream(arguments[1]) << "client pid=" << client.processId << " uid=" << client.userId
                                << " image=" << Platform::toUtf8(client.imagePath) << "\nread=" << read
                                << "\nmessage=" << message << "\n";
    connection.close();
    server.close();
    return 0;
}

const HelperCommandRegistration pipeSendCommand("pipe-send", &runPipeSend);
const HelperCommandRegistration pipeHoldCommand("pipe-hold", &runPipeHold);
const HelperCommandRegistration pipeServeCommand("pipe-serve", &runPipeServe);
const HelperCommandRegistration pipeSendManyCommand("pipe-send-many", &runPipeSendMany);
const HelperCommandRegistration pipeFloodCommand("pipe-flood", &runPipeFlood);

} // namespace

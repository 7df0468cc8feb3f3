#pragma once

#include "platform/fileidentity.h"
#include "platform/owneddescriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Named pipes "\\.\pipe\NAME" as AF_UNIX stream sockets at "<state root>/pipes/NAME" (under the
// machine state without a state root). The folder is shared by every user, like /tmp (mode
// 1777), and sockets are 0666: who may talk to whom is for the two ends to check with the peer
// process each side is given (process id and user from SO_PEERCRED, image from /proc/PID/exe).
//
// A connection carries one message: the client writes it whole and marks its end
// (sendMessage); the server reads to that end (readMessage) and closes. The server's listening
// instance stays while it serves: clients that connect meanwhile wait in a bounded queue
// (kQueuedClients) until the server takes them (waitForClient), as a Windows pipe server keeps
// further instances; beyond the queue a client finds the pipe busy.
//
// All calls block with deadlines; nothing uses Qt. Fault table: "pipe.create" and
// "pipe.connect", with the pipe name as target.
namespace Platform::Pipes {

// The process at the other end, identified when the connection was made.
struct PeerProcess {
    uint32_t processId = 0;
    uint32_t userId = UINT32_MAX;
    // "/"-separated image path; empty when it could not be read or the process is gone (an
    // ended process's id is never resolved to whatever runs under it later).
    std::wstring imagePath;
    // The image file itself, known under the same conditions as imagePath.
    FileIdentity imageIdentity;
};

// Clients that may wait for the server to take them.
constexpr int kQueuedClients = 255;

// The socket path of a pipe name; empty when the name is not "\\.\pipe\" plus a plain name.
std::wstring pipeSocketPath(std::wstring_view pipeName);

// WaitNamedPipe: 0 once a server instance exists; 2 when none appeared within the time-out (0
// means the default of 50 ms); 123 for a bad name.
uint32_t waitNamedPipe(std::wstring_view pipeName, uint32_t timeoutMs);

class PipeClient {
public:
    PipeClient() = default;
    PipeClient(PipeClient&& other) noexcept = default;
    PipeClient& operator=(PipeClient&& other) noexcept = default;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // CreateFile on the pipe: 2 when no instance exists, 231 when the instance already has a
    // client waiting, 123 for a bad name.
    uint32_t connect(std::wstring_view pipeName);
    bool isConnected() const { return m_fd.isValid(); }
    // The server process (GetNamedPipeServerProcessId plus its image).
    const PeerProcess& server() const { return m_server; }

    // Writes the whole message, marks its end, then waits until the server closes the
    // connection: the server identifies this process only after it has read. 0 when the server
    // read the message to its end (end-of-file); 109 when the connection was reset or closed
    // before that (the message was refused or lost: the server closed it unread, or the pipe
    // went away with it still queued); 258 when the write or the server's close did not come
    // within the time-out. Only 0 means the message was received.
    uint32_t sendMessage(std::string_view message, uint32_t timeoutMs);

    void close();

private:
    OwnedDescriptor m_fd;
    PeerProcess m_server;
};

// One client taken from a server instance.
class PipeConnection {
public:
    PipeConnection() = default;
    PipeConnection(PipeConnection&& other) noexcept = default;
    PipeConnection& operator=(PipeConnection&& other) noexcept = default;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    bool isConnected() const { return m_fd.isValid(); }
    // The client process (GetNamedPipeClientProcessId plus its image).
    const PeerProcess& client() const { return m_client; }

    // Reads the client's message to its end: 0 with the bytes; 109 when the client closed
    // without sending anything; 234 when it sends more than maxBytes; 258 when the message has
    // not ended within the time-out. Nothing is read beyond maxBytes + 1.
    uint32_t readMessage(std::string* message, size_t maxBytes, uint32_t timeoutMs);

    // DisconnectNamedPipe: a client that was read to the end sees end-of-file, one that was
    // not sees the connection reset.
    void close();

private:
    friend class PipeServer;
    OwnedDescriptor m_fd;
    PeerProcess m_client;
};

class PipeServer {
public:
    PipeServer() = default;
    ~PipeServer();
    PipeServer(PipeServer&& other) noexcept = default;
    PipeServer& operator=(PipeServer&& other) noexcept;
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // CreateNamedPipe: the listening instance. Whatever is found at the path is removed first, as a
    // squatted name goes on Windows when its holder's handles close: a socket left by a process
    // that ended (the caller must hold the lock that makes it the pipe's only server), or a file,
    // FIFO, link, socket or empty folder another user planted there (only root may remove another
    // user's entry from the shared, sticky folder). What cannot be removed (another user's entry for
    // an ordinary user, a folder with contents) fails the creation (5, or the removal's error), and
    // foundEntry() then says what and whose it was. 123 for a bad name, 206 when the socket path
    // is too long for a Unix socket.
    uint32_t createInstance(std::wstring_view pipeName);
    bool isListening() const { return m_listenFd.isValid(); }

    // What the last createInstance found at the pipe's path before it made its socket.
    struct FoundEntry {
        bool present = false;
        std::wstring kind; // "socket", "file", "FIFO", "link", "folder", "device"
        uint32_t ownerId = UINT32_MAX;
        bool removed = false;
    };
    const FoundEntry& foundEntry() const { return m_found; }

    // ConnectNamedPipe: takes the next client (timeoutMs < 0: waits for ever; 258 when it runs
    // out) and identifies it. The instance goes on listening, so the connection can be served
    // on another thread while further clients queue.
    uint32_t waitForClient(PipeConnection* connection, int timeoutMs = -1);

    // Closes the instance and removes its name; clients still queued see their connection reset.
    void close();

private:
    OwnedDescriptor m_listenFd;
    std::string m_socketPath;
    uint64_t m_socketDevice = 0;
    uint64_t m_socketInode = 0;
    FoundEntry m_found;
};

} // namespace Platform::Pipes

/*
 * Carries named-pipe messages over UNIX stream sockets in a shared folder. PipeServer binds a
 * socket at the path derived from the pipe name and fills a PipeConnection for an accepted client;
 * PipeClient connects and sends. A connection carries one message in one direction: the client
 * marks its end by shutting down its sending side, then waits for the server to close. The server
 * must therefore read to the end before closing, since closing with unread data reaches the client
 * as a reset. Both sides record the peer's identity when the connection is made.
 */
#include "platform/pipes.h"

#include "platform/sharedfolders.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "procfs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#ifndef SO_PEERPIDFD
// Supplies the option number when the system headers lack it. A kernel that does not know it fails
// the getsockopt, and identifyPeer falls back to comparing start times.
#define SO_PEERPIDFD 77
#endif

namespace Platform::Pipes {
namespace {

constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

using Clock = std::chrono::steady_clock;

std::wstring pipesDirectory()
{
    return sharedFolderPath(SharedFolder::Pipes);
}

uint32_t socketAddress(std::wstring_view pipeName, sockaddr_un* address, std::string* path)
{
    const std::wstring socketPath = pipeSocketPath(pipeName);
    if (socketPath.empty())
        return Error::InvalidName;
    *path = toUtf8(socketPath);
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The equal case is refused too, because the terminating zero needs a byte: with the 108-byte
    // sun_path of Linux, a path may have 107 bytes.
    if (path->size() >= sizeof address->sun_path)
        return Error::FilenameTooLong;
    std::memcpy(address->sun_path, path->c_str(), path->size() + 1);
    return Error::Success;
}

int remainingMs(Clock::time_point deadline)
{
    // Rounded up, so that 0.4 ms left counts as 1. Rounded down it would be 0, and waits would end
    // before their deadline. The cap keeps the value within int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for the events until the deadline: true when they came.
bool pollUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd descriptor = { fd, events, 0 };
        // The time left is worked out anew after each interruption, so signals do not stretch the
        // wait.
        const int ready = ::poll(&descriptor, 1, remainingMs(deadline));
        // poll also returns for an error or a hang-up, so true does not promise data or room; the
        // next socket call tells.
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true; // let the following call report the error
    }
}

// Gives the time since boot in clock ticks, the unit in which Linux states a process's start time,
// so the two can be compared. At 100 ticks a second, 12.345 s becomes 1200 + 34 = 1234.
uint64_t bootTimeTicks()
{
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t ticksPerSecond = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<uint64_t>(now.tv_sec) * ticksPerSecond
        + static_cast<uint64_t>(now.tv_nsec) * ticksPerSecond / 1000000000u;
}

// The peer's image is only trusted while the peer provably is the process that connected.
PeerProcess identifyPeer(int fd)
{
    // Taken before the peer is looked up: a process that starts later than this cannot have made
    // the connection.
    const uint64_t connectedBy = bootTimeTicks();
    PeerProcess peer;
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // The kernel recorded these credentials when the peer connected or began to listen. Without a
    // usable process id the result stays empty.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return peer;
    peer.processId = static_cast<uint32_t>(credentials.pid);
    peer.userId = credentials.uid;

    std::wstring image;
    FileIdentity identity;
    ProcessHandle process;
    // These reads go by process id, which may have passed to another process by now. The result is
    // held back until one of the checks below confirms it.
    const bool read = ProcessHandle::open(peer.processId, &process) == 0 && process.imagePath(&image) == 0
        && process.imageIdentity(&identity.device, &identity.inode) == 0;
    identity.known = read;
    const auto trustImage = [&] {
        peer.imagePath = image;
        peer.imageIdentity = identity;
    };

    int pidfd = -1;
    length = sizeof pidfd;
    // The pidfd refers to the peer process itself and not to its number. If that process has
    // exited, the image stays empty while the process and user ids are still returned.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        // The peer itself still runs, so its id was not reused while the image was read.
        if (read && !Procfs::pidfdExited(pidfd))
            trustImage();
        ::close(pidfd);
        return peer;
    }
    // These two codes mean that the option is not supported; only then is the weaker start-time
    // test used.
    if (errno != ENOPROTOOPT && errno != EINVAL)
        return peer; // the peer is gone
    // Kernels without SO_PEERPIDFD: a process that started after the connection cannot be it.
    Procfs::ProcessStat stat;
    // If the connection was seen at tick 1234, a process with start time 1300 got a reused id, and
    // its image is not taken.
    if (read && Procfs::readStat(peer.processId, &stat) && stat.startTime <= connectedBy)
        trustImage();
    return peer;
}

} // namespace

// An empty result means an invalid name. The prefix is compared without regard to case but the
// rest keeps its case: \\.\PIPE\Demo leads to "Demo" in the pipes folder.
std::wstring pipeSocketPath(std::wstring_view pipeName)
{
    if (pipeName.size() <= kPipePrefix.size() || !equalsIgnoreCase(pipeName.substr(0, kPipePrefix.size()), kPipePrefix))
        return {};
    const std::wstring_view name = pipeName.substr(kPipePrefix.size());
    if (name.size() > 200 || name == L"." || name == L"..")
        return {};
    // A separator would lead out of the pipes folder. The control range includes the zero
    // character, which would cut the path short once it is passed as a C string.
    for (const wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c < 0x20)
            return {};
    }
    return pipesDirectory() + L"/" + std::wstring(name);
}

uint32_t waitNamedPipe(std::wstring_view pipeName, uint32_t timeoutMs)
{
    const std::wstring socketPath = pipeSocketPath(pipeName);
    if (socketPath.empty())
        return Error::InvalidName;
    const std::string path = toUtf8(socketPath);
    // Zero stands for the default wait of 50 ms, as on Windows.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == 0 ? 50 : timeoutMs);
    for (;;) {
        struct stat info { };
        // Only looks for a socket at the name and does not connect, so connect can still fail
        // after a success here.
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return Error::Success;
        const int left = remainingMs(deadline);
        if (left == 0)
            return Error::FileNotFound;
        // The last sleep is cut to the time left, so the wait does not overshoot by a full 10 ms
        // step.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
}

// Drops any earlier connection first, even when the new one then fails. A peer that cannot be
// identified does not fail the call; its record just stays incomplete.
uint32_t PipeClient::connect(std::wstring_view pipeName)
{
    close();
    sockaddr_un address;
    std::string path;
    if (const uint32_t code = socketAddress(pipeName, &address, &path))
        return code;
    if (const uint32_t fault = Faults::take("pipe.connect", pipeName))
        return fault;
    // Non-blocking, so connect returns at once when the server's queue is full, and the transfers
    // can keep to a deadline through pollUntil.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errorFromErrno(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        ::close(fd);
        switch (failure) {
        // For a UNIX socket this means that the server's queue of waiting clients is full.
        case EAGAIN:
            return Error::PipeBusy;
        case ENOENT:
        // The socket file is there but nobody listens on it, for example after its server ended;
        // to the caller that is the same as no pipe.
        case ECONNREFUSED:
            return Error::FileNotFound;
        default:
            return errorFromErrno(failure);
        }
    }
    m_fd.reset(fd);
    m_server = identifyPeer(fd);
    return Error::Success;
}

// Success means that the server closed after reading everything, not merely that the bytes were
// sent. The sending side is shut down afterwards, so another message needs a new connection. One
// deadline covers both sending and waiting.
uint32_t PipeClient::sendMessage(std::string_view message, uint32_t timeoutMs)
{
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t written = 0;
    while (written < message.size()) {
        // MSG_NOSIGNAL turns a vanished server into EPIPE; otherwise SIGPIPE would by default end
        // the process. A send may take only part of the message, hence the offset.
        const ssize_t count = ::send(m_fd.get(), message.data() + written, message.size() - written, MSG_NOSIGNAL);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            if (!pollUntil(m_fd.get(), POLLOUT, deadline))
                return Error::WaitTimeout;
            continue;
        }
        return errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? Error::BrokenPipe : errorFromErrno(errno);
    }
    ::shutdown(m_fd.get(), SHUT_WR); // the end of the message

    // Written is not received: only the server's end-of-file says it read the message to its
    // end; a reset says it closed with the message unread (refused, or dropped with the queue).
    char scratch[512];
    while (pollUntil(m_fd.get(), POLLIN, deadline)) {
        const ssize_t count = ::recv(m_fd.get(), scratch, sizeof scratch, 0);
        if (count == 0)
            return Error::Success;
        // Anything the server sends back is discarded; only its closing counts.
        if (count > 0 || errno == EINTR || errno == EAGAIN)
            continue;
        return Error::BrokenPipe;
    }
    return Error::WaitTimeout;
}

void PipeClient::close()
{
    m_fd.reset();
    // The identity belongs to the closed connection and must not be taken for that of the next
    // one.
    m_server = PeerProcess();
}

// Collects bytes until the client ends its message. Only Success marks a complete one; after other
// results, message may hold the part received so far.
uint32_t PipeConnection::readMessage(std::string* message, size_t maxBytes, uint32_t timeoutMs)
{
    message->clear();
    if (!m_fd.isValid())
        return Error::InvalidHandle;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        // Asks for one byte beyond the limit to tell a full message from one too long. With
        // maxBytes 4096 and 4096 bytes received, room is 1: end of file then means Success,
        // another byte MoreData. The SIZE_MAX test keeps the sum from wrapping to zero.
        const size_t limit = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
        const size_t room = std::min(sizeof buffer, limit - message->size());
        const ssize_t count = ::recv(m_fd.get(), buffer, room, 0);
        if (count > 0) {
            message->append(buffer, static_cast<size_t>(count));
            if (message->size() > maxBytes)
                return Error::MoreData;
            continue;
        }
        // A client that ends without sending a byte is reported as gone, so an empty message
        // cannot be delivered.
        if (count == 0)
            return message->empty() ? Error::BrokenPipe : Error::Success;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return Error::BrokenPipe; // the client went away without ending its message
        if (errno != EAGAIN)
            return errorFromErrno(errno);
        if (!pollUntil(m_fd.get(), POLLIN, deadline))
            return Error::WaitTimeout;
    }
}

void PipeConnection::close()
{
    m_fd.reset();
    m_client = PeerProcess();
}

PipeServer::~PipeServer()
{
    close();
}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept
{
    if (this != &other) {
        // Must run before the members are overwritten: it needs the old path, device and inode to
        // remove this server's own socket file.
        close();
        m_listenFd = std::move(other.m_listenFd);
        m_socketPath = std::move(other.m_socketPath);
        m_socketDevice = other.m_socketDevice;
        m_socketInode = other.m_socketInode;
        m_found = std::move(other.m_found);
    }
    return *this;
}

namespace {

const wchar_t* entryKindText(mode_t mode)
{
    if (S_ISSOCK(mode))
        return L"socket";
    if (S_ISREG(mode))
        return L"file";
    if (S_ISFIFO(mode))
        return L"FIFO";
    if (S_ISLNK(mode))
        return L"link";
    if (S_ISDIR(mode))
        return L"folder";
    return L"device";
}

} // namespace

// Replaces whatever stands at the pipe's path and starts listening there. m_found keeps what was
// there, and whether it was removed, for the caller to look at even if a later step fails.
uint32_t PipeServer::createInstance(std::wstring_view pipeName)
{
    close();
    sockaddr_un address;
    std::string path;
    if (const uint32_t code = socketAddress(pipeName, &address, &path))
        return code;
    if (const uint32_t fault = Faults::take("pipe.create", pipeName))
        return fault;
    // Every user's server creates its socket in the machine's shared folder.
    if (const uint32_t code = ensureSharedFolder(SharedFolder::Pipes))
        return code;

    m_found = FoundEntry();
    struct stat existing { };
    // bind refuses a path that already exists, including a socket file left by a server that has
    // ended, so the entry has to go first.
    if (::lstat(path.c_str(), &existing) == 0) {
        m_found.present = true;
        m_found.kind = entryKindText(existing.st_mode);
        m_found.ownerId = existing.st_uid;
        // Removed as itself: unlink never opens a FIFO or follows a link.
        const int removed = S_ISDIR(existing.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
        // ENOENT means that someone else removed the entry in the meantime, which serves as well.
        if (removed != 0 && errno != ENOENT)
            return errno == EPERM || errno == EACCES ? Error::AccessDenied : errorFromErrno(errno);
        m_found.removed = true;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errorFromErrno(errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        ::close(fd);
        // Someone created an entry at the path between its removal and the bind.
        return failure == EADDRINUSE ? Error::PipeBusy : errorFromErrno(failure);
    }
    struct stat bound { };
    // Connecting needs write permission on the socket file, which the umask usually withholds from
    // other users. The mode is set before listen, so it is in place by the time clients can
    // connect. The status read here lets close recognize this socket later.
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &bound) != 0 || ::listen(fd, kQueuedClients) != 0) {
        const int failure = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return errorFromErrno(failure);
    }
    m_listenFd.reset(fd);
    m_socketPath = path;
    m_socketDevice = bound.st_dev;
    m_socketInode = bound.st_ino;
    return Error::Success;
}

// A negative timeout waits without limit, and zero only checks whether a client is already
// waiting.
uint32_t PipeServer::waitForClient(PipeConnection* connection, int timeoutMs)
{
    connection->close();
    if (!m_listenFd.isValid())
        return Error::InvalidHandle;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        pollfd descriptor = { m_listenFd.get(), POLLIN, 0 };
        const int ready = ::poll(&descriptor, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (ready == 0)
            return Error::WaitTimeout;
        if (ready < 0 && errno == EINTR)
            continue;
        // Other poll errors also end up here and are left for accept4 to report.
        break;
    }
    int fd;
    do {
        // The accepted socket is made non-blocking because readMessage relies on EAGAIN to switch
        // to waiting with a deadline.
        fd = ::accept4(m_listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errorFromErrno(errno);
    connection->m_fd.reset(fd);
    connection->m_client = identifyPeer(fd);
    return Error::Success;
}

void PipeServer::close()
{
    if (!m_listenFd.isValid())
        return;
    // The name goes first, so no client finds a socket that no longer listens; and only the
    // socket this instance bound: another server may own the name by now.
    struct stat current { };
    // The device and inode recorded by createInstance must both match. If another server has
    // replaced the entry, they differ and its socket file is left alone.
    if (::lstat(m_socketPath.c_str(), &current) == 0 && current.st_dev == m_socketDevice
        && current.st_ino == m_socketInode)
        ::unlink(m_socketPath.c_str());
    m_socketPath.clear();
    m_listenFd.reset();
}

} // namespace Platform::Pipes

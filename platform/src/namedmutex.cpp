#include "platform/namedmutex.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/sharedfolders.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace Detail {

struct NamedMutexState {
    std::wstring name;
    std::string path;
    int fd = -1;
    std::thread::id owner;
    unsigned count = 0;

    ~NamedMutexState()
    {
        if (fd >= 0)
            ::close(fd); // drops a lock still held: the owner's mark stays, so it reads as abandoned
    }
};

} // namespace Detail

namespace {

using Detail::NamedMutexState;

// Guards the table and every state's ownership fields.
std::mutex& tableMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<NamedMutexState>>& table()
{
    static std::map<std::string, std::weak_ptr<NamedMutexState>> value;
    return value;
}

bool startsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::string encodedFileName(std::wstring_view name)
{
    // Names without "Global\" live in the caller's session, as on Windows.
    std::string prefix;
    if (startsWith(name, L"Global\\")) {
        prefix = "global.";
        name.remove_prefix(7);
    } else {
        if (startsWith(name, L"Local\\"))
            name.remove_prefix(6);
        prefix = "session" + std::to_string(currentSessionId()) + ".";
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out = prefix;
    for (const char byte : toUtf8(name)) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string mutexFolder()
{
    return toUtf8(sharedFolderPath(SharedFolder::Mutexes));
}

// Without O_CREAT first: a file another user made in the shared folder is opened, not refused.
int openBackingFile(const std::string& path)
{
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0 && errno == EACCES)
                fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            return fd;
        }
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            ::fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

NamedMutex::~NamedMutex()
{
    close();
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : m_state(std::move(other.m_state))
{
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept
{
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

std::wstring NamedMutex::backingFilePath(std::wstring_view name)
{
    return fromUtf8(mutexFolder() + "/" + encodedFileName(name));
}

uint32_t NamedMutex::open(std::wstring_view name)
{
    close();
    if (name.empty())
        return Error::InvalidName;
    if (const uint32_t code = Faults::take("mutex.create", name))
        return code;
    // Every user may create a named mutex, as on Windows: the machine's shared folder.
    if (const uint32_t code = ensureSharedFolder(SharedFolder::Mutexes))
        return code;

    const std::string path = mutexFolder() + "/" + encodedFileName(name);
    std::lock_guard lock(tableMutex());
    if (auto existing = table()[path].lock()) {
        m_state = std::move(existing);
        return Error::Success;
    }
    const int fd = openBackingFile(path);
    if (fd < 0)
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error::AccessDenied;
    }
    auto state = std::make_shared<NamedMutexState>();
    state->name = std::wstring(name);
    state->path = path;
    state->fd = fd;
    table()[path] = state;
    m_state = std::move(state);
    return Error::Success;
}

uint32_t NamedMutex::tryLock()
{
    if (!m_state)
        return WaitResult::Failed;
    if (Faults::take("mutex.wait", m_state->name) != 0)
        return WaitResult::Failed;

    std::lock_guard lock(tableMutex());
    NamedMutexState& state = *m_state;
    if (state.count > 0) {
        if (state.owner != std::this_thread::get_id())
            return WaitResult::Timeout;
        ++state.count;
        return WaitResult::Signaled;
    }
    if (::flock(state.fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? WaitResult::Timeout : WaitResult::Failed;

    char mark[32];
    const bool abandoned = ::pread(state.fd, mark, sizeof mark, 0) > 0;
    const std::string ownMark = std::to_string(::getpid()) + "\n";
    if (::ftruncate(state.fd, 0) == 0)
        (void)!::pwrite(state.fd, ownMark.data(), ownMark.size(), 0);
    state.owner = std::this_thread::get_id();
    state.count = 1;
    return abandoned ? WaitResult::Abandoned : WaitResult::Signaled;
}

uint32_t NamedMutex::unlock()
{
    if (!m_state)
        return Error::InvalidHandle;
    std::lock_guard lock(tableMutex());
    NamedMutexState& state = *m_state;
    if (state.count == 0 || state.owner != std::this_thread::get_id())
        return Error::NotOwner;
    if (--state.count == 0) {
        (void)!::ftruncate(state.fd, 0);
        ::flock(state.fd, LOCK_UN);
        state.owner = std::thread::id();
    }
    return Error::Success;
}

void NamedMutex::close()
{
    if (!m_state)
        return;
    std::lock_guard lock(tableMutex());
    const std::string path = m_state->path;
    m_state.reset();
    auto found = table().find(path);
    if (found != table().end() && found->second.expired())
        table().erase(found);
}

} // namespace Platform

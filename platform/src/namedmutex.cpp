/*
 * Provides named mutexes between processes by holding flock on one backing file per name. Within a
 * process, handles to the same file share one NamedMutexState through a table of weak pointers,
 * and thread ownership and recursion are counted there under a single table mutex. The first
 * tryLock takes the flock and the matching last unlock releases it. The file's content tells how
 * the previous owner ended: an owner that may write the file leaves its process id in it, and
 * unlock empties it. Content found by the next owner therefore means the mutex was abandoned.
 */
#include "platform/namedmutex.h"

#include "filelocks.h"

#include "platform/errors.h"
#include "platform/eventreport.h"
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

// Shared by the handles this process has open on one backing file. A count above zero means the
// process holds the flock; owner has a meaning only then.
struct NamedMutexState {
    std::wstring name;
    std::string path;
    int fd = -1;
    bool markable = false; // the caller's own file with one link: the owner's mark may be written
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
    // Weak pointers, so the table does not keep a state alive: when the last handle goes, the
    // descriptor closes. The key is the backing path, which lets "Local\x" and plain "x" meet in
    // one state.
    static std::map<std::string, std::weak_ptr<NamedMutexState>> value;
    return value;
}

bool startsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Turns a mutex name into a single file name: "Global\a b" gives "global.a%20b", and in session 1
// "Local\x" and "x" both give "session1.x". Slashes are escaped, so a name cannot lead out of its
// folder. The percent sign is escaped too, which keeps "a b" and "a%20b" apart.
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
        // Where char is signed, a byte above 0x7F would be negative and so would its index into
        // hex.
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

std::string mutexFolder(MutexAccess access)
{
    // Separate folders keep an administrators' mutex apart from a shared one of the same name.
    if (access == MutexAccess::Administrators)
        return toUtf8(machineStateDirectory()) + "/mutexes-admin";
    return toUtf8(sharedFolderPath(SharedFolder::Mutexes));
}

// The administrators' folder: made by root with mode 0700; another user is refused (5).
uint32_t ensureAdministratorsFolder(const std::string& folder)
{
    if (::geteuid() != 0)
        return Error::AccessDenied;
    if (!makeDirectories(machineStateDirectory()))
        return errorFromErrno(errno);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errorFromErrno(errno);
    struct stat info { };
    // mkdir accepts an existing entry, so what stands there is examined now. lstat shows a link as
    // a link, which the folder test then refuses.
    if (::lstat(folder.c_str(), &info) != 0)
        return errorFromErrno(errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0)
        return Error::AccessDenied;
    // Takes away group and other access from an existing folder: 0755 & 077 is 055, so the mode is
    // set back to 0700.
    if ((info.st_mode & 077) != 0)
        ::chmod(folder.c_str(), 0700);
    return Error::Success;
}

// Removes what stands at a name in the shared folder in place of a lock file, and reports it.
bool removeForeignEntry(const std::string& path)
{
    struct stat info { };
    // An entry that has already vanished counts as removed, because the caller only needs the name
    // to be free.
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    // rmdir takes only an empty folder; one with content stays and is reported as left in place.
    const bool removed = (S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0;
    reportEvent(std::wstring(removed ? L"foreign entry replaced" : L"foreign entry left in place") + L" | path="
        + fromUtf8(path) + L" | kind=" + FileLocks::entryKindName(info.st_mode) + L" | owner="
        + std::to_wstring(info.st_uid) + L" | links=" + std::to_wstring(info.st_nlink));
    return removed;
}

// In the shared folder: without O_CREAT first, so a file another user made is opened, not refused.
// Root replaces an entry that is no lock file it can use; another user gets 5 for it.
int openSharedBackingFile(const std::string& path, bool* markable)
{
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const bool root = ::geteuid() == 0;
    // Another process may create or remove the entry between two steps, so the sequence starts
    // over, at most four times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL lets exactly one process create the file; a loser gets EEXIST and opens the
            // winner's file on the next pass. The fchmod undoes the umask, which at 022 would
            // leave 0644 and deny other users write access.
            fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0)
                ::fchmod(fd, 0666);
            else if (errno == EEXIST)
                continue;
        } else if (fd < 0 && errno == EACCES) {
            // Read access is enough for flock and for reading the mark. O_NONBLOCK keeps a
            // read-only open of a FIFO from waiting for a writer.
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        struct stat info { };
        // A link count other than one means the file also has another name elsewhere, or none any
        // more, so it is not accepted as a lock file.
        const bool usable = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
        if (usable) {
            *markable = info.st_uid == ::geteuid();
            return fd;
        }
        // Saved before close can change it, and looked at only when the open failed. ELOOP, EISDIR
        // and ENXIO show that a link, a folder or a socket stands at the name; other failures end
        // the attempt.
        const int openErrno = errno;
        if (fd >= 0)
            ::close(fd);
        else if (openErrno != ELOOP && openErrno != EISDIR && openErrno != ENXIO)
            return -1;
        if (!root || !removeForeignEntry(path)) {
            errno = EACCES;
            return -1;
        }
    }
    errno = EACCES;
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
    // On self-assignment, close would drop the very state that is to be moved.
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

std::wstring NamedMutex::backingFilePath(std::wstring_view name, MutexAccess access)
{
    return fromUtf8(mutexFolder(access) + "/" + encodedFileName(name));
}

// Lets go of any earlier mutex first, so a failed open leaves the handle empty. Success does not
// lock the mutex; that takes tryLock.
uint32_t NamedMutex::open(std::wstring_view name, MutexAccess access)
{
    close();
    if (name.empty())
        return Error::InvalidName;
    if (const uint32_t code = Faults::take("mutex.create", name))
        return code;
    const std::string folder = mutexFolder(access);
    // Every user may create a named mutex in the machine's shared folder, as on Windows.
    if (const uint32_t code = access == MutexAccess::Administrators ? ensureAdministratorsFolder(folder)
                                                                   : ensureSharedFolder(SharedFolder::Mutexes))
        return code;

    const std::string path = folder + "/" + encodedFileName(name);
    // Held from the lookup to the insertion. Two threads opening one name could otherwise make two
    // states with two descriptors, and flock treats separately opened descriptors as rivals even
    // within one process.
    std::lock_guard lock(tableMutex());
    if (auto existing = table()[path].lock()) {
        m_state = std::move(existing);
        return Error::Success;
    }
    int fd = -1;
    bool markable = false;
    if (access == MutexAccess::Administrators) {
        if (const uint32_t code = FileLocks::openPrivateLockFile(path, &fd))
            return code;
        markable = true;
    } else if ((fd = openSharedBackingFile(path, &markable)) < 0) {
        return errorFromErrno(errno);
    }
    auto state = std::make_shared<NamedMutexState>();
    state->name = std::wstring(name);
    state->path = path;
    state->fd = fd;
    state->markable = markable;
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
    // Must come before flock, which succeeds again on a descriptor that already holds the lock and
    // would let a second thread in. The owning thread only raises the count: two successful calls
    // need two unlocks.
    if (state.count > 0) {
        if (state.owner != std::this_thread::get_id())
            return WaitResult::Timeout;
        ++state.count;
        return WaitResult::Signaled;
    }
    if (::flock(state.fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? WaitResult::Timeout : WaitResult::Failed;

    char mark[32];
    // Read before the own mark overwrites it. Since unlock empties the file, any byte here was
    // left by an owner that never got to its last unlock.
    const bool abandoned = ::pread(state.fd, mark, sizeof mark, 0) > 0;
    const std::string ownMark = std::to_string(::getpid()) + "\n";
    // A failed write does not affect exclusion, which rests on flock alone; only a later
    // abandonment would go unnoticed. The same holds for a file that is not markable.
    if (state.markable && ::ftruncate(state.fd, 0) == 0)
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
        // The mark is cleared while the flock is still held. In the reverse order the next owner
        // could read it as abandoned, or have its own new mark erased.
        if (state.markable)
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
    // Copied first because the reset may destroy the state that holds it.
    const std::string path = m_state->path;
    // Does not unlock. If this was the last handle, the state's destructor closes the descriptor
    // and so drops the flock; with another handle still open, a held lock stays held.
    m_state.reset();
    auto found = table().find(path);
    if (found != table().end() && found->second.expired())
        table().erase(found);
}

} // namespace Platform

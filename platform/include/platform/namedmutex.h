#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Platform {

// Results of a wait, with the numbers Windows uses.
namespace WaitResult {
constexpr uint32_t Signaled = 0; // now owned
constexpr uint32_t Abandoned = 0x80; // now owned; the previous owner ended without releasing
constexpr uint32_t Timeout = 258; // owned by another thread or process
constexpr uint32_t Failed = 0xFFFFFFFFu; // the wait itself failed
} // namespace WaitResult

namespace Detail {
struct NamedMutexState;
}

// Who may open a mutex, as its security descriptor says on Windows. Everyone's mutexes live in
// the machine's shared folder, where every user creates entries; an administrators' mutex lives in
// a folder only root can enter, so no other user can squat its name, hold it or open it (5).
enum class MutexAccess {
    Everyone,
    Administrators,
};

// A named mutex as Windows has it: one object per name for the whole machine ("Global\...")
// or the session ("Local\..." or no prefix), owned by one thread at a time, recursively. The
// stand-in is an flock on a file named after the mutex in the machine state, opened
// close-on-exec so no child process keeps it; the kernel drops the lock when the owning process
// dies, and the owner's mark left in the file then reports the mutex as abandoned. All handles
// of one process to one name share an ownership record, so another thread of the same process
// is refused as another process would be.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Opens the mutex, creating it when missing, not owned (closes what was open before).
    // Returns 0 or a Windows error number: 3 when the machine's mutex folder is missing and the
    // caller cannot make it (sharedfolders.h), 5 for an administrators' mutex opened by another
    // user. The fault table's "mutex.create" (target: the name) can fail it.
    // Root finds what a user may have planted in the shared folder: an entry at the name that is
    // not a regular file with one link is replaced and reported with its owner; another user's
    // regular file is used as it is but never written, so root changes no file of anyone else.
    uint32_t open(std::wstring_view name, MutexAccess access = MutexAccess::Everyone);
    bool isOpen() const { return m_state != nullptr; }

    // Waits with a time-out of 0: one of the WaitResult values. The fault table's "mutex.wait"
    // (target: the name) makes it fail.
    uint32_t tryLock();

    // Gives up one level of ownership: 0, or Error::NotOwner when the calling thread does not own it.
    uint32_t unlock();

    // Closes the handle. Ownership that is still held ends without release (abandoned) once
    // the process's last handle to the name is closed.
    void close();

    // The file that stands in for a mutex name (for tests).
    static std::wstring backingFilePath(std::wstring_view name, MutexAccess access = MutexAccess::Everyone);

private:
    std::shared_ptr<Detail::NamedMutexState> m_state;
};

} // namespace Platform

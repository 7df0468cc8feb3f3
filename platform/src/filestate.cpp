/*
 * Compares snapshots of a file's identity, size and times, so that a change can be noticed without
 * reading the content. stateOf takes the snapshot, equality compares two of them, and settled
 * tells whether one is old enough to be relied on later.
 */
#include "filestate.h"

#include <cstdint>

namespace Platform::FileStates {
namespace {

constexpr int64_t kSettledNanoseconds = 100'000'000;

bool sameTime(const struct timespec& one, const struct timespec& other)
{
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

} // namespace

bool FileState::operator==(const FileState& other) const
{
    // The change time is compared too because a program can set the write time back, but not the
    // change time.
    return device == other.device && inode == other.inode && size == other.size && sameTime(written, other.written)
        && sameTime(changed, other.changed);
}

FileState stateOf(const struct stat& info)
{
    return { info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim };
}

bool stateOfRegularFile(int fd, FileState* state)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    *state = stateOf(info);
    return true;
}

bool settled(const FileState& state)
{
    struct timespec now { };
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Changed at 10.950 s and asked at 11.020 s gives 1000000000 - 930000000 = 70000000 ns, not
    // yet settled. A change time in the future gives a negative age and is not settled either.
    const int64_t age = (static_cast<int64_t>(now.tv_sec) - state.changed.tv_sec) * 1'000'000'000
        + (now.tv_nsec - state.changed.tv_nsec);
    return age >= kSettledNanoseconds;
}

} // namespace Platform::FileStates

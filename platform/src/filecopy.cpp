#include "filecopy.h"

#include "fdio.h"

#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::Detail {
namespace {

bool copyThroughBuffer(int in, int out, off_t offset, off_t length)
{
    char buffer[65536];
    while (length > 0) {
        const size_t wanted = length < off_t(sizeof buffer) ? size_t(length) : sizeof buffer;
        const ssize_t count = ::pread(in, buffer, wanted, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count == 0; // the file ended early: it shrank meanwhile
        size_t written = 0;
        while (written < size_t(count)) {
            const ssize_t put = ::pwrite(out, buffer + written, size_t(count) - written, offset + off_t(written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            written += size_t(put);
        }
        offset += count;
        length -= count;
    }
    return true;
}

// One range of the file at the same offset in both. The kernel copies it without the bytes passing through
// this process; where it cannot (another file system, an old kernel) the plain read and write loop does.
bool copyRange(int in, int out, off_t offset, off_t length)
{
    while (length > 0) {
        loff_t from = offset;
        loff_t to = offset;
        const ssize_t count = ::copy_file_range(in, &from, out, &to, size_t(length), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP
                && errno != EBADF && errno != EPERM)
                return false;
            return copyThroughBuffer(in, out, offset, length);
        }
        offset += count;
        length -= count;
    }
    return true;
}

// From the current positions to the end, however long the file has become meanwhile; where the kernel copies
// nothing at first (an empty file, or one whose size the file system does not tell), the plain loop does.
bool copyToEnd(int in, int out)
{
    bool first = true;
    for (;;) {
        const ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (first && count <= 0) {
            if (count < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP
                && errno != EBADF && errno != EPERM)
                return false;
            for (;;) {
                char buffer[65536];
                const ssize_t got = ::read(in, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 || (got > 0 && !FdIo::writeAll(out, buffer, size_t(got))))
                    return false;
                if (got == 0)
                    return true;
            }
        }
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        first = false;
    }
}

// The data ranges one by one; the holes between them are left unwritten and the size set at the end.
bool copyDataRanges(int in, int out, off_t size)
{
    for (off_t offset = 0; offset < size;) {
        const off_t data = ::lseek(in, offset, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO; // nothing but a hole up to the end
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || !copyRange(in, out, data, hole - data))
            return false;
        offset = hole;
    }
    return true;
}

} // namespace

uint32_t copyOpenedFile(int in, const struct stat& info, int out)
{
    // A file that holds fewer blocks than its length has holes (or is compressed): only its data is copied.
    const bool sparse = info.st_blocks * 512 < info.st_size;
    bool copied = false;
    if (sparse) {
        copied = copyDataRanges(in, out, info.st_size);
        if (!copied && errno == EINVAL) // no SEEK_DATA on this file system: every byte
            copied = copyRange(in, out, 0, info.st_size);
        if (copied && ::ftruncate(out, info.st_size) != 0)
            copied = false;
    } else {
        copied = copyToEnd(in, out);
    }
    if (!copied)
        return errorFromErrno(errno ? errno : EIO);
    if (::fchmod(out, info.st_mode & 0777) != 0)
        return errorFromErrno(errno);
    const struct timespec times[2] = { info.st_atim, info.st_mtim }; // CopyFile keeps the write time
    ::futimens(out, times);
    return Error::Success;
}

} // namespace Platform::Detail

/*
 * Reads, appends to and replaces whole files, reporting failures as error codes. Both readers go
 * through openFileForReading, which hands out a descriptor only for a regular file, and they close
 * it themselves. Replacement builds the new content under a temporary name and moves it over the
 * path once it is complete.
 */
#include "platform/filecontent.h"

#include "fdio.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fileops.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

// On success the caller owns *fd and must close it; on failure it stays -1.
uint32_t openFileForReading(const std::wstring& path, int* fd, FinalLink finalLink)
{
    *fd = -1;
    if (path.empty())
        return Error::PathNotFound;
    if (const uint32_t fault = Faults::take("file.openRead", path); fault != 0)
        return fault;
    // O_NONBLOCK keeps the open of a FIFO without writer from waiting; O_NOCTTY keeps a planted terminal
    // from becoming ours. Both matter only until the kind is checked below.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (finalLink == FinalLink::Refuse)
        flags |= O_NOFOLLOW;
    const int opened = ::open(toUtf8(path).c_str(), flags);
    // With O_NOFOLLOW a link as the last part fails with ELOOP, which gets its own error here.
    if (opened < 0)
        return errno == ELOOP && finalLink == FinalLink::Refuse ? Error::CantAccessFile : errorFromErrno(errno);
    struct stat info { };
    // Checking the opened descriptor rather than the path means that the object checked is the one
    // later read. A folder opens fine with O_RDONLY, so it is turned away here.
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(opened);
        return Error::AccessDenied;
    }
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    *fd = opened;
    return Error::Success;
}

// An empty file gives HandleEof. The limit is inclusive: with maxBytes 10, a file of 10 bytes is
// read and one of 11 is refused before any read.
uint32_t readFileContent(const std::wstring& path, uint64_t maxBytes, std::string* content, FinalLink finalLink)
{
    content->clear();
    int fd = -1;
    if (const uint32_t error = openFileForReading(path, &fd, finalLink); error != Error::Success)
        return error;
    struct stat info { };
    uint32_t error = Error::Success;
    if (::fstat(fd, &info) != 0)
        error = errorFromErrno(errno);
    else if (info.st_size <= 0)
        error = Error::HandleEof;
    else if (static_cast<uint64_t>(info.st_size) > maxBytes)
        error = Error::InsufficientBuffer;
    else
        error = FdIo::readUpTo(fd, static_cast<size_t>(info.st_size), content);
    ::close(fd);
    return error;
}

// Sets no size limit or minimum: a file shorter than count gives what it has, and an empty one
// succeeds with empty content.
uint32_t readFilePrefix(const std::wstring& path, size_t count, std::string* content, FinalLink finalLink)
{
    content->clear();
    int fd = -1;
    if (const uint32_t error = openFileForReading(path, &fd, finalLink); error != Error::Success)
        return error;
    const uint32_t error = FdIo::readUpTo(fd, count, content);
    ::close(fd);
    return error;
}

uint32_t appendFileContent(const std::wstring& path, const std::string& bytes)
{
    if (path.empty())
        return Error::PathNotFound;
    if (const uint32_t fault = Faults::take("file.openWrite", path); fault != 0)
        return fault;
    const int fd = ::open(toUtf8(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return errorFromErrno(errno);
    uint32_t error = Error::Success;
    // Empty bytes still create a missing file. Otherwise a single write goes to the end, and a
    // short count is reported as DiskFull while the part written stays.
    if (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0)
            error = errorFromErrno(errno);
        else if (static_cast<size_t>(written) != bytes.size())
            error = Error::DiskFull;
    }
    ::close(fd);
    return error;
}

uint32_t replaceFileContent(const std::wstring& path, const std::string& bytes)
{
    if (path.empty())
        return Error::PathNotFound;
    const std::wstring temporary = path + L".new";
    // A leftover from an interrupted replacement would make the exclusive create below fail.
    if (entryKind(temporary) != EntryKind::Missing) {
        if (const uint32_t removed = deleteFile(temporary); removed != Error::Success)
            return removed;
    }
    int fd = -1;
    if (const uint32_t opened = openForWrite(temporary, OpenFlag::Create | OpenFlag::Exclusive, &fd);
        opened != Error::Success)
        return opened;
    FdIo::Descriptor descriptor(fd);
    uint32_t error = Error::Success;
    // The data is flushed before the move, so the final name is not given to content that is still
    // unwritten.
    if (!FdIo::writeAll(fd, bytes))
        error = Error::DiskFull;
    else if (::fsync(fd) != 0)
        error = errorFromErrno(errno);
    // Closes the file before it is moved or deleted by name.
    descriptor.reset(-1);
    if (error == Error::Success)
        error = moveFile(temporary, path, MoveFlag::ReplaceExisting | MoveFlag::WriteThrough);
    // Covers a failed write, flush or move alike, and the first error is the one returned.
    if (error != Error::Success)
        deleteFile(temporary);
    return error;
}

} // namespace Platform

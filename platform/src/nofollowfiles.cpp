/*
 * Creates, reads, rewrites and deletes files and folders without following a link at the entry or
 * at the folder that holds it. A path is split into folder and name, the folder is opened once,
 * and the later steps reach the name through that descriptor, so renaming or replacing the folder
 * meanwhile cannot redirect them. File content is touched only after the opened descriptor has
 * proved to be a regular file. Failures are returned as Windows-style error codes.
 */
#include "platform/nofollowfiles.h"

#include "fdio.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fileattributes.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

struct SplitPath {
    std::string folder;
    std::string name;
};

// "/a/b/" gives folder "/a" and name "b"; "/b" gives "/" and "b". A relative path and "/" itself
// are refused, since neither leaves an absolute folder with an entry in it.
bool split(const std::wstring& path, SplitPath* parts)
{
    std::string native = toUtf8(path);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    const size_t slash = native.rfind('/');
    if (native.empty() || native.front() != '/' || slash == std::string::npos || slash + 1 >= native.size())
        return false;
    parts->folder = slash == 0 ? std::string("/") : native.substr(0, slash);
    parts->name = native.substr(slash + 1);
    // These two names stand for the folder itself and its parent, not for an entry in it.
    return parts->name != "." && parts->name != "..";
}

using FdIo::Descriptor;

// Splits a path and opens the folder that holds it, as itself.
uint32_t openParentFolder(const std::wstring& path, SplitPath* parts, Descriptor* parent)
{
    if (!split(path, parts))
        return Error::InvalidName;
    // O_PATH gives a handle that serves only as a base for the *at calls and needs no read
    // permission on the folder. O_NOFOLLOW applies to the last part of the folder path; links in
    // earlier parts are resolved as usual.
    parent->reset(::open(parts->folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return parent->get() < 0 ? errorFromErrno(errno) : Error::Success;
}

// The operation's fault, then the path split and its folder opened.
uint32_t takeFaultAndOpenParent(const char* operation, const std::wstring& path, SplitPath* parts, Descriptor* parent)
{
    if (const uint32_t code = Faults::take(operation, path))
        return code;
    return openParentFolder(path, parts, parent);
}

// Splits a path, opens its folder and reads the entry's own status (a link is not followed).
uint32_t statEntry(const std::wstring& path, SplitPath* parts, Descriptor* parent, struct stat* info)
{
    if (const uint32_t code = openParentFolder(path, parts, parent))
        return code;
    if (::fstatat(parent->get(), parts->name.c_str(), info, AT_SYMLINK_NOFOLLOW) != 0)
        return errorFromErrno(errno);
    return Error::Success;
}

// Unlinks the entry through the folder that holds it, once its own status shows the kind asked for: a folder
// (267 otherwise), or anything else that is not read-only (5 otherwise).
uint32_t unlinkEntry(const std::wstring& path, bool folder)
{
    SplitPath parts;
    Descriptor parent;
    struct stat info { };
    if (const uint32_t code = statEntry(path, &parts, &parent, &info))
        return code;
    if (folder && !S_ISDIR(info.st_mode))
        return Error::DirectoryExpected;
    if (!folder) {
        if (S_ISDIR(info.st_mode))
            return Error::AccessDenied;
        // Linux decides an unlink by the folder's permissions, so without this test a file of mode
        // 0444 could be deleted. A link is no regular file and is removed itself, whatever it
        // points to.
        if (S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR))
            return Error::AccessDenied; // read-only
        forgetFileAttributes(path);
    }
    // The flag also guards the kind: if the entry was swapped after the check, rmdir semantics
    // refuse a file and plain unlink refuses a folder. A folder with content fails here.
    if (::unlinkat(parent.get(), parts.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
        return errorFromErrno(errno);
    return Error::Success;
}

} // namespace

// Succeeds when the folder already exists, and creates missing parents on the way.
uint32_t createFolderNoFollow(const std::wstring& path)
{
    if (const uint32_t code = Faults::take("file.createFolder", path))
        return code;
    SplitPath parts;
    if (!split(path, &parts))
        return Error::InvalidName;
    // Must precede the opening of the parent, which fails if that folder is missing.
    if (!makeDirectories(fromUtf8(parts.folder)))
        return Error::PathNotFound;
    Descriptor parent;
    if (const uint32_t code = openParentFolder(path, &parts, &parent))
        return code;
    if (::mkdirat(parent.get(), parts.name.c_str(), 0755) == 0) {
        // The umask may have narrowed the mode, for example 077 turns 0755 into 0700. The folder
        // is opened without following links so that fchmod cannot reach a link's target.
        Descriptor created(::openat(parent.get(), parts.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (created.get() >= 0)
            ::fchmod(created.get(), 0755);
    } else if (errno != EEXIST) {
        return errorFromErrno(errno);
    }
    struct stat info { };
    // Looks again after either outcome: mkdirat reports EEXIST for a file or a link as well, and
    // those end as AlreadyExists.
    if (::fstatat(parent.get(), parts.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errorFromErrno(errno);
    return S_ISDIR(info.st_mode) ? Error::Success : Error::AlreadyExists;
}

uint32_t readFileNoFollow(const std::wstring& path, size_t maxBytes, std::string* content)
{
    content->clear();
    SplitPath parts;
    Descriptor parent;
    if (const uint32_t code = takeFaultAndOpenParent("file.openRead", path, &parts, &parent))
        return code;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the type test below
    // can refuse it.
    Descriptor file(::openat(parent.get(), parts.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Error::AccessDenied;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errorFromErrno(errno);
        if (count == 0)
            return Error::Success;
        // Counts the bytes actually read and not the reported size, so a file that grows meanwhile
        // is still held to the limit. Exactly maxBytes passes; one more empties the result.
        if (content->size() + static_cast<size_t>(count) > maxBytes) {
            content->clear();
            return Error::InsufficientBuffer;
        }
        content->append(buffer, static_cast<size_t>(count));
    }
}

// Rewrites in place, so the file keeps its identity and mode. When the call fails, failedStage
// tells the caller what to expect: at Open existing content is untouched, at Write it may be gone
// or incomplete. It is meaningful only on failure.
uint32_t rewriteFileNoFollow(const std::wstring& path, std::string_view bytes, RewriteStage* failedStage)
{
    if (failedStage)
        *failedStage = RewriteStage::Open;
    SplitPath parts;
    Descriptor parent;
    if (const uint32_t code = takeFaultAndOpenParent("file.openWrite", path, &parts, &parent))
        return code;
    // Opened without truncation first: a FIFO or device planted there is refused before anything changes.
    Descriptor file(
        ::openat(parent.get(), parts.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return errorFromErrno(errno);
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Error::AccessDenied;
    if (!(info.st_mode & S_IWUSR))
        return Error::AccessDenied; // read-only, which even an administrator cannot open for writing

    if (failedStage)
        *failedStage = RewriteStage::Write;
    if (::ftruncate(file.get(), 0) != 0)
        return errorFromErrno(errno);
    size_t limit = bytes.size();
    // An injected fault still writes half, 5 bytes of 10, before its code is returned, so the
    // caller meets a partly written file as after a real failure.
    const uint32_t injected = Faults::take("file.write", path);
    if (injected)
        limit /= 2;
    size_t written = 0;
    while (written < limit) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, limit - written);
        if (count < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as a full disk; repeating it could loop forever.
        if (count <= 0)
            return errorFromErrno(count < 0 ? errno : ENOSPC);
        written += static_cast<size_t>(count);
    }
    if (injected)
        return injected;
    // Closed by hand because some file systems report a failed write only at this point. release
    // gives up the descriptor first, so it is not closed a second time.
    if (::close(file.release()) != 0)
        return errorFromErrno(errno);
    return Error::Success;
}

uint32_t deleteFileNoFollow(const std::wstring& path)
{
    return unlinkEntry(path, false);
}

uint32_t removeEmptyFolder(const std::wstring& path)
{
    return unlinkEntry(path, true);
}

} // namespace Platform

/*
 * Builds and reads folder trees one segment at a time with the openat family of calls, so below
 * the root the system is never handed more than a single name. openParent walks to the last
 * folder, creating what is missing, and the writers and allocatedBytes then act on the last
 * segment inside it. listing goes the other way, recursing down from the root and sorting at the
 * end.
 */
#include "rawtree.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RawTree {
namespace {

// Owns one descriptor, where a negative number means none, and closes it when the scope ends.
// Copying is disabled because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The folder that holds the last segment of the path, made as needed; -1 on failure. name receives that segment.
int openParent(const QString& root, const QByteArray& relativePath, QByteArray* name)
{
    // For a/b/c the folders a and b are walked and name gets c; without a slash the root itself is
    // the parent.
    QList<QByteArray> parts = relativePath.split('/');
    *name = parts.takeLast();
    Fd folder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const QByteArray& part : parts) {
        if (folder.get() < 0)
            return -1;
        // EEXIST also covers a file or link of that name, which the open below then refuses.
        if (::mkdirat(folder.get(), part.constData(), 0755) != 0 && errno != EEXIST)
            return -1;
        // The new folder is opened before reset closes the old one it is found through. O_NOFOLLOW
        // makes a link on the way a failure, so the walk cannot leave the tree.
        folder.reset(::openat(folder.get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The duplicate outlives the Fd, which closes the original on return. The caller owns the
    // result and must close it.
    return folder.get() >= 0 ? ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0) : -1;
}

bool writeAt(int folder, const QByteArray& name, const QByteArray& content, qint64 offset, qint64 length)
{
    Fd file(::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return false;
    if (!content.isEmpty()
        && ::pwrite(file.get(), content.constData(), size_t(content.size()), offset) != content.size())
        return false;
    // A negative length leaves the size as written. Otherwise the file is extended or cut: 10
    // bytes at offset 4096 end at 4106, and a length of 1048576 adds a hole behind them.
    return length < 0 || ::ftruncate(file.get(), length) == 0;
}

void listInto(int folder, const QByteArray& prefix, QList<QByteArray>* entries)
{
    // closedir closes the descriptor given to fdopendir, so the stream gets one of its own and
    // folder stays usable for the calls below.
    const int listingFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
    if (!stream)
        return;
    while (const dirent* entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = prefix + name;
        struct stat info { };
        if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            entries->append(path + '/');
            Fd child(::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() >= 0)
                listInto(child.get(), path + '/', entries);
        } else if (S_ISREG(info.st_mode)) {
            Fd file(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // At most 1 MiB (1 << 20) is read, so a 3 MiB file is listed with its first 1 MiB.
            QByteArray content(qsizetype(std::min<off_t>(info.st_size, 1 << 20)), '\0');
            if (file.get() < 0 || ::read(file.get(), content.data(), size_t(content.size())) != content.size())
                content = "<unreadable>";
            entries->append(path + '=' + content);
        } else {
            // Links end up here because fstatat does not follow them.
            entries->append(path + '@');
        }
    }
    ::closedir(stream);
}

} // namespace

bool writeFile(const QString& root, const QByteArray& relativePath, const QByteArray& content)
{
    QByteArray name;
    Fd folder(openParent(root, relativePath, &name));
    return folder.get() >= 0 && writeAt(folder.get(), name, content, 0, -1);
}

bool writeSparseFile(
    const QString& root, const QByteArray& relativePath, qint64 length, qint64 dataOffset, const QByteArray& data)
{
    QByteArray name;
    Fd folder(openParent(root, relativePath, &name));
    return folder.get() >= 0 && writeAt(folder.get(), name, data, dataOffset, length);
}

QList<QByteArray> listing(const QString& root)
{
    QList<QByteArray> entries;
    Fd folder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        listInto(folder.get(), QByteArray(), &entries);
    // readdir promises no order, so sorting is what makes two listings comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// openParent creates missing parent folders for this query too.
qint64 allocatedBytes(const QString& root, const QByteArray& relativePath)
{
    QByteArray name;
    Fd folder(openParent(root, relativePath, &name));
    struct stat info { };
    if (folder.get() < 0 || ::fstatat(folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // Linux counts st_blocks in units of 512 bytes whatever the file system's block size, so 8
    // blocks are 4096 bytes. Holes take none.
    return qint64(info.st_blocks) * 512;
}

QByteArray deepPath(int depth, const QByteArray& name)
{
    QList<QByteArray> parts;
    for (int i = 0; i < depth; ++i)
        parts.append(name);
    return parts.join('/');
}

} // namespace RawTree

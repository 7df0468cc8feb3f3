/*
 * Mounts the file system in the constructor and answers the kernel's requests in serve() on a
 * second thread until the mount goes away. That thread shares m_fd and the two sizes with the
 * object without a lock, which works because they are set before it starts and m_fd is closed only
 * after it has been joined. A mount can fail, so isMounted() has to be checked before filePath()
 * is used.
 */
#pragma once

// A one-file FUSE file system served from a thread of the test (root only): "<mount>/data" is a
// regular file whose first reads give `goodBytes` bytes and whose reads from there on fail with
// EIO, as a disk does when it fails part-way through a file. Spoken to through /dev/fuse itself,
// so no FUSE library is needed.

#include <linux/fuse.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class FailingReadFileSystem {
public:
    // The claimed size is independent of the good bytes: it must be larger for a reader that
    // trusts the file size to run into the error.
    FailingReadFileSystem(const QString& mountPoint, qint64 goodBytes, qint64 claimedSize)
        : m_mountPoint(mountPoint)
        , m_goodBytes(goodBytes)
        , m_claimedSize(claimedSize)
    {
        QDir().mkpath(mountPoint);
        m_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (m_fd < 0)
            return;
        // The fd option ties the mount to this open device, and rootmode is octal, 40000 meaning a
        // directory.
        const QByteArray options = "fd=" + QByteArray::number(m_fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("zentrova-test", QFile::encodeName(mountPoint).constData(), "fuse", MS_NOSUID | MS_NODEV,
                options.constData())
            != 0) {
            ::close(m_fd);
            // Marks the descriptor as closed, so that the destructor does not close the same
            // number again.
            m_fd = -1;
            return;
        }
        m_mounted = true;
        // Starts last because serve() reads m_fd at once; requests the kernel sent since the mount
        // wait in the device until then.
        m_server = std::thread([this] { serve(); });
    }
    ~FailingReadFileSystem()
    {
        // Unmounting comes first because it is what makes the blocked read in serve() fail and the
        // thread end. A detached mount lives on while a file in it is open, so files under
        // filePath() must be closed before this object is destroyed, or the join waits.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
        if (m_server.joinable())
            m_server.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isMounted() const { return m_mounted; }
    QString filePath() const { return m_mountPoint + QStringLiteral("/data"); }

private:
    // Node 1 is the root directory (FUSE_ROOT_ID), so the file takes the next number.
    static constexpr uint64_t kFileNode = 2;

    void fillAttributes(uint64_t node, fuse_attr* attr) const
    {
        std::memset(attr, 0, sizeof(*attr));
        attr->ino = node;
        attr->nlink = 1;
        attr->blksize = 4096;
        if (node == FUSE_ROOT_ID) {
            attr->mode = S_IFDIR | 0755;
            attr->nlink = 2;
        } else {
            attr->mode = S_IFREG | 0644;
            // Reports the claimed size, not the readable one. Blocks are units of 512 bytes
            // rounded up: 1000 bytes give (1000 + 511) / 512 = 2.
            attr->size = uint64_t(m_claimedSize);
            attr->blocks = (attr->size + 511) / 512;
        }
    }

    // Takes a positive errno value, or 0 for success, and negates it as the protocol expects. A
    // body is sent only on success. The unique number is the request's own, by which the kernel
    // matches the answer.
    void reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0)
    {
        fuse_out_header header {};
        header.len = uint32_t(sizeof(header) + (error == 0 ? size : 0));
        header.error = -error;
        header.unique = unique;
        // Header and body are joined first because the device takes one whole reply per write.
        std::vector<char> message(header.len);
        std::memcpy(message.data(), &header, sizeof(header));
        if (error == 0 && size > 0)
            std::memcpy(message.data() + sizeof(header), body, size);
        [[maybe_unused]] const ssize_t written = ::write(m_fd, message.data(), message.size());
    }

    void serve()
    {
        // The kernel refuses a read into a buffer smaller than FUSE_MIN_READ_BUFFER, whatever the
        // size of the waiting request.
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
        for (;;) {
            const ssize_t count = ::read(m_fd, buffer.data(), buffer.size());
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // The size is cast to a signed type so that a failed read, -1, counts as smaller;
            // compared as unsigned it would look huge.
            if (count < ssize_t(sizeof(fuse_in_header)))
                return; // unmounted
            fuse_in_header in;
            std::memcpy(&in, buffer.data(), sizeof(in));
            const char* body = buffer.data() + sizeof(in);
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in request;
                std::memcpy(&request, body, sizeof(request));
                fuse_init_out out {};
                out.major = FUSE_KERNEL_VERSION;
                // Both sides must speak the same minor version, so the lower of the two is chosen.
                out.minor = std::min<uint32_t>(request.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = request.max_readahead;
                out.max_write = 4096;
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_LOOKUP: {
                if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, "data") != 0) {
                    reply(in.unique, ENOENT);
                    break;
                }
                // The zeroed validity times keep the kernel from caching the entry or its
                // attributes.
                fuse_entry_out out {};
                out.nodeid = kFileNode;
                fillAttributes(kFileNode, &out.attr);
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out {};
                fillAttributes(in.nodeid, &out.attr);
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out {};
                out.fh = 1;
                out.open_flags = FOPEN_DIRECT_IO; // every read reaches this server as it is asked
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_READ: {
                fuse_read_in request;
                std::memcpy(&request, body, sizeof(request));
                // With 5000 good bytes, a read of 4096 at offset 0 is filled, the next at 4096
                // gets the remaining 904, and one at 5000 fails with EIO.
                if (qint64(request.offset) >= m_goodBytes) {
                    reply(in.unique, EIO);
                    break;
                }
                const QByteArray data(int(std::min<qint64>(request.size, m_goodBytes - qint64(request.offset))), 'z');
                reply(in.unique, 0, data.constData(), size_t(data.size()));
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break; // no reply
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                reply(in.unique, 0);
                break;
            // Directory reading ends here too, so the file can be opened by name but not found by
            // listing the mount.
            default:
                reply(in.unique, ENOSYS);
                break;
            }
        }
    }

    QString m_mountPoint;
    qint64 m_goodBytes;
    qint64 m_claimedSize;
    int m_fd = -1;
    bool m_mounted = false;
    std::thread m_server;
};

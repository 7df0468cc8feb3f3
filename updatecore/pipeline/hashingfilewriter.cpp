/*
 * Passes a byte stream to disk through a bounded queue between two threads. append fills a block
 * and queues it when full; writeBlocks takes the blocks in order, writes each, then hashes it and
 * hands its buffer back for reuse. One mutex guards the queue, the spare buffers and the flags,
 * and one condition variable signals changes in both directions. The caller may use the file and
 * the digest again once finish has joined the thread.
 */
#include "hashingfilewriter.h"

#include <platform/errors.h>
#include <platform/sha256.h>

#include <QFile>

#include <cerrno>
#include <chrono>

namespace UpdateCore {
namespace {

constexpr qsizetype kBlockBytes = 1024 * 1024;
constexpr size_t kMaxQueuedBlocks = 8;
constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);

} // namespace

uint32_t writeFailureCode(const QFile& file, int errnoAfterWrite)
{
    // Qt reports a full volume as a resource error; errno still holds what the write met.
    if (file.error() == QFileDevice::ResourceError)
        return Platform::Error::DiskFull;
    // No errno, or one that maps to 0, becomes a general device error, so a failure never comes
    // back as 0.
    const uint32_t code = errnoAfterWrite != 0 ? Platform::errorFromErrno(errnoAfterWrite) : 0;
    return code != 0 ? code : Platform::Error::IoDevice;
}

// The thread starts in the initializer list, so m_thread has to stay the last member: those it
// uses are built by then.
HashingFileWriter::HashingFileWriter(
    QFile& file, Platform::Sha256& digest, std::function<uint32_t()> writeFault, std::function<void()> failed)
    : m_file(file)
    , m_digest(digest)
    , m_writeFault(std::move(writeFault))
    , m_failed(std::move(failed))
    , m_thread([this] { writeBlocks(); })
{
    m_pending.reserve(kBlockBytes);
}

HashingFileWriter::~HashingFileWriter()
{
    // A thread still joinable must not be destroyed; after an earlier finish this does nothing.
    finish(true);
}

bool HashingFileWriter::append(const char* data, qint64 size, const std::function<bool()>& giveUp)
{
    while (size > 0) {
        // An append of 2.5 MiB to an empty block queues two blocks and leaves 0.5 MiB pending.
        const qint64 part = qMin(size, qint64(kBlockBytes - m_pending.size()));
        m_pending.append(data, qsizetype(part));
        data += part;
        size -= part;
        if (m_pending.size() < kBlockBytes)
            break;
        std::unique_lock lock(m_mutex);
        while (m_queue.size() >= kMaxQueuedBlocks && !m_writeFailed) {
            if (giveUp && giveUp())
                return false;
            // The wait is timed because nothing notifies when giveUp turns true.
            m_changed.wait_for(lock, kGiveUpPoll);
        }
        if (m_writeFailed)
            return false;
        QByteArray next;
        if (!m_spare.empty()) {
            next = std::move(m_spare.back());
            m_spare.pop_back();
        }
        m_queue.push_back(std::exchange(m_pending, std::move(next)));
        m_changed.notify_all();
        lock.unlock();
        m_pending.resize(0); // keeps its capacity
        m_pending.reserve(kBlockBytes);
    }
    std::lock_guard lock(m_mutex);
    return !m_writeFailed;
}

bool HashingFileWriter::finish(bool discard)
{
    if (!m_thread.joinable())
        return !m_writeFailed;
    {
        std::lock_guard lock(m_mutex);
        // The last block may be short, and is queued without waiting for room.
        if (!discard && !m_pending.isEmpty())
            m_queue.push_back(std::exchange(m_pending, QByteArray()));
        m_ending = true;
        m_discard = discard;
        m_changed.notify_all();
    }
    m_thread.join();
    return !m_writeFailed;
}

void HashingFileWriter::writeBlocks()
{
    for (;;) {
        QByteArray block;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_ending; });
            // Without discard the blocks still queued at the end are written first, as the thread
            // then leaves only on an empty queue.
            if (m_queue.empty() || m_discard || m_writeFailed)
                return;
            block = std::move(m_queue.front());
            m_queue.pop_front();
            m_changed.notify_all();
        }
        const uint32_t fault = m_writeFault ? m_writeFault() : 0;
        if (fault == 0 && m_file.write(block) == block.size()) {
            // A digest that failed gives no hash, and the file is then read for it.
            m_digest.add(block.constData(), size_t(block.size()));
            std::lock_guard lock(m_mutex);
            if (m_spare.size() < kMaxQueuedBlocks)
                m_spare.push_back(std::move(block));
        } else {
            const uint32_t cause = fault != 0 ? fault : writeFailureCode(m_file, errno);
            {
                std::lock_guard lock(m_mutex);
                m_failureCode = cause;
                m_writeFailed = true;
                m_changed.notify_all();
            }
            // Called after the lock is released, so the callback does not hold up a producer in
            // append.
            if (m_failed)
                m_failed();
            return;
        }
    }
}

} // namespace UpdateCore

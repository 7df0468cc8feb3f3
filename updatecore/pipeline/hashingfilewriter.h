#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class QFile;

namespace Platform {
class Sha256;
}

namespace UpdateCore {

// The Windows error of a failed write or flush of the file (112 for a full volume), from the file's
// error and the errno the failure left.
uint32_t writeFailureCode(const QFile& file, int errnoAfterWrite);

// Writes a stream to an open file and feeds a SHA-256 with what it wrote, on a thread of its own,
// in large blocks: the thread that receives the stream only copies. At most a few blocks wait in
// memory; a producer that gets ahead waits for the disk.
class HashingFileWriter {
public:
    // file is open at the position to write at, digest has taken what the file already holds;
    // both stay the caller's and are touched by the writer thread only until finish() returns.
    // writeFault, when set, is asked before each block; a Windows error other than 0 fails the
    // write with that cause (112 as a full disk would). failed is called on the writer thread
    // once, when a write fails.
    HashingFileWriter(
        QFile& file, Platform::Sha256& digest, std::function<uint32_t()> writeFault, std::function<void()> failed);
    ~HashingFileWriter();
    HashingFileWriter(const HashingFileWriter&) = delete;
    HashingFileWriter& operator=(const HashingFileWriter&) = delete;

    // On the producer's thread; false once a write failed or giveUp answered true while waiting
    // for room.
    bool append(const char* data, qint64 size, const std::function<bool()>& giveUp);
    // Writes what is pending (unless discard) and ends the thread; true when every byte appended
    // was written and hashed.
    bool finish(bool discard = false);
    // Why a write failed, once finish() has returned false for it: a Windows error (112 for a full
    // disk), 0 when nothing failed.
    uint32_t failureCode() const { return m_failureCode; }

private:
    void writeBlocks();

    QFile& m_file;
    Platform::Sha256& m_digest;
    std::function<uint32_t()> m_writeFault;
    std::function<void()> m_failed;
    QByteArray m_pending; // the block being filled, producer side only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;
    std::vector<QByteArray> m_spare; // written blocks kept for reuse: no fresh pages per block
    bool m_ending = false;
    bool m_discard = false;
    bool m_writeFailed = false;
    uint32_t m_failureCode = 0; // written by the writer thread before m_writeFailed is set
    std::thread m_thread;
};

} // namespace UpdateCore

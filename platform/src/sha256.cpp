/*
 * Computes SHA-256 digests of bytes and files as lower-case hex, using OpenSSL. Sha256 takes data
 * piece by piece, and the functions for bytes and files are built on it. For files, a list shared
 * by the whole process and guarded by a mutex remembers recent digests by file state, so an
 * unchanged file is not read again. A digest enters the list only if the file's state was the same
 * before and after reading.
 */
#include "platform/sha256.h"

#include "filestate.h"

#include "platform/errors.h"
#include "platform/filecontent.h"

#include <openssl/evp.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace Platform {
namespace {

using FileStates::FileState;

constexpr size_t kReadBlock = 1 << 20;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest startDigest()
{
    Digest context(EVP_MD_CTX_new());
    // A failed setup drops the context too, so callers have one sign of failure, a null pointer.
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        context.reset();
    return context;
}

std::string finishDigest(EVP_MD_CTX* context)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, value, &length) != 1 || length != 32)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The high half of each byte comes first: 0xAF gives "af", and 32 bytes give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[value[i] >> 4]);
        hex.push_back(digits[value[i] & 0x0F]);
    }
    return hex;
}

// The digests of the file states this process hashed last.
constexpr size_t kRememberedStates = 32;

struct KnownDigest {
    FileState state;
    std::string hex;
};

std::mutex g_knownMutex;
// Guarded by g_knownMutex. The oldest entry is at the front, and a file, told by device and inode,
// has at most one.
std::deque<KnownDigest> g_known;

bool knownDigest(const FileState& state, std::string* hex)
{
    std::lock_guard lock(g_knownMutex);
    for (const KnownDigest& known : g_known) {
        if (known.state == state) {
            *hex = known.hex;
            return true;
        }
    }
    return false;
}

void rememberDigest(const FileState& state, const std::string& hex)
{
    if (!FileStates::settled(state))
        return;
    std::lock_guard lock(g_knownMutex);
    // A newer state replaces the file's earlier one and moves it to the back. This comes before
    // the size check, so replacing an entry in a full list pushes no other file out.
    for (auto known = g_known.begin(); known != g_known.end(); ++known) {
        if (known->state.device == state.device && known->state.inode == state.inode) {
            g_known.erase(known);
            break;
        }
    }
    if (g_known.size() == kRememberedStates)
        g_known.pop_front();
    g_known.push_back({ state, hex });
}

uint32_t hashContent(int fd, std::string* hex)
{
    Sha256 hash;
    // Adding nothing leaves the digest as it is but shows whether the context could be set up,
    // which tells that failure from a later one.
    if (!hash.add(nullptr, 0))
        return Error::NotEnoughMemory;
    std::unique_ptr<char[]> buffer(new char[kReadBlock]);
    off_t offset = 0;
    for (;;) {
        // pread with its own offset starts at the beginning wherever the descriptor stands and
        // does not move it. A short count is normal; only 0 ends the file.
        const ssize_t count = ::pread(fd, buffer.get(), kReadBlock, offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errorFromErrno(errno);
        }
        if (count == 0)
            break;
        if (!hash.add(buffer.get(), static_cast<size_t>(count)))
            return Error::InvalidFunction;
        offset += count;
    }
    *hex = hash.finishHex();
    return hex->empty() ? Error::InvalidFunction : Error::Success;
}

} // namespace

Sha256::Sha256()
{
    Digest context = startDigest();
    m_failed = !context;
    // The object owns the raw pointer from here and frees it in its destructor; after a failed
    // setup it is null, which EVP_MD_CTX_free accepts.
    m_context = context.release();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

bool Sha256::add(const void* data, size_t size)
{
    // A failure sticks: later calls add nothing and finishHex returns an empty string, so
    // sha256Hex can ignore the result of add.
    if (!m_failed && size > 0)
        m_failed = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size) != 1;
    return !m_failed;
}

std::string Sha256::finishHex()
{
    if (m_failed)
        return {};
    m_failed = true; // the context is spent
    return finishDigest(static_cast<EVP_MD_CTX*>(m_context));
}

std::string sha256Hex(std::string_view bytes)
{
    Sha256 hash;
    hash.add(bytes.data(), bytes.size());
    return hash.finishHex();
}

uint32_t sha256OfOpenFile(int fd, std::string* hex)
{
    hex->clear();
    FileState before;
    // Anything but a regular file is hashed anew on each call and not remembered.
    const bool regular = FileStates::stateOfRegularFile(fd, &before);
    if (regular && knownDigest(before, hex))
        return Error::Success;
    std::string value;
    if (const uint32_t error = hashContent(fd, &value))
        return error;
    // Remembered only when nothing changed while it was read.
    FileState after;
    if (regular && FileStates::stateOfRegularFile(fd, &after) && after == before)
        rememberDigest(before, value);
    *hex = value;
    return Error::Success;
}

uint32_t sha256FileHex(const std::wstring& path, std::string* hex)
{
    // hex may be null when only the result code matters; otherwise it is emptied first, so it
    // holds no old digest after a failure.
    if (hex)
        hex->clear();
    int fd = -1;
    if (const uint32_t error = openFileForReading(path, &fd); error != Error::Success)
        return error;
    std::string value;
    const uint32_t error = sha256OfOpenFile(fd, &value);
    ::close(fd);
    if (error == Error::Success && hex)
        *hex = value;
    return error;
}

} // namespace Platform

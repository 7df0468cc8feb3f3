#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

// An incremental SHA-256 (OpenSSL's, which uses the processor's SHA instructions where there are
// any): for data that arrives in pieces, such as a download.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the digest could not be started or fed; the result is then empty.
    bool add(const void* data, size_t size);
    // The 64 lower-case hexadecimal digits of everything added; empty after a failure. Ends the hash.
    std::string finishHex();

private:
    void* m_context = nullptr;
    bool m_failed = false;
};

// SHA-256 (the uninstaller's CryptoAPI hash) as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of an open regular file's whole content, read from its start in blocks without moving
// the descriptor's offset; 0 on success, else the Windows error of reading. A process hashes each
// state of a file once: a file whose identity, size, write and change times are unchanged since
// it was last hashed here gives the same digest without being read again.
uint32_t sha256OfOpenFile(int fd, std::string* hex);

// SHA-256 of a file's content, read in blocks; 0 on success, else the Windows error of opening or reading
// (the fault table's "file.openRead" applies, target the file's path).
uint32_t sha256FileHex(const std::wstring& path, std::string* hex);

} // namespace Platform

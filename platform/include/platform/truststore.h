#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// The machine trust store's own folder: the PEM files ("*.pem", "*.crt") an administrator added to the
// machine store; the system CAs are trusted besides. "<state root>/trust", or the folder of the
// machine state when no state root is set. The Qt programs and the uninstaller read the same one.
std::wstring trustStoreDirectory();

// Bounds of what the trust store may add: a larger file is left out, and so is every file once the
// administrator's certificates reach the whole bound.
constexpr uint64_t kMaxTrustFileBytes = 1024 * 1024;
constexpr uint64_t kMaxAddedTrustBytes = 16 * 1024 * 1024;

// An entry of the trust folder named like a certificate file that was left out, and why.
struct SkippedTrustEntry {
    enum class Reason {
        Link, // a link, never followed (the folder itself too)
        NotAFile, // a folder, FIFO, device or socket
        TooLarge, // over kMaxTrustFileBytes, or past kMaxAddedTrustBytes in all
        Unreadable, // error holds the Windows error
        NoCertificate, // no PEM certificate in it
    };
    std::wstring path;
    Reason reason = Reason::Unreadable;
    uint32_t error = 0;
};

struct MachineTrustStore {
    std::string systemCertificates; // the system's CA bundle, PEM
    std::string addedCertificates; // the administrator's files in name order, PEM
    std::vector<SkippedTrustEntry> skipped;

    // Everything trusted, as one PEM text.
    std::string bundle() const { return systemCertificates + "\n" + addedCertificates; }
};

// Reads the machine trust store without ever blocking or following a link: only regular files
// directly in the trust folder, each opened as itself and read up to its bound; every other entry
// named "*.pem" or "*.crt" is skipped and listed. stop is asked before each entry; false when it
// ended the reading (what was read so far stays in *store).
bool readMachineTrustStore(MachineTrustStore* store, const std::function<bool()>& stop = {});

} // namespace Platform

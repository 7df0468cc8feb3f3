/*
 * Collects certificate text from the system bundle and from the .pem and .crt files of a trust
 * folder. readMachineTrustStore opens that folder once and lists and opens its entries through the
 * descriptor, so replacing the path midway does not redirect it. An entry that fails a check in
 * readEntry goes to the skipped list with its reason, and the others are still read.
 */
#include "platform/truststore.h"

#include "fdio.h"
#include "platform/errors.h"
#include "platform/filecontent.h"
#include "platform/owneddescriptor.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr uint64_t kMaxSystemBundleBytes = 16 * 1024 * 1024;

// Case counts and a name must precede the suffix: "ca.crt" passes, ".crt" and "CA.CRT" do not.
bool hasCertificateName(const std::string& name)
{
    const auto endsWith = [&name](const char* suffix) {
        const std::string end(suffix);
        return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    return endsWith(".pem") || endsWith(".crt");
}

// The names in the folder that look like certificate files, in name order.
std::vector<std::string> certificateNames(int folder)
{
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so a duplicate is used and the caller's stays
    // open. The two share one read position: a second listing of the same folder descriptor would
    // begin at the end.
    const int listing = ::dup(folder);
    if (listing < 0)
        return names;
    DIR* directory = ::fdopendir(listing);
    if (!directory) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (hasCertificateName(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    // readdir has no fixed order; sorting settles the order of the joined text and which files
    // lose out when room runs short.
    std::sort(names.begin(), names.end());
    return names;
}

// One entry of the folder, opened as itself: a FIFO, a device or a link is never opened at all.
bool readEntry(int folder, const std::string& name, uint64_t room, std::string* content, SkippedTrustEntry* skipped)
{
    struct stat info { };
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        skipped->reason = SkippedTrustEntry::Reason::Unreadable;
        skipped->error = errorFromErrno(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        skipped->reason = SkippedTrustEntry::Reason::Link;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        skipped->reason = SkippedTrustEntry::Reason::NotAFile;
        return false;
    }
    // The entry may have changed since the look: O_NOFOLLOW refuses a new link with ELOOP, and
    // O_NONBLOCK keeps a new FIFO from blocking the open.
    OwnedDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.isValid() || ::fstat(file.get(), &info) != 0) {
        skipped->reason = errno == ELOOP ? SkippedTrustEntry::Reason::Link : SkippedTrustEntry::Reason::Unreadable;
        skipped->error = errorFromErrno(errno);
        return false;
    }
    // Replaced between the look and the open.
    if (!S_ISREG(info.st_mode)) {
        skipped->reason = SkippedTrustEntry::Reason::NotAFile;
        return false;
    }
    // With 100 bytes of room left, a file of 101 is TooLarge even if the limit for a single file
    // would allow it.
    const uint64_t bound = std::min(kMaxTrustFileBytes, room);
    if (static_cast<uint64_t>(info.st_size) > bound) {
        skipped->reason = SkippedTrustEntry::Reason::TooLarge;
        return false;
    }
    // One byte more than the bound is asked for, so a file that grew since is still refused.
    if (const uint32_t error = FdIo::readUpTo(file.get(), bound + 1, content); error != Error::Success) {
        skipped->reason = SkippedTrustEntry::Reason::Unreadable;
        skipped->error = error;
        return false;
    }
    if (content->size() > bound) {
        skipped->reason = SkippedTrustEntry::Reason::TooLarge;
        return false;
    }
    // Only the PEM marker is looked for, so a binary DER file named .crt ends here.
    if (content->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        skipped->reason = SkippedTrustEntry::Reason::NoCertificate;
        return false;
    }
    return true;
}

} // namespace

// A state root, when set, takes precedence over the machine's state directory.
std::wstring trustStoreDirectory()
{
    const std::wstring root = stateRoot();
    return (root.empty() ? machineStateDirectory() : root) + L"/trust";
}

// False means only that stop asked to end, and the store then holds what was gathered so far. A
// missing bundle or folder still gives true. stop may be empty.
bool readMachineTrustStore(MachineTrustStore* store, const std::function<bool()>& stop)
{
    *store = MachineTrustStore();
    // The bundle counts whole or not at all, so whatever a failed read left is dropped.
    if (readFileContent(fromUtf8(kSystemBundle), kMaxSystemBundleBytes, &store->systemCertificates) != 0)
        store->systemCertificates.clear();

    const std::wstring folderPath = trustStoreDirectory();
    OwnedDescriptor folder(::open(toUtf8(folderPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder.isValid()) {
        struct stat info { };
        // Only a link in the folder's place is recorded; a missing folder just means no added
        // certificates.
        if (::lstat(toUtf8(folderPath).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            store->skipped.push_back({ folderPath, SkippedTrustEntry::Reason::Link, 0 });
        return !(stop && stop());
    }
    for (const std::string& name : certificateNames(folder.get())) {
        if (stop && stop())
            return false;
        SkippedTrustEntry skipped { folderPath + L"/" + fromUtf8(name) };
        std::string content;
        // The newline added after each file can carry the total one byte past the limit: 10 bytes
        // into a room of 10 makes 11. The inner min then gives a room of 0 where a plain
        // subtraction would wrap around.
        const uint64_t room = kMaxAddedTrustBytes - std::min(kMaxAddedTrustBytes, store->addedCertificates.size());
        // The newline keeps a file without a final one from running its END line into the next
        // BEGIN line.
        if (readEntry(folder.get(), name, room, &content, &skipped))
            store->addedCertificates += content + "\n";
        else
            store->skipped.push_back(skipped);
    }
    return !(stop && stop());
}

} // namespace Platform

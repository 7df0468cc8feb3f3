#pragma once

#include <platform/fileidentity.h>

#include <QString>

namespace Platform {
class ProcessHandle;
namespace Pipes {
struct PeerProcess;
}
} // namespace Platform

namespace UpdateCore {

// What is known of the executable a running process was started from.
struct ProcessImage {
    QString path; // cleaned, "/" separators; empty when unknown
    Platform::FileIdentity identity; // not known when the platform could not tell
};

ProcessImage processImageOf(const Platform::ProcessHandle& process);
ProcessImage processImageOf(const Platform::Pipes::PeerProcess& peer);

// The one rule for "this running process is our executable": its image is the very file at
// expectedPath (same device and inode), or, when the image's identity is not known, its path is
// exactly the expected path. Letter case counts, as it does on this host's file system; an empty
// expected path or an unknown image never matches.
bool isExpectedExecutableImage(const ProcessImage& image, const QString& expectedPath);

} // namespace UpdateCore

/*
 * Decides whether a running process was started from a given file. Both processImageOf overloads
 * reduce their source to a path and a file identity, and isExpectedExecutableImage compares that
 * pair with the file now at the expected path.
 */
#include "processimage.h"

#include "pathtext.h"

#include <platform/pipes.h>
#include <platform/processes.h>

namespace UpdateCore {
namespace {

// The file a program at this path would be started from: links are followed, as a start does.
Platform::FileIdentity fileIdentityAt(const QString& path)
{
    Platform::FileHandle handle;
    Platform::FileObjectInfo info;
    if (Platform::openFileObject(path.toStdWString(), false, &handle) != 0
        || Platform::queryHandleInformation(handle, &info) != 0 || info.isDirectory)
        return {};
    // A file that cannot be opened or queried, or a directory, gives a default identity without
    // the known flag.
    return { info.device, info.inode, true };
}

} // namespace

ProcessImage processImageOf(const Platform::ProcessHandle& process)
{
    ProcessImage image;
    std::wstring path;
    if (process.imagePath(&path) == 0)
        image.path = cleanPathText(QString::fromStdWString(path));
    if (process.imageIdentity(&image.identity.device, &image.identity.inode) == 0)
        image.identity.known = true;
    else
        image.identity = {};
    return image;
}

ProcessImage processImageOf(const Platform::Pipes::PeerProcess& peer)
{
    return { cleanPathText(QString::fromStdWString(peer.imagePath)), peer.imageIdentity };
}

bool isExpectedExecutableImage(const ProcessImage& image, const QString& expectedPath)
{
    const QString expected = cleanPathText(expectedPath);
    if (expected.isEmpty())
        return false;
    // A known identity settles the matter and the path is not consulted. If the file at the
    // expected path has been replaced by a new one, a process still running the old file does not
    // match, even though both paths read the same.
    if (image.identity.known)
        return fileIdentityAt(expected) == image.identity;
    const QString path = cleanPathText(image.path);
    return !path.isEmpty() && path == expected;
}

} // namespace UpdateCore

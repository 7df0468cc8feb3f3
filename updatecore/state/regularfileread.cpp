/*
 * Hands the descriptor from the platform's guarded open to a QFile, so callers read through
 * ordinary Qt calls.
 */
#include "regularfileread.h"

#include <platform/errors.h>

#include <unistd.h>

namespace UpdateCore {

uint32_t openRegularFileForReading(const QString& path, QFile* file, Platform::FinalLink finalLink)
{
    int fd = -1;
    if (const uint32_t error = Platform::openFileForReading(path.toStdWString(), &fd, finalLink))
        return error;
    // AutoCloseHandle makes file the descriptor's owner, but only once this open succeeds.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Platform::Error::AccessDenied;
    }
    return Platform::Error::Success;
}

} // namespace UpdateCore

#pragma once

#include <platform/filecontent.h>

#include <QFile>
#include <QString>

#include <cstdint>

namespace UpdateCore {

// Opens a file whose kind others could change (an executable, a support binary) for reading into file:
// only a regular file, opened without blocking (Platform::openFileForReading), so a FIFO or device planted
// at the path never holds the caller. The Windows error; 0 when file is open.
uint32_t openRegularFileForReading(
    const QString& path, QFile* file, Platform::FinalLink finalLink = Platform::FinalLink::Follow);

} // namespace UpdateCore

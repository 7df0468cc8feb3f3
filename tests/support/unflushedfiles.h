#pragma once

#include <QString>
#include <QStringList>

// The regular files below a folder (relative paths, sorted) whose data the file system still holds
// only in memory: extents not yet allocated on the disk (delayed allocation), which a power loss
// would leave empty. Asks the file system without making it write anything. *supported is false
// when the file system cannot tell (no extent map); the list is then empty.
QStringList unflushedFilesBelow(const QString& folder, bool* supported);

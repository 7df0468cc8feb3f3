/*
 * Walks a folder and asks the kernel, through the FIEMAP ioctl, for the extent map of each regular
 * file it finds. A helper turns one file's map into yes, no or unknown; the walk collects the yes
 * answers and gives up at the first unknown, since a partial list would look like a full answer.
 */
#include "unflushedfiles.h"

#include <QDir>
#include <QDirIterator>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

namespace {

// 1 when some extent of the file is delayed or not yet placed, 0 when none is, -1 when unknown.
int hasUnplacedExtent(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    constexpr unsigned kExtents = 64;
    std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    int result = 0;
    for (uint64_t start = 0;;) {
        // The buffer is reused for each batch; zeroing it also clears the reserved fields and the
        // previous count.
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = 0; // never FIEMAP_FLAG_SYNC: that would write the data first
        map->fm_extent_count = kExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            result = -1;
            break;
        }
        // No extents, as in an empty file or a hole up to the end, also ends the loop, with the
        // result unchanged.
        bool last = map->fm_mapped_extents == 0;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN))
                result = 1;
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST);
            // The next batch starts behind the last extent seen: one at 4096 with length 8192
            // gives 12288.
            start = extent.fe_logical + extent.fe_length;
        }
        if (last || result != 0)
            break;
    }
    ::close(fd);
    return result;
}

} // namespace

QStringList unflushedFilesBelow(const QString& folder, bool* supported)
{
    *supported = true;
    QStringList files;
    QDirIterator walk(
        folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const int unplaced = hasUnplacedExtent(path);
        if (unplaced < 0) {
            *supported = false;
            return {};
        }
        if (unplaced > 0)
            files.append(QDir(folder).relativeFilePath(path));
    }
    files.sort();
    return files;
}

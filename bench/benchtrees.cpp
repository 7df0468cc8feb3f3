/*
 * Plans trees of files as lists of relative paths and sizes, writes such a plan to disk with
 * seeded bytes, and lists what should remain once an update is done. Planning touches no disk:
 * packageFiles and userDataFiles derive names and sizes from the shape and the scale alone, and
 * writeFiles turns a plan into files. writeExpectation reads real trees rather than plans, so both
 * must be on disk before it runs. No random state outlives a call, so equal arguments give equal
 * names, sizes and bytes.
 */
#include "benchtrees.h"

#include "userdatapreservation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace BenchTrees {

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// One step of SplitMix64: it advances the caller's state in place and returns a mixed copy, so
// close seeds still give very different numbers. The unsigned arithmetic wraps by definition.
quint64 splitMix(quint64* state)
{
    quint64 z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Never below one, because spreadSizes and its call to last() need at least one file: 40 at scale
// 0.01 gives 0.4, rounds to 0 and becomes 1.
int scaledCount(int count, double scale)
{
    return std::max(1, int(std::lround(count * scale)));
}

qint64 scaledBytes(qint64 bytes, double scale)
{
    return std::max<qint64>(4096, qint64(std::llround(double(bytes) * scale)));
}

// Sizes with a long tail (a few large files, many small ones) that add up to total exactly.
QList<qint64> spreadSizes(int count, qint64 total, quint64 seed)
{
    std::vector<double> weights(count);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        // The draw lies between 0.001 and 1.0, and its fourth power makes the long tail: 1.0
        // weighs 1.002, but 0.1 only 0.0021. The added 0.002 keeps the smallest files from
        // shrinking to nothing.
        const double draw = double(splitMix(&seed) % 1000 + 1) / 1000.0;
        weights[i] = draw * draw * draw * draw + 0.002;
        sum += weights[i];
    }
    QList<qint64> sizes;
    qint64 assigned = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = std::max<qint64>(1, qint64(double(total) * weights[i] / sum));
        sizes.append(size);
        assigned += size;
    }
    // Rounding down loses less than a byte per file, and the last file takes up the difference. A
    // total of 10 over three equal weights gives 3, 3, 3, and the last becomes 3 + 10 - 9 = 4.
    sizes.last() = std::max<qint64>(1, sizes.last() + total - assigned);
    return sizes;
}

// Bytes that compress about as well as a program's files: half of the 16-byte blocks come from a
// small dictionary, the others are fresh random bytes.
class ContentStream {
public:
    explicit ContentStream(quint64 seed)
        : m_state(seed)
    {
        // The dictionary's seed is fixed, so every stream has the same 256 tokens and blocks
        // repeat across files as well as within one. Only m_state depends on the constructor's
        // seed.
        quint64 dictionaryState = 0x5EED5EEDULL;
        for (auto& token : m_dictionary) {
            const quint64 low = splitMix(&dictionaryState);
            const quint64 high = splitMix(&dictionaryState);
            std::memcpy(token.data(), &low, 8);
            std::memcpy(token.data() + 8, &high, 8);
        }
    }

    void fill(char* buffer, qint64 size)
    {
        qint64 offset = 0;
        while (offset < size) {
            const quint64 draw = splitMix(&m_state);
            std::array<char, 16> block;
            // The lowest bit chooses the kind of block and the bits above it choose the token, so
            // the two choices don't share a bit.
            if (draw & 1) {
                block = m_dictionary[(draw >> 1) % m_dictionary.size()];
            } else {
                const quint64 more = splitMix(&m_state);
                std::memcpy(block.data(), &draw, 8);
                std::memcpy(block.data() + 8, &more, 8);
            }
            // What is left of a cut block is thrown away. Splitting a file into several fill calls
            // therefore keeps its bytes only if each call but the last asks for a multiple of 16,
            // as the 4 MiB buffer of writeFiles does.
            const qint64 take = std::min<qint64>(16, size - offset);
            std::memcpy(buffer + offset, block.data(), size_t(take));
            offset += take;
        }
    }

private:
    quint64 m_state;
    std::array<std::array<char, 16>, 256> m_dictionary {};
};

// Hashes the path in the manner of FNV-1a, one UTF-16 unit at a time, with the seed mixed into the
// start value.
quint64 pathSeed(quint64 seed, const QString& path)
{
    quint64 hash = 1469598103934665603ULL ^ seed;
    for (const QChar c : path) {
        hash ^= c.unicode();
        hash *= 1099511628211ULL;
    }
    return hash;
}

QList<FileSpec> spreadFiles(const QStringList& folders, int count, qint64 total, quint64 seed, const QString& stem)
{
    const QList<qint64> sizes = spreadSizes(count, total, seed);
    QList<FileSpec> files;
    for (int i = 0; i < count; ++i) {
        // Files go round the folders in turn. The index alone makes a name unique, so a folder may
        // stand in the list more than once to get a larger share.
        const QString folder = folders.at(i % folders.size());
        const QString suffix
            = i % 3 == 0 ? QStringLiteral("json") : (i % 3 == 1 ? QStringLiteral("bin") : QStringLiteral("dat"));
        files.append({ QStringLiteral("%1/%2%3.%4").arg(folder, stem).arg(i, 5, 10, QLatin1Char('0')).arg(suffix),
            sizes.at(i) });
    }
    return files;
}

} // namespace

// Matches case-sensitively; on an unknown or empty name *shape keeps the caller's value.
bool parseShape(const QString& name, Shape* shape)
{
    if (name == QLatin1String("large"))
        *shape = Shape::SingleLargeFile;
    else if (name == QLatin1String("small"))
        *shape = Shape::ManySmallFiles;
    else if (name == QLatin1String("mixed"))
        *shape = Shape::MixedTree;
    else if (name == QLatin1String("userfiles"))
        *shape = Shape::ManyUserFiles;
    else
        return false;
    return true;
}

QList<FileSpec> packageFiles(Shape shape, double scale)
{
    QList<FileSpec> files;
    switch (shape) {
    case Shape::SingleLargeFile:
        files.append({ QStringLiteral("data/payload.bin"), scaledBytes(512 * kMiB, scale) });
        break;
    case Shape::ManySmallFiles: {
        // Only the count scales here, with 100 files to a folder: file 12345 is
        // files/d123/f12345.dat.
        const int count = scaledCount(20000, scale);
        for (int i = 0; i < count; ++i)
            files.append({ QStringLiteral("files/d%1/f%2.dat")
                               .arg(i / 100, 3, 10, QLatin1Char('0'))
                               .arg(i, 5, 10, QLatin1Char('0')),
                4096 });
        break;
    }
    case Shape::MixedTree: {
        QStringList folders;
        // The 40 entries pair each of eight modules with each remainder of five, so every module
        // is listed four times plain and once with the deep folder. File 7 becomes
        // lib/m7/part00007.bin.
        for (int i = 0; i < 40; ++i)
            folders.append(
                QStringLiteral("lib/m%1%2").arg(i % 8).arg(i % 5 == 0 ? QStringLiteral("/deep/er") : QString()));
        folders.append({ QStringLiteral("resources"), QStringLiteral("Plugins") });
        files = spreadFiles(
            folders, scaledCount(2000, scale), scaledBytes(200 * kMiB, scale), 0xA11CE, QStringLiteral("part"));
        break;
    }
    // writeFiles succeeds on this empty plan without creating even the root.
    case Shape::ManyUserFiles:
        break;
    }
    return files;
}

QList<FileSpec> userDataFiles(Shape shape, double scale)
{
    if (shape == Shape::ManyUserFiles) {
        QList<FileSpec> files;
        const int count = scaledCount(200000, scale);
        for (int i = 0; i < count; ++i)
            files.append({ QStringLiteral("UserData/d%1/u%2.dat")
                               .arg(i / 1000, 3, 10, QLatin1Char('0'))
                               .arg(i, 6, 10, QLatin1Char('0')),
                100 });
        return files;
    }
    if (shape != Shape::MixedTree)
        return {};
    QStringList folders;
    // Each kept folder is used directly and through a nested one, so an update has to carry over
    // whole subtrees.
    for (const QString& folder : preservedUserFolders()) {
        folders.append(folder);
        folders.append(folder + QStringLiteral("/nested/a"));
    }
    QList<FileSpec> files
        = spreadFiles(folders, scaledCount(500, scale), scaledBytes(100 * kMiB, scale), 0xDA7A, QStringLiteral("user"));
    // Generated data the update leaves behind.
    files += spreadFiles({ QStringLiteral("Logs"), QStringLiteral("Cache") }, scaledCount(40, scale),
        scaledBytes(4 * kMiB, scale), 0x106, QStringLiteral("gen"));
    return files;
}

// This list only decides where user data is written. writeExpectation asks
// decideMutablePathPreservation instead, so a folder added here is expected to survive only if
// that function keeps it.
QStringList preservedUserFolders()
{
    return { QStringLiteral("UserData"), QStringLiteral("Profiles/default"), QStringLiteral("Workspaces"),
        QStringLiteral("Exports"), QStringLiteral("Config/User"), QStringLiteral("Plugins/Extensions") };
}

// Stops at the first failure, leaving the files written so far in place; *error is set only then.
bool writeFiles(const QString& root, const QList<FileSpec>& files, quint64 seed, QString* error)
{
    const QDir base(root);
    std::vector<char> buffer(size_t(4 * kMiB));
    for (const FileSpec& planned : files) {
        const QString path = base.filePath(planned.relativePath);
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            *error = QStringLiteral("Cannot create the folder of %1.").arg(path);
            return false;
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
        // Seeding from the relative path makes a file's bytes independent of the root and of the
        // other files in the plan.
        ContentStream content(pathSeed(seed, planned.relativePath));
        for (qint64 left = planned.size; left > 0;) {
            const qint64 chunk = std::min<qint64>(left, qint64(buffer.size()));
            content.fill(buffer.data(), chunk);
            if (file.write(buffer.data(), chunk) != chunk) {
                *error = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
                return false;
            }
            left -= chunk;
        }
    }
    return true;
}

bool writeExpectation(const QString& packageTree, const QString& installRoot, const QString& output, QString* error)
{
    QByteArray lines;
    QSet<QString> packaged;
    const auto filesBelow = [](const QString& root) {
        QList<QFileInfo> found;
        QDirIterator walk(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QFileInfo entry = walk.nextFileInfo();
            if (!entry.isSymLink())
                found.append(entry);
        }
        return found;
    };
    const QDir package(packageTree);
    for (const QFileInfo& entry : filesBelow(packageTree)) {
        const QString relative = package.relativeFilePath(entry.filePath());
        // Lower case makes paths that differ only in case count as one file, while the written
        // lines keep the case found on disk.
        packaged.insert(relative.toLower());
        lines += QByteArray::number(entry.size()) + '\t' + relative.toUtf8() + '\n';
    }
    const QDir installation(installRoot);
    for (const QFileInfo& entry : filesBelow(installRoot)) {
        const QString relative = installation.relativeFilePath(entry.filePath());
        // A file in both trees is already listed with the package's size, so the installed copy
        // must not add a second line.
        if (packaged.contains(relative.toLower())
            || !UpdateCore::decideMutablePathPreservation(relative, false).preserve)
            continue;
        lines += QByteArray::number(entry.size()) + '\t' + relative.toUtf8() + '\n';
    }
    // QSaveFile replaces the output only on commit, so a failed write leaves an earlier list
    // intact.
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size() || !file.commit()) {
        *error = QStringLiteral("Cannot write %1.").arg(output);
        return false;
    }
    return true;
}

} // namespace BenchTrees

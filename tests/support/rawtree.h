#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Trees whose entries are named by exact bytes (names that are not valid UTF-8 included) at any depth and path
// length: made and read relative to folder descriptors, never through a path the system would have to resolve
// whole.
namespace RawTree {

// Writes a file at a "/"-separated relative path of exact bytes below root, making the folders on the way.
bool writeFile(const QString& root, const QByteArray& relativePath, const QByteArray& content);

// Makes a sparse file of that length holding data only at dataOffset.
bool writeSparseFile(
    const QString& root, const QByteArray& relativePath, qint64 length, qint64 dataOffset, const QByteArray& data);

// Every entry below root, sorted: "path/" for a folder, "path=content" for a file, "path@" for anything else.
QList<QByteArray> listing(const QString& root);

// What a file below root holds on its volume, in bytes; -1 when it cannot be told.
qint64 allocatedBytes(const QString& root, const QByteArray& relativePath);

// A relative path of depth folders, each named by the name given, from the root down.
QByteArray deepPath(int depth, const QByteArray& name);

} // namespace RawTree

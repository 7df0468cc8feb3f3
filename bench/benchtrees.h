#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The package and user-data trees of the benchmark's shapes, made reproducibly from a seed.
namespace BenchTrees {

enum class Shape { SingleLargeFile, ManySmallFiles, MixedTree, ManyUserFiles };

bool parseShape(const QString& name, Shape* shape);

struct FileSpec {
    QString relativePath;
    qint64 size = 0;
};

// The payload files of a shape at a scale (1.0 = full size): one 512 MiB file; 20,000 files of
// 4 KiB; 2,000 files of 200 MiB in all; nothing beyond the product for many user files. The scale
// shrinks bytes and file counts alike.
QList<FileSpec> packageFiles(Shape shape, double scale);

// The user data kept in an installation of the shape: 100 MiB in 500 files for the mixed tree,
// spread over folders that an update carries over, plus a little generated data that it drops;
// 200,000 files of 100 bytes in 200 folders of UserData for many user files.
QList<FileSpec> userDataFiles(Shape shape, double scale);

// The folders (relative to the installation root) that hold the user data an update keeps.
QStringList preservedUserFolders();

// Writes the files below root; the seed makes the bytes (two versions differ by their seeds).
bool writeFiles(const QString& root, const QList<FileSpec>& files, quint64 seed, QString* error);

// The files a finished update leaves at the root, as "size<TAB>relative path" lines: every file of
// the package tree, then every file below the root that the update keeps and the package does not
// bring.
bool writeExpectation(const QString& packageTree, const QString& installRoot, const QString& output, QString* error);

} // namespace BenchTrees

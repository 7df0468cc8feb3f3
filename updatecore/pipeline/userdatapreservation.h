#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace UpdateCore {

// How a top-level folder of an installation is treated when the installation is replaced.
enum MutableRootKind {
    UserOwned = 0, // the whole folder survives
    MixedUse = 1, // only declared user subfolders and override files survive
    Generated = 2, // nothing survives
};

struct MutableRootPolicy {
    QString rootName; // matched ignoring case
    QString description;
    int kind = Generated;
    QStringList preservedChildren; // mixed use: second segments that survive whole
    QStringList overrideSuffixes; // mixed use: lower-case suffixes of override files
    QStringList overrideNameTokens; // mixed use: one of these words in an override file's base name
};

struct MutablePathDecision {
    bool preserve = false;
    QString category;
    QString reason;
    int kind = Generated;
};

// The fixed policy table, in order.
const QList<MutableRootPolicy>& mutableInstallPolicies();

// Whether a path relative to the installation root survives an update. Touches no file.
MutablePathDecision decideMutablePathPreservation(const QString& relativePath, bool isDirectory);

// Copies the preserved user data from the backup of the previous installation into the new
// one; a file the new package brought always wins. The backup is only read, by folder descriptor and exact
// names, so every entry is reached at any depth and path length whatever bytes its name holds; links in it
// are skipped. False with one sentence naming the entry when one cannot be read or written.
bool applyMutableInstallPolicyFromBackup(
    const QString& backupRoot, const QString& installRoot, QString* error = nullptr);

// The room applyMutableInstallPolicyFromBackup would take copying from this installation, once renamed
// to its backup, into a root that holds what packageRoot holds: each file in whole blocks of blockSize (a
// sparse file by the blocks it holds) and each folder it would make one block. Writes and logs nothing; false
// with the copy's sentence when an entry cannot be read.
bool preservedUserDataBytes(
    const QString& installRoot, const QString& packageRoot, quint64 blockSize, quint64* bytes, QString* error);

} // namespace UpdateCore

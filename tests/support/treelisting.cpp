/*
 * Turns a folder tree into a sorted list of strings, one per entry, whose suffix tells its kind,
 * so that two snapshots can be compared as plain lists.
 */
#include "treelisting.h"

#include "sandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

QStringList treeOf(const QString& root, TreeDetail detail)
{
    QStringList entries;
    QDirIterator walk(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info(path);
        const QString relative = QDir(root).relativeFilePath(path);
        // Links are tested first because isDir() and isFile() look through a link at its target.
        if (info.isSymLink()) {
            entries.append(relative + QStringLiteral("->") + info.symLinkTarget());
        } else if (info.isDir()) {
            entries.append(relative + QLatin1Char('/'));
        } else if (!info.isFile()) {
            entries.append(relative + QLatin1Char('|'));
        } else {
            const QByteArray content = Sandbox::readFile(path);
            entries.append(relative + QLatin1Char('=')
                + (detail == TreeDetail::Content
                        ? QString::fromUtf8(content)
                        : QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())));
        }
    }
    // The iterator promises no order, so without sorting equal trees could give unequal lists.
    entries.sort();
    return entries;
}

/*
 * Loads tab-separated pairs of text from a data file in the source tree, skipping blank lines and
 * lines that start with #.
 */
#include "installlockvectors.h"

#include <QFile>

QList<QPair<QString, QString>> readInstallLockVectors()
{
    QList<QPair<QString, QString>> vectors;
    QFile file(QStringLiteral(ZENTROVA_SOURCE_DIR "/tests/data/installlock-vectors.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return vectors;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Only the first tab splits the line; a later tab stays part of the second text.
        const qsizetype tab = line.indexOf('\t');
        if (tab < 0)
            return {}; // a malformed file must not pass as a shorter one
        vectors.append({ QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1)) });
    }
    return vectors;
}

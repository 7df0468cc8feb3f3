/*
 * Recognises a full disk in a tool's error text by a plain substring search for a few fixed
 * phrases and codes.
 */
#include "installspaceutils.h"

#include <QStringList>

bool InstallSpaceUtils::looksLikeDiskSpaceError(const QString& text)
{
    static const QStringList phrases = {
        QStringLiteral("disk full"),
        QStringLiteral("not enough space"),
        QStringLiteral("no space left on device"),
        QStringLiteral("insufficient disk space"),
        QStringLiteral("space on the disk"),
        QStringLiteral("0x80070070"),
        QStringLiteral("error 112"),
    };
    // Every phrase is lower case, so lowering the text makes "Disk Full" match.
    const QString lower = text.toLower();
    for (const QString& phrase : phrases) {
        if (lower.contains(phrase))
            return true;
    }
    return false;
}

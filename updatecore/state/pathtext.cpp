/*
 * Turns path text into one comparable form without requiring the path to exist. The public
 * functions trim or keep blanks, unify separators and, where asked, make the path absolute;
 * cleanSeparated then picks the cleaning rule by the kind of root. The roots are handled by hand
 * because QDir follows the rules of the host it runs on.
 */
#include "pathtext.h"

#include <platform/fileidentity.h>

#include <QDir>
#include <QFileInfo>

namespace UpdateCore {
namespace {

// QDir::cleanPath keeps ".." above the top of an absolute path ("/.." stays) on Linux;
// Windows drops it, and so do we.
QString cleanAbsolute(const QString& path)
{
    QString cleaned = QDir::cleanPath(path);
    // Removing three characters takes "/.." and leaves the next slash, so "/../../a" becomes
    // "/../a" and then "/a". A bare "/.." becomes empty, which is returned as "/".
    while (cleaned == QLatin1String("/..") || cleaned.startsWith(QLatin1String("/../")))
        cleaned.remove(0, 3);
    return cleaned.isEmpty() ? QStringLiteral("/") : cleaned;
}

QString cleanSeparated(const QString& path)
{
    // The drive letter is set aside while the rest is cleaned as a rooted path, so ".." cannot
    // climb over it: "C:/../x" gives "C:/x".
    if (Platform::hasDriveLetterPrefix(path.toStdWString()))
        return path.left(2) + cleanAbsolute(QLatin1Char('/') + path.mid(2));
    // One slash is held back and put in front again, because cleaning may fold "//" into "/".
    // "//server/share/../x" gives "//server/x".
    if (path.startsWith(QLatin1String("//")) && !path.startsWith(QLatin1String("///")))
        return QLatin1Char('/') + cleanAbsolute(path.mid(1));
    if (path.startsWith(QLatin1Char('/')))
        return cleanAbsolute(path);
    return QDir::cleanPath(path);
}

} // namespace

QString cleanPathText(const QString& path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return QString();
    return cleanSeparated(QString(trimmed).replace(QLatin1Char('\\'), QLatin1Char('/')));
}

QString absoluteCleanPathText(const QString& path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return QString();
    QString separated = QString(trimmed).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The drive-letter test is needed where QFileInfo takes "C:/x" for a relative name and would
    // put the working folder in front of it.
    if (!separated.startsWith(QLatin1Char('/')) && !Platform::hasDriveLetterPrefix(separated.toStdWString()))
        separated = QFileInfo(separated).absoluteFilePath();
    return cleanSeparated(separated);
}

QString absoluteUntrimmedPathText(const QString& path)
{
    if (path.isEmpty())
        return QString();
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(QFileInfo(text).absoluteFilePath());
}

QString absoluteFolderOf(const QString& filePath)
{
    // The parent is found by text alone: "/opt/app/run" becomes "/opt/app/run/..", which cleans to
    // "/opt/app".
    return cleanPathText(absoluteCleanPathText(filePath) + QStringLiteral("/.."));
}

QString quotedNativePath(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

} // namespace UpdateCore

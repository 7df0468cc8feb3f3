/*
 * Turns an install path as text into the physical folder it names, or refuses it with a message
 * for the user. The work runs as one pipeline: clean the text, walk up to the nearest thing that
 * exists, ask Windows for its final path through open handles, then compare that path with the
 * text. A path that reaches its folder by a detour is refused rather than followed, so callers can
 * treat text and disk location as one. The matching functions reuse the same resolution and fall
 * back to the cleaned text when a path is refused.
 */
#include "installrootidentity.h"

#include "operationerror.h"
#include "pathtext.h"

#include <platform/fileattributes.h>
#include <platform/fileidentity.h>
#include <platform/knownfolders.h>
#include <product/layoutrules.h>

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QStandardPaths>
#include <QStringList>

namespace UpdateCore {
namespace {

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// An empty side equals nothing, not even another empty one, so a path that could not be cleaned or
// resolved cannot pass a comparison by accident.
bool pathEquals(const QString& first, const QString& second)
{
    const QString a = absoluteCleanPathText(first);
    const QString b = absoluteCleanPathText(second);
    return !a.isEmpty() && !b.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

// A link whose target is gone counts as present: QFileInfo::exists follows links, and a root
// that is a dangling link must be refused like any other link, not created through it.
bool pathPresent(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Uses two handles on the same path: one yields the final path, the other the attributes that tell
// whether the object is itself a reparse point. The outputs are cleared first, so a failure leaves
// no value from an earlier call.
bool queryPathIdentity(const QString& path, QString* physical, bool* reparsePoint, QString* error)
{
    if (physical)
        physical->clear();
    if (reparsePoint)
        *reparsePoint = false;
    if (error)
        error->clear();

    const std::wstring target = QDir::toNativeSeparators(path).toStdWString();
    Platform::FileHandle object;
    if (Platform::openFileObject(target, false, &object) != 0) {
        setError(error, QStringLiteral("Windows could not open %1 safely.").arg(native(path)));
        return false;
    }
    Platform::FileHandle asItself;
    if (Platform::openFileObject(target, true, &asItself) != 0) {
        setError(error, QStringLiteral("Windows could not inspect %1 safely.").arg(native(path)));
        return false;
    }
    Platform::FileObjectInfo info;
    if (Platform::queryHandleInformation(asItself, &info) == 0 && reparsePoint)
        *reparsePoint = (info.attributes & Platform::FileAttribute::ReparsePoint) != 0;
    asItself.close();

    std::wstring finalPath;
    const uint32_t result = Platform::finalPathOfHandle(object, &finalPath);
    object.close();
    if (result != 0 || finalPath.empty() || finalPath.size() >= 32768) {
        setError(error, QStringLiteral("Windows could not resolve the physical path for %1.").arg(native(path)));
        return false;
    }
    // The final path may carry an extended-length prefix that the requested text lacks, and it
    // must go before the two are compared. \\?\C:\Apps\Tool loses 4 characters and becomes
    // C:\Apps\Tool; \\?\UNC\server\share has its first 8 replaced, giving \\server\share. The UNC
    // form is tested first because it also begins with the shorter prefix.
    QString text = QString::fromStdWString(finalPath);
    if (text.startsWith(QLatin1String("\\\\?\\UNC\\"), Qt::CaseInsensitive))
        text.replace(0, 8, QStringLiteral("\\\\"));
    else if (text.startsWith(QLatin1String("\\\\?\\"), Qt::CaseInsensitive))
        text.remove(0, 4);
    if (physical)
        *physical = absoluteCleanPathText(text);
    return true;
}

QList<QString> sensitiveRootPaths()
{
    QStringList candidates = {
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
        QStandardPaths::writableLocation(QStandardPaths::HomeLocation),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation),
    };
    Product::forEachFolderVariable([&](const char* variable) { candidates.append(qEnvironmentVariable(variable)); });
    // The host's own system folders and the platform's state folders are Windows folders here too.
    for (const std::wstring& folder : Platform::protectedHostFolders())
        candidates.append(QString::fromStdWString(folder));
    QList<QString> roots;
    // An unset variable or an unavailable location gives an empty candidate, which is dropped
    // here.
    for (const QString& candidate : candidates) {
        const QString root = absoluteCleanPathText(candidate);
        if (!root.isEmpty())
            roots.append(root);
    }
    return roots;
}

// The path's parent and last segment by text; the parent of a top is the top itself.
QString parentOf(const QString& path, QString* segment)
{
    // "C:/Apps/Tool" splits into the segment "Tool" and the parent "C:/Apps". Text without any
    // slash has no parent, and the empty result ends the caller's walk.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        *segment = path;
        return QString();
    }
    *segment = path.mid(slash + 1);
    return slash == 0 ? QStringLiteral("/") : absoluteCleanPathText(path.left(slash));
}

} // namespace

// Each check relies on the ones before it: the walk needs cleaned text, the physical query needs
// an existing ancestor, and the root and sensitive-folder checks need the physical path. The
// result is built in a local copy, so a refusal at any step leaves the caller's identity
// untouched.
bool resolveInstallRootIdentity(const QString& path, InstallRootIdentity* identity, QString* error)
{
    if (error)
        error->clear();
    InstallRootIdentity local;
    local.requestedPath = path.trimmed();
    local.normalizedPath = absoluteCleanPathText(path);
    if (local.normalizedPath.isEmpty()) {
        setError(error, QStringLiteral("The install path is empty."));
        return false;
    }

    // Judges the trimmed text as it was given, not the form rewritten by the cleaning.
    if (Platform::isNetworkDeviceOrSpecialPath(local.requestedPath.toStdWString())) {
        setError(error,
            QStringLiteral("Network, device, and special Windows install paths are not supported for "
                           "safe installation."));
        return false;
    }

    // Climbs until something exists, prepending each missing segment so their order is kept. If
    // only C:/Apps exists, C:/Apps/Tool/bin collects "bin", then "Tool", and ends with the
    // ancestor C:/Apps and the suffix "Tool/bin". An existing target stops the loop at once and is
    // its own ancestor.
    QString current = local.normalizedPath;
    QStringList missingSegments;
    while (!pathPresent(current)) {
        QString segment;
        const QString parent = parentOf(current, &segment);
        if (!segment.isEmpty())
            missingSegments.prepend(segment);
        if (parent.isEmpty() || parent == current) {
            setError(error,
                QStringLiteral("Windows could not resolve an existing parent for %1.")
                    .arg(native(local.normalizedPath)));
            return false;
        }
        current = parent;
    }
    local.existingAncestorPath = current;
    const QString missingSuffix = missingSegments.join(QLatin1Char('/'));

    // Also stops a dangling link: it counts as present in the walk, but isDir follows it and finds
    // no folder.
    if (!QFileInfo(local.existingAncestorPath).isDir()) {
        setError(error, QStringLiteral("The selected install path points to a file instead of a folder."));
        return false;
    }

    bool ancestorReparsePoint = false;
    if (!queryPathIdentity(
            local.existingAncestorPath, &local.existingAncestorPhysicalPath, &ancestorReparsePoint, error))
        return false;

    // A difference means that some part of the path leads elsewhere. Creating the missing folders
    // would then write to a place other than the one the user chose.
    if (!pathEquals(local.existingAncestorPath, local.existingAncestorPhysicalPath)) {
        setError(error,
            QStringLiteral("The selected install path resolves through an alias, junction, symlink, or "
                           "substituted drive.\n\nRequested: %1\nPhysical: %2")
                .arg(native(local.existingAncestorPath), native(local.existingAncestorPhysicalPath)));
        return false;
    }

    local.targetExists = QFileInfo::exists(local.normalizedPath);
    // A missing folder has no handle to query, so its physical path is the ancestor's plus the
    // suffix: C:/Apps and "Tool/bin" give C:/Apps/Tool/bin. The ancestor's reparse flag is only
    // recorded here; it does not refuse the path.
    if (!local.targetExists) {
        local.physicalPath = missingSuffix.trimmed().isEmpty()
            ? local.existingAncestorPhysicalPath
            : absoluteCleanPathText(QDir(local.existingAncestorPhysicalPath).filePath(missingSuffix));
        local.reparsePointSeen = ancestorReparsePoint;
    } else {
        QString finalPath;
        bool rootReparsePoint = false;
        if (!queryPathIdentity(local.normalizedPath, &finalPath, &rootReparsePoint, error))
            return false;
        local.reparsePointSeen = ancestorReparsePoint || rootReparsePoint;
        // The flag refuses the folder even when its final path reads the same as the requested
        // one, a case the path comparison alone would let through.
        if (rootReparsePoint) {
            setError(error,
                QStringLiteral("The selected install folder is a reparse point, junction, or symlink and "
                               "cannot be modified safely."));
            return false;
        }
        if (!pathEquals(local.normalizedPath, finalPath)) {
            setError(error,
                QStringLiteral("The selected install path resolves to a different physical folder.\n\n"
                               "Requested: %1\nPhysical: %2")
                    .arg(native(local.normalizedPath), native(finalPath)));
            return false;
        }
        local.physicalPath = finalPath;
    }
    local.identityPath = local.physicalPath;

    const QString checkPath = absoluteCleanPathText(local.identityPath);
    if (checkPath.isEmpty() || QDir(checkPath).isRoot() || Platform::isDriveRootPath(checkPath.toStdWString())) {
        setError(error, QStringLiteral("Choose a dedicated install folder instead of a drive root."));
        return false;
    }

    // Only an exact match is refused: the desktop folder itself is rejected, while a subfolder of
    // it passes this check.
    for (const QString& sensitive : sensitiveRootPaths()) {
        if (checkPath.compare(sensitive, Qt::CaseInsensitive) == 0) {
            setError(error,
                QStringLiteral("The selected folder is a sensitive Windows path and cannot be used for "
                               "installation."));
            return false;
        }
    }

    if (identity)
        *identity = local;
    return true;
}

bool validateInstallRootForMutation(const QString& path, InstallRootIdentity* identity, QString* error)
{
    InstallRootIdentity local;
    if (!resolveInstallRootIdentity(path, &local, error))
        return false;
    // The resolution has already refused an existing target that is not a folder; this looks at
    // the disk once more, just before the caller starts to change it.
    if (local.targetExists && !QFileInfo(local.normalizedPath).isDir()) {
        setError(error, QStringLiteral("The selected install path is not a folder."));
        return false;
    }
    if (identity)
        *identity = local;
    return true;
}

// A refused path still gives a result, so a non-empty return value does not show that the root may
// be modified. Use validateInstallRootForMutation for that.
QString installRootIdentityPath(const QString& path)
{
    InstallRootIdentity identity;
    if (resolveInstallRootIdentity(path, &identity))
        return identity.identityPath;
    return absoluteCleanPathText(path);
}

// Physical identities are compared only when both paths resolve. If either is refused, both are
// compared as cleaned text, so a resolved path is never measured against an unresolved one.
bool installRootIdentityMatches(const QString& first, const QString& second)
{
    InstallRootIdentity a;
    InstallRootIdentity b;
    if (resolveInstallRootIdentity(first, &a) && resolveInstallRootIdentity(second, &b))
        return a.identityPath.compare(b.identityPath, Qt::CaseInsensitive) == 0;
    return pathEquals(first, second);
}

} // namespace UpdateCore

/*
 * Keeps a JSON record of an installation inside its own root. Writing creates the folder, takes
 * over the identifier of a marker already there, and then rewrites the file; reading returns that
 * identifier with the recorded path, and clearing removes file and folder. All three derive the
 * location from the root through installMarkerPath(), so they agree on it however the root was
 * spelled.
 */
#include "installmarker.h"

#include "installregistry.h"
#include "operationerror.h"
#include "pathtext.h"

#include <platform/fileattributes.h>
#include <platform/nofollowfiles.h>
#include <product/productnames.h>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace UpdateCore {
namespace {

// The size limit handed to the reader, 1 MiB, far above the few short strings that
// writeInstallMarker stores.
constexpr size_t kMaxMarkerBytes = 1024 * 1024;

// Without a root the path stays relative, which the platform refuses rather than write at "/".
QString installMarkerPath(const QString& installRoot)
{
    const QString root = cleanPathText(installRoot);
    const QString relative = QString::fromWCharArray(Product::kInstallMarkerRelativePath);
    return root.isEmpty() ? relative : QDir::cleanPath(root + QLatin1Char('/') + relative);
}

QString markerFolder(const QString& markerPath)
{
    // Drops the last component, so ".../.Zentrova/install.marker.json" gives ".../.Zentrova". It
    // splits at "/" and therefore needs a cleaned path, not a native one.
    return markerPath.section(QLatin1Char('/'), 0, -2);
}

QString fileNameOf(const QString& cleanedPath)
{
    // A path without "/" comes back whole, and an empty path stays empty.
    return cleanedPath.section(QLatin1Char('/'), -1);
}

} // namespace

bool readInstallMarkerIdentity(const QString& folder, QString* installId, QString* installPath)
{
    std::string content;
    if (Platform::readFileNoFollow(installMarkerPath(folder).toStdWString(), kMaxMarkerBytes, &content) != 0)
        return false;
    // Broken JSON, or JSON that is not an object, yields an empty object, so both outputs become
    // empty and the result is false. After a failed read above, the outputs keep their old values.
    // Both pointers must be non-null.
    const QJsonObject marker = QJsonDocument::fromJson(QByteArray::fromStdString(content)).object();
    *installId = marker.value(QStringLiteral("install_id")).toString().trimmed();
    *installPath = marker.value(QStringLiteral("install_path")).toString();
    // The identifier alone decides; true can come with an empty install_path.
    return !installId->isEmpty();
}

bool writeInstallMarker(const InstallationState& state, const QString& mainExeSha256, const QString& uninstallerPath,
    const QString& uninstallerSha256, QString* error)
{
    if (error)
        error->clear();
    const QString markerPath = installMarkerPath(state.installPath);
    if (const uint32_t code = Platform::createFolderNoFollow(markerFolder(markerPath).toStdWString())) {
        setError(error, withSpaceCause(QStringLiteral("Failed to create the install marker directory."), code));
        return false;
    }

    // The identifier of the marker already there survives; a missing or corrupt marker gives none.
    QString installId;
    // Needed for the call only; the path written below comes from the state.
    QString recordedPath;
    // Must happen before the rewrite, which replaces the content that holds the old identifier.
    if (!readInstallMarkerIdentity(state.installPath, &installId, &recordedPath))
        installId = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const QString mainExePath = cleanPathText(state.mainExePath);
    const QString cleanedUninstallerPath = cleanPathText(uninstallerPath);
    QJsonObject marker;
    marker.insert(QStringLiteral("company"), QStringLiteral("Zentrova"));
    marker.insert(QStringLiteral("install_id"), installId);
    marker.insert(QStringLiteral("install_path"), cleanPathText(state.installPath));
    marker.insert(QStringLiteral("installed_version"), state.installedVersion);
    // Each executable is stored as a bare name and as a full path: "C:/App/Zentrova.exe" also
    // gives "Zentrova.exe".
    marker.insert(QStringLiteral("main_exe"), fileNameOf(mainExePath));
    marker.insert(QStringLiteral("main_exe_path"), mainExePath);
    // Hashes are stored in lower case, whichever case the caller uses.
    marker.insert(QStringLiteral("main_exe_sha256"), mainExeSha256.toLower());
    marker.insert(QStringLiteral("product"), QStringLiteral("Zentrova"));
    marker.insert(QStringLiteral("scope"), InstallRegistry::scopeToString(state.scope));
    marker.insert(QStringLiteral("uninstaller"), fileNameOf(cleanedUninstallerPath));
    marker.insert(QStringLiteral("uninstaller_path"), cleanedUninstallerPath);
    marker.insert(QStringLiteral("uninstaller_sha256"), uninstallerSha256.toLower());
    marker.insert(QStringLiteral("updater_home"), cleanPathText(state.updaterHome));
    marker.insert(QStringLiteral("written_utc"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));

    // Text mode on Windows: every line end becomes CR LF.
    QByteArray bytes = QJsonDocument(marker).toJson(QJsonDocument::Indented);
    // toJson() ends its lines with a bare LF, so no CR is doubled. A line break inside a value is
    // already escaped and stays untouched.
    bytes.replace("\n", "\r\n");

    // Separates a failure to open the file from a later one; the two give different messages.
    Platform::RewriteStage stage = Platform::RewriteStage::Open;
    if (const uint32_t code = Platform::rewriteFileNoFollow(
            markerPath.toStdWString(), std::string_view(bytes.constData(), bytes.size()), &stage)) {
        setError(error,
            withSpaceCause(stage == Platform::RewriteStage::Open
                    ? QStringLiteral("Failed to write the install marker file.")
                    : QStringLiteral("Failed to persist the install marker file."),
                code));
        return false;
    }
    // Set after the content is in place. The result is ignored, because the marker is complete
    // without these attributes.
    Platform::setFileAttributes(
        markerPath.toStdWString(), Platform::FileAttribute::Hidden | Platform::FileAttribute::NotContentIndexed);
    return true;
}

void clearInstallMarker(const QString& installRoot)
{
    const QString markerPath = installMarkerPath(installRoot);
    // The file has to go first, or the folder would not be empty. A folder that holds anything
    // else stays.
    Platform::deleteFileNoFollow(markerPath.toStdWString());
    Platform::removeEmptyFolder(markerFolder(markerPath).toStdWString());
}

} // namespace UpdateCore

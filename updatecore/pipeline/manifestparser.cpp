#include "manifestparser.h"

#include "platformselection.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVariant>

#include <algorithm>

namespace {

QString textValue(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString().trimmed();
}

// An absent key keeps the default; a present one that does not read as a number counts as 0. Read as
// 64-bit so that a value beyond the int range clamps instead of wrapping.
int clampedDuration(const QJsonObject& policy, const char* key, int defaultValue, int minimum, int maximum)
{
    const QJsonValue value = policy.value(QLatin1String(key));
    if (value.isUndefined())
        return defaultValue;
    return int(std::clamp<qint64>(value.toVariant().toLongLong(), minimum, maximum));
}

} // namespace

ManifestParser::ManifestParser(QObject* parent)
    : QObject(parent)
{
}

AppManifest ManifestParser::parse(const QByteArray& manifestBytes) const
{
    AppManifest manifest;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "Manifest JSON parse error:" << parseError.errorString();
        return manifest;
    }

    const QJsonObject object
        = UpdateCore::selectMergedManifestObjectForCurrentPlatform(document.object(), &manifest.platformKey);
    const QJsonObject policy = object.value(QLatin1String("update_policy")).toObject();

    manifest.appName = textValue(object, "app_name");
    manifest.version = textValue(object, "version");
    manifest.forceUpdateVersion = textValue(object, "force_update_version");
    manifest.zipUrl = textValue(object, "zip_url");
    manifest.zipSha256 = textValue(object, "zip_sha256");
    manifest.zipSize = object.value(QLatin1String("zip_size")).toVariant().toLongLong();
    manifest.mainExe = textValue(object, "main_exe");
    manifest.installerSha256 = textValue(object, "installer_sha256");
    manifest.mainExeSha256 = textValue(object, "main_exe_sha256");

    manifest.silentDownload = policy.value(QLatin1String("silent_download")).toBool(true);
    manifest.closeRunningApp = policy.value(QLatin1String("close_running_app")).toBool(true);
    manifest.restartRequired = policy.value(QLatin1String("restart_required")).toBool(false);
    manifest.notifyUser = policy.value(QLatin1String("notify_user")).toBool(true);
    manifest.userSaveGracePeriodMs = clampedDuration(policy, "user_save_grace_period_ms", 8000, 0, 300000);
    manifest.gracefulCloseTimeoutMs = clampedDuration(policy, "graceful_close_timeout_ms", 30000, 1000, 300000);
    manifest.allowForceTerminate = policy.value(QLatin1String("allow_force_terminate")).toBool(false);

    qDebug() << "Parsed manifest for platform [" << manifest.platformKey << "]:" << manifest.appName << "v"
             << manifest.version << "force>=" << manifest.forceUpdateVersion << "- ZIP:" << manifest.zipUrl
             << "- Size:" << manifest.zipSize << "bytes";
    return manifest;
}

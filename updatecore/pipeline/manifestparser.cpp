/*
 * Turns manifest JSON into an AppManifest by walking static tables, in which a row pairs a JSON
 * key with a pointer to the member it fills. parse() decodes the bytes and has the entry for the
 * current platform selected, then fromPlatformEntry() fills the record row by row. Bad input shows
 * up as empty or default values rather than as an error, so isComplete(), which walks the same
 * field table, tells whether the required values arrived. The tables are built on first use and
 * stay constant.
 */
#include "manifestparser.h"

#include "platformselection.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVariant>

#include <algorithm>

namespace UpdateCore {

const QList<ManifestField>& manifestFields()
{
    using Kind = ManifestField::Kind;
    // A Text row has a null size pointer and a Size row a null text pointer, so code must test
    // kind before it follows either. The range counts for Size rows only, and parsing does not
    // clamp to it.
    static const QList<ManifestField> fields = {
        { "app_name", Kind::Text, true, &AppManifest::appName, nullptr, 0, 0 },
        { "version", Kind::Text, true, &AppManifest::version, nullptr, 0, 0 },
        { "force_update_version", Kind::Text, false, &AppManifest::forceUpdateVersion, nullptr, 0, 0 },
        { "zip_url", Kind::Text, true, &AppManifest::zipUrl, nullptr, 0, 0 },
        { "zip_sha256", Kind::Text, true, &AppManifest::zipSha256, nullptr, 0, 0 },
        { "zip_size", Kind::Size, true, nullptr, &AppManifest::zipSize, 1, 2147483648LL },
        { "main_exe", Kind::Text, true, &AppManifest::mainExe, nullptr, 0, 0 },
        { "installer_sha256", Kind::Text, true, &AppManifest::installerSha256, nullptr, 0, 0 },
        { "main_exe_sha256", Kind::Text, true, &AppManifest::mainExeSha256, nullptr, 0, 0 },
    };
    return fields;
}

const QList<ManifestPolicyDuration>& manifestPolicyDurations()
{
    // The third column repeats the initialisers in AppManifest (8000 and 30000). They must agree,
    // or a record from unreadable bytes would differ from one whose policy is absent.
    static const QList<ManifestPolicyDuration> durations = {
        { "user_save_grace_period_ms", &AppManifest::userSaveGracePeriodMs, 8000, 0, 300000 },
        { "graceful_close_timeout_ms", &AppManifest::gracefulCloseTimeoutMs, 30000, 1000, 300000 },
    };
    return durations;
}

const QList<ManifestPolicyFlag>& manifestPolicyFlags()
{
    // The last column does not affect parsing: a value that is not a boolean reads as the default
    // in the third column either way.
    static const QList<ManifestPolicyFlag> flags = {
        { "silent_download", &AppManifest::silentDownload, true, false },
        { "close_running_app", &AppManifest::closeRunningApp, true, false },
        { "restart_required", &AppManifest::restartRequired, false, false },
        { "notify_user", &AppManifest::notifyUser, true, false },
        { "allow_force_terminate", &AppManifest::allowForceTerminate, false, true },
    };
    return flags;
}

const QList<QString>& requiredManifestFields()
{
    static const QList<QString> keys = [] {
        QList<QString> required;
        for (const ManifestField& field : manifestFields())
            if (field.required)
                required.append(QLatin1String(field.key));
        return required;
    }();
    return keys;
}

} // namespace UpdateCore

bool AppManifest::isComplete() const
{
    for (const UpdateCore::ManifestField& field : UpdateCore::manifestFields()) {
        if (!field.required)
            continue;
        // Only the lower bound counts here: a zip_size of 0 is incomplete, 1 is enough, and one
        // over the maximum still passes.
        if (field.kind == UpdateCore::ManifestField::Kind::Text ? (this->*field.text).isEmpty()
                                                                : this->*field.size < field.minimum)
            return false;
    }
    return true;
}

ManifestParser::ManifestParser(QObject* parent)
    : QObject(parent)
{
}

AppManifest ManifestParser::parse(const QByteArray& manifestBytes) const
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "Manifest JSON parse error:" << parseError.errorString();
        return AppManifest();
    }
    QString platformKey;
    // Valid JSON whose top level is an array gives an empty object here, not an error.
    const QJsonObject object
        = UpdateCore::selectMergedManifestObjectForCurrentPlatform(document.object(), &platformKey);
    return fromPlatformEntry(object, platformKey);
}

AppManifest ManifestParser::fromPlatformEntry(const QJsonObject& object, const QString& platformKey)
{
    AppManifest manifest;
    manifest.platformKey = platformKey;
    for (const UpdateCore::ManifestField& field : UpdateCore::manifestFields()) {
        // A missing key reads as empty text or 0, which isComplete() refuses for a required field.
        // Going through QVariant lets a size written as the string "1024" read as 1024.
        const QJsonValue value = object.value(QLatin1String(field.key));
        if (field.kind == UpdateCore::ManifestField::Kind::Text)
            manifest.*field.text = value.toString().trimmed();
        else
            manifest.*field.size = value.toVariant().toLongLong();
    }

    const QJsonObject policy = object.value(QLatin1String("update_policy")).toObject();
    for (const UpdateCore::ManifestPolicyFlag& flag : UpdateCore::manifestPolicyFlags())
        manifest.*flag.value = policy.value(QLatin1String(flag.key)).toBool(flag.defaultValue);
    // An absent key keeps the default; a present one that does not read as a number counts as 0. Read as
    // 64-bit so that a value beyond the int range clamps instead of wrapping.
    for (const UpdateCore::ManifestPolicyDuration& duration : UpdateCore::manifestPolicyDurations()) {
        // For graceful_close_timeout_ms an absent key gives 30000, while null or "soon" reads as 0
        // and is raised to 1000; 500 also becomes 1000, and 5000000000 becomes 300000.
        const QJsonValue value = policy.value(QLatin1String(duration.key));
        manifest.*duration.value = value.isUndefined()
            ? duration.defaultValue
            : int(std::clamp<qint64>(value.toVariant().toLongLong(), duration.minimum, duration.maximum));
    }

    qDebug() << "Parsed manifest for platform [" << manifest.platformKey << "]:" << manifest.appName << "v"
             << manifest.version << "force>=" << manifest.forceUpdateVersion << "- ZIP:" << manifest.zipUrl
             << "- Size:" << manifest.zipSize << "bytes";
    return manifest;
}

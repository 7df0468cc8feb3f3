#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QJsonObject>
#include <QList>

// The update manifest's fields for this platform. The parser checks nothing: an incomplete record
// (an empty text field or a zipSize below 1) must be refused by the caller.
struct AppManifest {
    QString appName;
    QString version;
    QString forceUpdateVersion; // empty: no update is forced
    QString zipUrl;
    QString zipSha256;
    qint64 zipSize = 0;
    QString mainExe;
    QString installerSha256;
    QString mainExeSha256;
    QString platformKey; // where the platform object was found, e.g. "windows"

    // update_policy
    bool silentDownload = true;
    bool closeRunningApp = true;
    bool restartRequired = false;
    bool notifyUser = true;
    int userSaveGracePeriodMs = 8000; // 0..300000
    int gracefulCloseTimeoutMs = 30000; // 1000..300000
    bool allowForceTerminate = false;

    // Every required field is there: each text non-empty, the size at least its minimum.
    bool isComplete() const;
};

namespace UpdateCore {

// The manifest's fields, one row each: what the parser reads, what a complete record holds and
// what validation checks. A new field is one row here and its member above.
struct ManifestField {
    enum class Kind { Text, Size };
    const char* key;
    Kind kind;
    bool required;
    QString AppManifest::*text; // Text
    qint64 AppManifest::*size; // Size
    qint64 minimum; // Size: the range validation accepts
    qint64 maximum;
};
const QList<ManifestField>& manifestFields();

// The "update_policy" object's entries: durations in milliseconds, clamped into their range when
// read and refused outside it by validation; flags, of which a checked one must be a boolean.
struct ManifestPolicyDuration {
    const char* key;
    int AppManifest::*value;
    int defaultValue;
    int minimum;
    int maximum;
};
const QList<ManifestPolicyDuration>& manifestPolicyDurations();

struct ManifestPolicyFlag {
    const char* key;
    bool AppManifest::*value;
    bool defaultValue;
    bool mustBeBoolean;
};
const QList<ManifestPolicyFlag>& manifestPolicyFlags();

// The keys of the required fields, in the order they are checked.
const QList<QString>& requiredManifestFields();

} // namespace UpdateCore

class ManifestParser : public QObject {
    Q_OBJECT

public:
    explicit ManifestParser(QObject* parent = nullptr);

    // Never fails: unreadable bytes give the default record, wrong types the field's default.
    AppManifest parse(const QByteArray& manifestBytes) const;
    // The record from the platform's entry once it was selected (and shared fields merged in).
    static AppManifest fromPlatformEntry(const QJsonObject& object, const QString& platformKey);
};

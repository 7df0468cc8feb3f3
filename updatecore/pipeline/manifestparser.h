#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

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
};

class ManifestParser : public QObject {
    Q_OBJECT

public:
    explicit ManifestParser(QObject* parent = nullptr);

    // Never fails: unreadable bytes give the default record, wrong types the field's default.
    AppManifest parse(const QByteArray& manifestBytes) const;
};

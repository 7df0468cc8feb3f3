#pragma once

#include "manifestparser.h"

#include <QByteArray>
#include <QDir>
#include <QObject>
#include <QString>
#include <QUrl>

namespace Security {

// The largest manifest the gate accepts; its download stops reading soon after.
inline constexpr qsizetype kMaxManifestBytes = 32768;

// The gate for everything taken from the network: manifest bytes, update URLs, archive entries and
// downloaded or installed files. The manifest and URL tests write their error text only on failure.
class SecurityManager : public QObject {
    Q_OBJECT

public:
    explicit SecurityManager(QObject* parent = nullptr);

    // sourceUrl: where the manifest was finally fetched from; the package URL must match it. A manifest
    // that passes is read from the same parse into manifest when given.
    bool validateManifest(
        const QByteArray& manifestBytes, const QUrl& sourceUrl, QString& error, AppManifest* manifest = nullptr);
    bool isTrustedUpdateUrl(const QUrl& url, const QUrl& reference, QString& error);

    // Lexical test of one archive entry against the extraction folder ("\" is a separator here too).
    static bool isSafeExtractPath(const QString& entry, const QString& targetDir);
    static bool isValidSha256(const QString& text);

    bool verifyDownloadedFile(const QString& filePath, const QString& expectedSha256);
    bool verifyInstalledExecutable(const QString& filePath, const QString& expectedName, const QString& expectedSha256);

    // Scrambling only, not encryption: keeps a text out of plain sight in the binary.
    static QByteArray encodeString(const QString& text);
    static QString decodeString(const QByteArray& bytes);

signals:
    void securityEvent(const QString& event);
};

// isSafeExtractPath for many entries of one extraction folder: the folder is resolved once.
class ExtractFolderCheck {
public:
    explicit ExtractFolderCheck(const QString& targetDir);
    bool isSafe(const QString& entry) const;

private:
    QDir m_target;
    QString m_base;
    QString m_prefix;
};

} // namespace Security

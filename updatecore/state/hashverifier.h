#pragma once

#include <QObject>
#include <QString>

// SHA-256 of files as lower-case hexadecimal text.
class HashVerifier : public QObject
{
    Q_OBJECT

public:
    explicit HashVerifier(QObject* parent = nullptr);

    // Empty when the file cannot be opened or read to its end.
    static QString computeSha256(const QString& filePath);
    // True when the file's hash equals the expected one (any case); an empty expectation passes.
    static bool verify(const QString& filePath, const QString& expectedHex);
    // The same test and reports for a digest of the file's content taken as it was written.
    static bool verifyDigest(const QString& filePath, const QString& actualHex, const QString& expectedHex);
};

#include "hashverifier.h"

#include <platform/errors.h>
#include <platform/filecontent.h>
#include <platform/sha256.h>

#include <QDebug>

#include <unistd.h>

HashVerifier::HashVerifier(QObject* parent)
    : QObject(parent)
{
}

QString HashVerifier::computeSha256(const QString& filePath)
{
    // Never blocks on a FIFO or device planted at the path: only a regular file is opened.
    int fd = -1;
    if (Platform::openFileForReading(filePath.toStdWString(), &fd) != Platform::Error::Success) {
        qWarning() << "Cannot open file for hashing:" << filePath;
        return QString();
    }
    // Read to the end the reads report, not to a size the file claims; a failing read gives no hash.
    std::string hex;
    const uint32_t error = Platform::sha256OfOpenFile(fd, &hex);
    ::close(fd);
    if (error != Platform::Error::Success) {
        qWarning() << "Cannot read file for hashing:" << filePath;
        return QString();
    }
    return QString::fromLatin1(hex);
}

bool HashVerifier::verify(const QString& filePath, const QString& expectedHex)
{
    if (expectedHex.isEmpty())
        return verifyDigest(filePath, QString(), expectedHex); // nothing expected: not even opened
    const QString actual = computeSha256(filePath);
    if (actual.isEmpty())
        return false;
    return verifyDigest(filePath, actual, expectedHex);
}

bool HashVerifier::verifyDigest(const QString& filePath, const QString& actualHex, const QString& expectedHex)
{
    if (expectedHex.isEmpty()) {
        qDebug() << "No hash provided for" << filePath << "- skipping verification";
        return true;
    }
    const QString expected = expectedHex.toLower();
    if (actualHex == expected)
        return true;
    qWarning() << "Hash mismatch for" << filePath;
    qWarning() << "  Expected:" << expected;
    qWarning() << "  Actual:  " << actualHex;
    return false;
}

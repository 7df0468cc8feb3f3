#include "hashverifier.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>

HashVerifier::HashVerifier(QObject* parent)
    : QObject(parent)
{
}

QString HashVerifier::computeSha256(const QString& filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot open file for hashing:" << filePath;
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(65536, Qt::Uninitialized);
    while (!file.atEnd()) {
        const qint64 count = file.read(block.data(), block.size());
        // A failing read never reaches the end: stop, and never pass a partial digest as valid.
        if (count < 0 || (count == 0 && !file.atEnd())) {
            qWarning() << "Cannot read file for hashing:" << filePath;
            return QString();
        }
        hash.addData(QByteArrayView(block.constData(), count));
    }
    file.close();
    return QString::fromLatin1(hash.result().toHex()).toLower();
}

bool HashVerifier::verify(const QString& filePath, const QString& expectedHex)
{
    if (expectedHex.isEmpty()) {
        qDebug() << "No hash provided for" << filePath << "- skipping verification";
        return true;
    }
    const QString actual = computeSha256(filePath);
    if (actual.isEmpty())
        return false;
    const QString expected = expectedHex.toLower();
    if (actual == expected)
        return true;
    qWarning() << "Hash mismatch for" << filePath;
    qWarning() << "  Expected:" << expected;
    qWarning() << "  Actual:  " << actual;
    return false;
}

#include "helperprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace HelperProgram {

QByteArray bytesWithFileVersion(const QString& version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    QFile file(QStringLiteral(ZENTROVA_TEST_HELPER));
    if (parts.size() != 4 || !file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    // VS_VERSIONINFO: its key in UTF-16, padding, then VS_FIXEDFILEINFO with its signature 0xFEEF04BD.
    const QByteArray key = QByteArray::fromRawData(
        reinterpret_cast<const char*>(u"VS_VERSION_INFO"), static_cast<qsizetype>(sizeof(u"VS_VERSION_INFO")));
    const QByteArray signature("\xBD\x04\xEF\xFE", 4);
    for (qsizetype at = bytes.indexOf(key); at >= 0; at = bytes.indexOf(key, at + 1)) {
        // The block's 6-byte header, then the key, padded to 4 from the block's start.
        const qsizetype fixed = at - 6 + ((6 + key.size() + 3) / 4) * 4;
        if (bytes.mid(fixed, 4) != signature || fixed + 16 > bytes.size())
            continue;
        // dwFileVersionMS = major.minor, dwFileVersionLS = build.revision, each word little-endian.
        const int order[4] = { 10, 8, 14, 12 };
        for (int i = 0; i < 4; ++i) {
            const uint value = parts.at(i).toUInt();
            bytes[fixed + order[i]] = static_cast<char>(value & 0xFF);
            bytes[fixed + order[i] + 1] = static_cast<char>((value >> 8) & 0xFF);
        }
        return bytes;
    }
    return {};
}

bool copyTo(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), path))
        return false;
    return QFile::setPermissions(path,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
}

bool start(QProcess* process, const QString& path, const QStringList& arguments, bool waitForReady,
    const QStringList& environment)
{
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        variables.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process->setProcessEnvironment(variables);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(path, arguments);
    if (!process->waitForStarted(10000))
        return false;
    if (!waitForReady)
        return true;
    while (!process->canReadLine()) {
        if (!process->waitForReadyRead(10000))
            return false;
    }
    return process->readLine().trimmed() == "ready";
}

} // namespace HelperProgram

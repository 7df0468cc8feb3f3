/*
 * Prepares and starts the test helper, and makes altered copies of a program's bytes in memory.
 * Both altering functions find the version resource through versionInfoAt() and overwrite bytes
 * without changing the length, so offsets elsewhere in the program stay valid. Writing the altered
 * bytes to disk is left to the caller.
 */
#include "helperprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace HelperProgram {

namespace {

// The offset of the VS_VERSIONINFO block in bytes (its 6-byte header first) and of its
// VS_FIXEDFILEINFO, or -1.
qsizetype versionInfoAt(const QByteArray& bytes, qsizetype* fixedAt = nullptr)
{
    // The size includes the literal's terminating null, which belongs to the key in the resource:
    // 16 characters, 32 bytes.
    const QByteArray key = QByteArray::fromRawData(
        reinterpret_cast<const char*>(u"VS_VERSION_INFO"), static_cast<qsizetype>(sizeof(u"VS_VERSION_INFO")));
    const QByteArray signature("\xBD\x04\xEF\xFE", 4);
    for (qsizetype at = bytes.indexOf(key); at >= 6; at = bytes.indexOf(key, at + 1)) {
        // The key, padded to 4 from the block's start, then the fixed part with its signature 0xFEEF04BD.
        const qsizetype fixed = at - 6 + ((6 + key.size() + 3) / 4) * 4;
        // With the 32-byte key the fixed part starts 40 bytes into the block, (6 + 32 + 3) / 4 *
        // 4. A match without the signature is just the same text elsewhere, so the search goes on.
        // The 16 bytes required cover the highest offset that bytesWithFileVersion() writes, 15.
        if (bytes.mid(fixed, 4) != signature || fixed + 16 > bytes.size())
            continue;
        if (fixedAt)
            *fixedAt = fixed;
        return at - 6;
    }
    return -1;
}

} // namespace

QByteArray bytesWithFileVersion(const QString& version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    QFile file(QStringLiteral(ZENTROVA_TEST_HELPER));
    if (parts.size() != 4 || !file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    qsizetype fixed = -1;
    if (versionInfoAt(bytes, &fixed) < 0)
        return {};
    // dwFileVersionMS = major.minor, dwFileVersionLS = build.revision, each word little-endian.
    const int order[4] = { 10, 8, 14, 12 };
    for (int i = 0; i < 4; ++i) {
        const uint value = parts.at(i).toUInt();
        bytes[fixed + order[i]] = static_cast<char>(value & 0xFF);
        bytes[fixed + order[i] + 1] = static_cast<char>((value >> 8) & 0xFF);
    }
    return bytes;
}

QByteArray withVersionTextReplaced(const QString& program, const QString& from, const QString& to)
{
    QByteArray bytes;
    QFile file(program);
    if (from.size() != to.size() || !file.open(QIODevice::ReadOnly))
        return {};
    bytes = file.readAll();
    const qsizetype block = versionInfoAt(bytes);
    if (block < 0)
        return {};
    // The block begins with its own length as a little-endian word; the unsigned casts stop a byte
    // above 127 from turning negative.
    const qsizetype length = static_cast<uchar>(bytes[block]) | (static_cast<uchar>(bytes[block + 1]) << 8);
    const auto utf16 = [](const QString& text) {
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    };
    const QByteArray old = utf16(from);
    const QByteArray replacement = utf16(to);
    int replaced = 0;
    // Only matches lying wholly inside the block are replaced; the same text elsewhere in the
    // program stays.
    for (qsizetype at = bytes.indexOf(old, block); at >= 0 && at + old.size() <= block + length;
         at = bytes.indexOf(old, at + old.size())) {
        bytes.replace(at, old.size(), replacement);
        ++replaced;
    }
    return replaced > 0 ? bytes : QByteArray();
}

bool copyTo(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy does not overwrite, so an earlier copy has to go first.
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
    if (!process->waitForStarted(60000))
        return false;
    if (!waitForReady)
        return true;
    // The line may arrive in pieces, so waiting goes on until a whole one is there. The 60 seconds
    // apply to each wait, not to the total.
    while (!process->canReadLine()) {
        if (!process->waitForReadyRead(60000))
            return false;
    }
    // Takes only the first line; whatever the program prints later is still there for the caller
    // to read.
    return process->readLine().trimmed() == "ready";
}

} // namespace HelperProgram

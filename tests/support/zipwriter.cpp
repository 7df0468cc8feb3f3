/*
 * Builds a ZIP archive in memory. The add methods only collect entries, with the archived bytes
 * and extra field already prepared; bytes() then writes a local header and data for each entry
 * while it gathers the central directory in a second buffer, which is appended at the end with the
 * closing record. save() puts that result into a file. Names and duplicates are not checked, and
 * entries keep the order in which they were added.
 */
#include "zipwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <array>

namespace {

// Moves a CRC-32 on by one byte. It does no inversion itself, because zipCrypto() needs the raw
// step for its keys; crc32() adds the inversion before and after.
quint32 crcStep(quint32 crc, quint8 byte)
{
    // Built once, on the first call; each value is the result of eight shifts of its index.
    static const auto table = [] {
        std::array<quint32, 256> values {};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
            values[i] = value;
        }
        return values;
    }();
    return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data)
        crc = crcStep(crc, static_cast<quint8>(byte));
    return ~crc;
}

// The traditional ZIP encryption of stored data: a 12-byte header whose last byte is the CRC's top byte,
// then the data, both through the key stream the passphrase starts.
QByteArray zipCrypto(const QByteArray& passphrase, const QByteArray& data, quint32 crc)
{
    quint32 keys[3] = { 0x12345678u, 0x23456789u, 0x34567890u };
    const auto update = [&keys](quint8 byte) {
        keys[0] = crcStep(keys[0], byte);
        keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
        keys[2] = crcStep(keys[2], quint8(keys[1] >> 24));
    };
    for (const char byte : passphrase)
        update(quint8(byte));
    // The eleven fixed bytes stand where random ones normally would, which keeps the archive
    // reproducible; the output is 12 bytes longer than the data.
    QByteArray plain = QByteArray("0123456789a") + char(crc >> 24) + data;
    QByteArray out;
    for (const char byte : plain) {
        const quint32 temp = (keys[2] | 2) & 0xFFFF;
        out.append(char(byte ^ quint8((temp * (temp ^ 1)) >> 8)));
        // The keys advance with the plain byte, not the encrypted one, so a reader has to decrypt
        // a byte before it can move on.
        update(quint8(byte));
    }
    return out;
}

void put16(QByteArray* out, quint32 value)
{
    out->append(char(value & 0xFF));
    out->append(char((value >> 8) & 0xFF));
}

// Low half first, so 0x04034b50 comes out as 50 4B 03 04.
void put32(QByteArray* out, quint32 value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

void ZipWriter::addFile(const QByteArray& name, const QByteArray& content, int mode)
{
    // The mask keeps only the permission, set-id and sticky bits, so a mode cannot change the
    // entry's type.
    m_entries.append({ name, content, quint32(S_IFREG | (mode & 07777)), content });
}

void ZipWriter::addEncryptedFile(const QByteArray& name, const QByteArray& content, const QByteArray& passphrase)
{
    Entry entry { name, content, quint32(S_IFREG | 0644), zipCrypto(passphrase, content, crc32(content)) };
    entry.encrypted = true;
    m_entries.append(entry);
}

void ZipWriter::addDirectory(const QByteArray& name, int mode, qint64 modified)
{
    Entry entry { name, QByteArray(), quint32(S_IFDIR | (mode & 07777)), QByteArray() };
    if (modified >= 0) { // the extended timestamp field: the modification time alone
        put16(&entry.extra, 0x5455);
        // The length 5 counts the flag byte and the four time bytes that follow.
        put16(&entry.extra, 5);
        entry.extra.append(char(1));
        put32(&entry.extra, quint32(modified));
    }
    m_entries.append(entry);
}

void ZipWriter::addSymlink(const QByteArray& name, const QByteArray& target)
{
    m_entries.append({ name, target, quint32(S_IFLNK | 0777), target });
}

void ZipWriter::addDeflatedFile(const QByteArray& name, const QByteArray& content, int mode)
{
    // qCompress gives a 4-byte length, then a zlib stream: a 2-byte header, raw deflate data and
    // a 4-byte checksum. ZIP holds the raw deflate data only.
    const QByteArray zlib = qCompress(content, 9);
    m_entries.append({ name, content, quint32(S_IFREG | (mode & 07777)), zlib.mid(6).chopped(4), true });
}

void ZipWriter::addFileClaimingSize(const QByteArray& name, const QByteArray& content, quint64 claimedSize)
{
    Entry entry { name, content, quint32(S_IFREG | 0644), content };
    entry.zip64 = true;
    put16(&entry.extra, 0x0001);
    put16(&entry.extra, 16);
    // The claimed size comes first, then the true stored size, each as two halves: a claim of 5
    // GiB gives 0x40000000 and 1.
    put32(&entry.extra, quint32(claimedSize));
    put32(&entry.extra, quint32(claimedSize >> 32));
    put32(&entry.extra, quint32(content.size()));
    put32(&entry.extra, 0);
    m_entries.append(entry);
}

QByteArray ZipWriter::bytes() const
{
    constexpr quint32 kDosDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01
    QByteArray out;
    QByteArray central;
    for (const Entry& entry : m_entries) {
        // Taken before the local header is written, as the central record must point at its first
        // byte.
        const quint32 offset = quint32(out.size());
        // The CRC covers the plain content, also where the stored bytes are deflated or encrypted.
        const quint32 crc = crc32(entry.content);
        const quint32 flags = 0x0800 | (entry.encrypted ? 0x0001 : 0); // UTF-8 names, encrypted
        put32(&out, 0x04034b50);
        put16(&out, 20);
        put16(&out, flags);
        put16(&out, entry.deflated ? 8 : 0); // deflated or stored
        put16(&out, 0);
        put16(&out, kDosDate);
        put32(&out, crc);
        // All ones sends the reader to the extra field for the size.
        put32(&out, entry.zip64 ? 0xffffffffu : quint32(entry.stored.size()));
        put32(&out, entry.zip64 ? 0xffffffffu : quint32(entry.content.size()));
        put16(&out, quint32(entry.name.size()));
        put16(&out, quint32(entry.extra.size()));
        out.append(entry.name);
        out.append(entry.extra);
        out.append(entry.stored);

        put32(&central, 0x02014b50);
        put16(&central, (3 << 8) | 20); // made on Unix
        put16(&central, 20);
        put16(&central, flags);
        put16(&central, entry.deflated ? 8 : 0);
        put16(&central, 0);
        put16(&central, kDosDate);
        put32(&central, crc);
        put32(&central, entry.zip64 ? 0xffffffffu : quint32(entry.stored.size()));
        put32(&central, entry.zip64 ? 0xffffffffu : quint32(entry.content.size()));
        put16(&central, quint32(entry.name.size()));
        put16(&central, quint32(entry.extra.size()));
        put16(&central, 0);
        put16(&central, 0);
        put16(&central, 0);
        // The Unix mode fills the upper half; a folder also gets the DOS directory bit. Mode 0755
        // on a folder gives 0x41ED0010.
        put32(&central, (entry.unixMode << 16) | ((entry.unixMode & S_IFMT) == S_IFDIR ? 0x10 : 0));
        put32(&central, offset);
        central.append(entry.name);
        central.append(entry.extra);
    }
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    put32(&out, 0x06054b50);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, quint32(m_entries.size()));
    put16(&out, quint32(m_entries.size()));
    put32(&out, quint32(central.size()));
    put32(&out, centralOffset);
    put16(&out, 0);
    return out;
}

bool ZipWriter::save(const QString& path) const
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const QByteArray content = bytes();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

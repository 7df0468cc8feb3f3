/*
 * Turns text printed by the tar tool back into values: an escaped name into the real string, a
 * verbose line into a byte count. Both functions work on their arguments alone, report malformed
 * input by returning false, and write the result only on success.
 */
#include "archivelisting.h"

#include <QList>
#include <QStringDecoder>

namespace ArchiveListing {
namespace {

bool isOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

} // namespace

bool decodeName(const QByteArray& listed, QString* name)
{
    QByteArray bytes;
    bytes.reserve(listed.size());
    for (qsizetype i = 0; i < listed.size(); ++i) {
        const char c = listed.at(i);
        if (c != '\\') {
            bytes.append(c);
            continue;
        }
        // A backslash as the last byte has nothing to escape, so the name is malformed.
        if (++i >= listed.size())
            return false;
        switch (listed.at(i)) {
        case '\\':
            bytes.append('\\');
            break;
        case 'a':
            bytes.append('\a');
            break;
        case 'b':
            bytes.append('\b');
            break;
        case 'f':
            bytes.append('\f');
            break;
        case 'n':
            bytes.append('\n');
            break;
        case 'r':
            bytes.append('\r');
            break;
        case 't':
            bytes.append('\t');
            break;
        case 'v':
            bytes.append('\v');
            break;
        default: {
            // Always three octal digits, of one byte's value.
            if (i + 2 >= listed.size() || !isOctalDigit(listed.at(i)) || !isOctalDigit(listed.at(i + 1))
                || !isOctalDigit(listed.at(i + 2)))
                return false;
            // For example, "\303" gives 3 * 64 + 0 * 8 + 3 = 195, the byte 0xC3.
            const int value = (listed.at(i) - '0') * 64 + (listed.at(i + 1) - '0') * 8 + (listed.at(i + 2) - '0');
            // Three octal digits reach 511 ("\777"), which the cast to char would silently
            // truncate.
            if (value > 0xff)
                return false;
            bytes.append(char(value));
            i += 2;
        }
        }
    }
    // Stateless makes a sequence cut off at the end an error instead of being held for a next
    // call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return false;
    if (name)
        *name = text;
    return true;
}

bool entrySize(const QByteArray& line, qint64* size)
{
    // The owner and group of a ZIP entry are numbers, so the fields up to the size hold no blank.
    const QList<QByteArray> fields = line.simplified().split(' ');
    // A name with blanks splits into more fields, so nine is only the minimum.
    if (fields.size() < 9)
        return false;
    const QByteArray& field = fields.at(4);
    // Digits only, since toLongLong would also take a sign.
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    const qint64 value = field.toLongLong(&ok);
    if (!ok || value < 0)
        return false;
    if (size)
        *size = value;
    return true;
}

} // namespace ArchiveListing

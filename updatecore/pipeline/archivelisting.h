#pragma once

#include <QByteArray>
#include <QString>

// Reading the listing of the system tar tool. The tool prints a byte it cannot show as an
// escape ("\\", "\n", "\t", ..., "\ooo" in octal), so a listed name is decoded back to the
// real bytes before any rule judges it. Only the archive tool (archivetool.h) reads the listing.
namespace ArchiveListing {

// The real name behind one listed name: printable bytes stand for themselves, "\\" for a
// backslash, "\a" "\b" "\f" "\n" "\r" "\t" "\v" for those controls and "\ooo" for any byte.
// False for a malformed escape or for bytes that are not UTF-8 text (the name cannot be known).
bool decodeName(const QByteArray& listed, QString* name);

// The size field of one line of the verbose listing ("mode links owner group size month day
// time name"); false when the line does not have that form.
bool entrySize(const QByteArray& line, qint64* size);

} // namespace ArchiveListing

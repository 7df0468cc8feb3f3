#pragma once

#include <QString>

// Whether an executable on disk is a real image of the product, and its file version.
namespace UpdateCore {

// The file exists as a regular file (not a link), has a valid executable image header, and its
// version resource, when it has one, names the product and agrees with the file's name.
bool validateInstalledExecutableFile(const QString& path, QString* error = nullptr);

// The same check without an error text.
bool looksLikeValidInstalledExecutable(const QString& path);

// A component executable that passes validateInstalledExecutableFile and, when an expected
// SHA-256 is given, has that hash.
bool validateUpdaterComponentBinary(const QString& path, const QString& expectedSha256, QString* error = nullptr);

// "major.minor.build.revision" from the fixed file information, or empty.
QString componentFileVersion(const QString& path);

} // namespace UpdateCore

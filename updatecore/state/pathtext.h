#pragma once

#include <QString>

// Path text rules shared by the library's normalizing helpers. "\" is a separator on every host
// (QDir leaves it alone on Linux), a Windows drive-letter path is absolute, and cleaning keeps
// a drive root ("C:/") and a leading "//" of a share as Windows does.
namespace UpdateCore {

// Trimmed, "/" separators, cleaned; empty stays empty; letter case unchanged.
QString cleanPathText(const QString& path);

// The same, made absolute against the current working folder first.
QString absoluteCleanPathText(const QString& path);

// "/" separators, made absolute against the current working folder by the host's rule and cleaned,
// but never trimmed: blanks are part of a name. Empty stays empty.
QString absoluteUntrimmedPathText(const QString& path);

// The folder of a file as an absolute cleaned path; a Windows drive path counts as absolute.
QString absoluteFolderOf(const QString& filePath);

// The path with native separators in double quotes, as a command line names a program.
QString quotedNativePath(const QString& path);

} // namespace UpdateCore

#pragma once

#include "pathprimitives.h"

#include <string>

namespace Uninstaller {

// Whether the file at the path is provably one of the updater's own executables: a regular file (not a link)
// whose version resource names the product and, as its original file name, the expected one. On success
// *identity holds the file's device and inode, so a later act on it can check it is still that file.
bool IsProvenOurExecutable(const std::wstring& path, const std::wstring& originalFilename, FileIdentity* identity);

} // namespace Uninstaller

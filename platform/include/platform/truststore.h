#pragma once

#include <string>

namespace Platform {

// The machine trust store's own folder: PEM certificates an administrator added to the machine
// store (the system CAs are trusted besides). "<machine state>/trust"; the Qt programs and the
// uninstaller read the same folder.
std::wstring trustStoreDirectory();

} // namespace Platform

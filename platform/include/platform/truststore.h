#pragma once

#include <string>

namespace Platform {

// The machine trust store's own folder: the PEM files ("*.pem", "*.crt") an administrator added to the
// machine store; the system CAs are trusted besides. "<state root>/trust", or the folder of the
// machine state when no state root is set. The Qt programs and the uninstaller read the same one.
std::wstring trustStoreDirectory();

} // namespace Platform

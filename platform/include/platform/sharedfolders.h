#pragma once

#include <cstdint>
#include <string>

// Machine folders in which every user creates entries: the named mutexes and the pipe sockets.
// Like /tmp they are world-writable with the sticky bit, so a user can remove only their own
// entries. They belong to the machine: the product's installer and any program running as root
// make them; a user who finds one missing cannot make it and gets 3 (path not found).
namespace Platform {

enum class SharedFolder {
    Mutexes,
    Pipes,
};

std::wstring sharedFolderPath(SharedFolder folder);

// Makes the folder (mode 01777, parents 0755) when the caller is root, else only finds it.
// 0, 3 when it is missing and the caller cannot make it, or another Windows error.
uint32_t ensureSharedFolder(SharedFolder folder);

// Makes every shared folder; what the product's installer calls.
uint32_t createSharedFolders();

} // namespace Platform

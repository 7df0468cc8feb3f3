#pragma once

#include "platform/namedmutex.h"

#include <cstdint>
#include <string>
#include <string_view>

// The name of the machine-wide mutex that guards one installation root. The library and the
// uninstaller both derive it here, so an update and an uninstall of one root always contend
// for the same mutex.
namespace Platform {

// Full Unicode lower-case mapping, the same as Qt's QString::toLower: the simple mappings plus
// U+0130, which becomes two code points ("i" and U+0307). Independent of the process locale.
std::wstring toLowerFull(std::wstring_view text);

// 64-bit FNV-1a with the system's offset value 0x14650FB0739D0383 (not the usual basis).
uint64_t installLockHash(std::string_view bytes);

// "Global\Zentrova.InstallLock." and the lower-case hexadecimal hash (no leading zeros) of the
// identity path, lower-cased and encoded as UTF-8.
std::wstring installLockMutexName(std::wstring_view identityPath);

// Who may open the lock: administrators only for a machine-wide installation, whose lock no
// ordinary user may squat or hold; everyone for a per-user one.
MutexAccess installLockAccess(bool machineWide);

} // namespace Platform

#pragma once

#include <string>

namespace Uninstaller {

// The named mutex that an update and an uninstall of one installation root share:
// "Global\Zentrova.InstallLock." followed by the FNV-1a hash of the root's identity text.
std::wstring InstallLockName(const std::wstring& validatedRoot);

} // namespace Uninstaller

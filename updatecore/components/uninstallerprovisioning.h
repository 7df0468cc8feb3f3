#pragma once

#include <QString>

#include <functional>

namespace UpdateCore {

struct UninstallerProvisioningResult {
    QString uninstallerPath; // "<root>/uninstall.exe"
    QString uninstallerSha256; // lower-case hexadecimal
};

// Writes the trusted "uninstall.exe" into an installation root: from the uninstaller the running
// program carries, else from fallbackSource (or "uninstall.exe" next to the program when empty).
// The copy is staged under a unique name, checked as a product executable and moved into place
// with up to four attempts. No staged file is left behind. sleepHook replaces the pauses between
// attempts (milliseconds); empty means a real sleep.
bool provisionTrustedUninstaller(const QString& installRoot, UninstallerProvisioningResult* result = nullptr,
    QString* error = nullptr, const QString& fallbackSource = QString(),
    const std::function<void(unsigned long)>& sleepHook = {});

} // namespace UpdateCore

#pragma once

#include "installscope.h"

#include <QString>

namespace UpdateCore {

// The notifier's Start-menu shortcut "Zentrova.lnk" (hidden, AppUserModelID
// "Zentrova.Zentrova.Vellion") in the Programs folder of the scope. It targets the recorded main
// executable when that exists, else the notifier. The verify operation clears the error text
// on entry; the others write it only on failure.
class NotifierShortcut {
public:
    NotifierShortcut() = delete;

    static bool ensureNotifierToastShortcut(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool verifyNotifierToastShortcut(InstallScope scope, const QString& notifierPath, QString* error = nullptr);
    static bool removeNotifierToastShortcut(InstallScope scope, QString* error = nullptr);
};

} // namespace UpdateCore

#pragma once

#include "installscope.h"

#include <QString>

#include <functional>

// Installs the product the way its installer does, through the library's registration
// operations: the product's files, the updater's executables in the updater home, the runtime
// folders, the trusted uninstaller, the installation record, the install marker, the Programs and
// Features entry, the Run values, the notifier's Start-menu shortcut and, machine-wide, the
// update service.
class ProductInstaller {
public:
    struct Settings {
        UpdateCore::InstallScope scope = UpdateCore::InstallScope::CurrentUser;
        QString tree; // the product's files, "Zentrova.exe" at its top
        QString version;
        QString installRoot; // empty: the scope's default (see defaultInstallRoot)
        QString kestrad; // the update service program to install as "Kestrad.exe"
        QString vellion; // the notifier to install as "Vellion.exe"
        QString uninstaller; // used only when this program carries no uninstaller
    };

    // "<LOCALAPPDATA>/Programs/Zentrova" per user, "<ProgramFiles>/Zentrova" machine-wide.
    static QString defaultInstallRoot(UpdateCore::InstallScope scope);

    // Each step reports one line through progress; the first failure ends the installation with
    // a sentence in error (what was installed before it stays).
    static bool install(const Settings& settings, const std::function<void(const QString&)>& progress, QString* error);
};

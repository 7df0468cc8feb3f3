#pragma once

#include "installscope.h"

#include <QList>
#include <QString>
#include <QStringList>

// What is installed for one scope, read straight from the registry, the file system and the
// service table (never through the library's readers, which repair what they read).
struct InstallationReport {
    struct Item {
        QString name;
        bool present = false;
        QString detail; // the version, path or value found
    };

    UpdateCore::InstallScope scope = UpdateCore::InstallScope::CurrentUser;
    QString installRoot;
    QString installedVersion; // the record's "InstalledVersion"
    QString fileVersion; // the main executable's file version
    QList<Item> items;

    static InstallationReport read(UpdateCore::InstallScope scope);

    // One line per item: "name: present (detail)" or "name: absent".
    QStringList lines() const;
    // The items still present, as "name (detail)".
    QStringList remaining() const;
    // The items missing from a complete installation.
    QStringList missing() const;
};

// Whether the scope's registry holds an installation record.
bool installationRecorded(UpdateCore::InstallScope scope);

// Named paths of an installation of the scope, for scripts: "root", "main-exe", "user-data",
// "updater-home", "runtime-root", "updater-log", "uninstaller", "temp", "uninstall-log". Empty
// for an unknown name.
QString installationPath(UpdateCore::InstallScope scope, const QString& name);

// The names installationPath knows, in the order the help lists them.
inline const QStringList kPathNames { QStringLiteral("root"), QStringLiteral("main-exe"), QStringLiteral("user-data"),
    QStringLiteral("uninstaller"), QStringLiteral("updater-home"), QStringLiteral("runtime-root"),
    QStringLiteral("updater-log"), QStringLiteral("temp"), QStringLiteral("uninstall-log") };

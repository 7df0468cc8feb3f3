#pragma once

#include "installscope.h"

#include <QDateTime>
#include <QString>

namespace UpdateCore {

// One installation record as stored per scope in the registry.
struct InstallationState {
    bool found = false; // a record exists in the hive read
    InstallScope scope = InstallScope::Unknown;
    QString product = QStringLiteral("Zentrova");
    QString installPath;
    QString installedVersion;
    QString mainExePath;
    QString updateChannel;
    QDateTime lastUpdateCheck; // invalid when never
    QDateTime lastSuccessfulUpdate; // invalid when never
    bool updaterInstalled = false;
    QString updaterHome; // empty: the scope's default
};

} // namespace UpdateCore

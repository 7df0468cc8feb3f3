#pragma once

#include <QList>
#include <QPair>
#include <QString>

// The shared install-lock vectors: identity text and mutex name, as the updater and the
// uninstaller must both derive them. Empty when the file cannot be read.
QList<QPair<QString, QString>> readInstallLockVectors();

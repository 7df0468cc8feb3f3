#pragma once

#include <QStringList>

// The messages of the updater log written so far, oldest first, without their time stamps.
QStringList updateLogMessages();

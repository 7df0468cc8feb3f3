#pragma once

#include <QStringList>

// The messages of the updater log written so far, oldest first, without their time stamps.
QStringList updateLogMessages();

// Those of them that contain a text.
QStringList updateLogMessagesContaining(const QString& text);

#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

// A stand-in machine under a fresh state root, for the demo and for scripts: the environment its
// processes share, and the facts a real Windows machine has from the start.
namespace SandboxMachine {

// Shell lines ("export NAME='value'", "unset NAME") that put a process on the machine of the
// state root: the state root itself, the user's home, temporary and XDG folders under it, and no
// inherited Windows or updater variables (every program fills the Windows ones in from the
// mapping). The folders are created.
QStringList environmentLines(const QString& stateRoot, QString* error);

// As root only: makes the machine's shared folders (mutexes, pipes), records the session as the
// active console session of the current user and gives the machine its "MachineGuid" when it
// has none.
bool prepare(unsigned sessionId, QString* error);

// The state root can be read: a report of a machine that cannot be read would read as empty.
bool isReadable(QString* error);

// The sentence for a failure to make the machine's shared folders: names them, the cause and what to do.
QString sharedFoldersFailure(uint32_t code);

} // namespace SandboxMachine

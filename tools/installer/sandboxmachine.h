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
// active console session of the user (empty: the current one) and gives the machine its
// "MachineGuid" when it has none.
bool prepare(unsigned sessionId, const QString& sessionUser, QString* error);

// As root only: joins an ordinary user to the machine, which root made: gives them their own
// folders on it (profile with AppData, temp and XDG folders, their platform state with HKCU,
// their runtime folder and the folder of their Windows session), as the machine's administrator
// creates a user's profile on Windows.
bool joinUser(const QString& userName, unsigned sessionId, QString* error);

// What an ordinary user does whose folders on the machine are missing or not theirs: the next
// step after a refusal, for the user of this process.
QString joinAdvice();

// This process's user can keep their state and profile on the machine (root always can); false
// with the cause and joinAdvice().
bool userHasFolders(QString* error);

// The state root can be read: a report of a machine that cannot be read would read as empty.
bool isReadable(QString* error);

// The sentence for a failure to make the machine's shared folders: names them, the cause and what to do.
QString sharedFoldersFailure(uint32_t code);

} // namespace SandboxMachine

#pragma once

#include "checkedinstallroot.h"
#include "installationrollback.h"
#include "installscope.h"
#include "treeremoval.h"

#include <QString>

#include <functional>

// Carries out the scope's update journal that a crash, a kill or a stop left behind, under the
// install lock of the root it names: a replacement in progress is undone (the root moved aside
// as "<root>.partial.<stamp>", the backup put back, the previous record and its Programs and
// Features entry written back, the partial tree removed); a finished one keeps its journal as the
// record of its backup, which removeLeftoverBackups removes.
// Every step can be repeated after a crash during the recovery itself. Only a backup that the
// journal names is ever restored.
//
// True when no journal is left (*recovered tells whether there was one); false with one sentence
// when the recovery could not finish: the root and the backup are then left as they are, and the
// caller must not change the installation.
bool recoverInterruptedUpdate(UpdateCore::InstallScope scope, bool* recovered, QString* error,
    const RollbackHooks& hooks = {}, const std::function<bool()>& stop = {});

// Removes the backups that finished updates of the root left (their leftover journals, see
// keepUpdateJournalAsLeftover), under the caller's install lock of that root. A backup that still
// will not go is logged with the entry that held it and tried again by the next run; nothing here
// fails the run. A record that does not name the root's own backup, as the object it recorded, is
// set aside and nothing is removed.
void removeLeftoverBackups(
    UpdateCore::InstallScope scope, const UpdateCore::CheckedInstallRoot& root, const std::function<bool()>& stop = {});

// "update warning: backup cleanup failed - <backup>", with the entry that stayed and why when known.
void logBackupCleanupFailure(const QString& backup, const UpdateCore::TreeRemovalFailure& failure);

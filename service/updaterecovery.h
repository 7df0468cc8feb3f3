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
// fails the run. A record that does not name the root's own backup, as the object it recorded and
// carrying the install marker of the installation it records, is set aside with the reason and
// nothing is removed.
void removeLeftoverBackups(
    UpdateCore::InstallScope scope, const UpdateCore::CheckedInstallRoot& root, const std::function<bool()>& stop = {});

// Removes the backup of an update, its install marker last: a removal that a stop or a held file
// ends leaves a backup that the next run can still prove to be the installation's. As
// removeTreeNoFollow: true when nothing is left; failure names the first entry that stayed (empty
// when a stop ended it).
bool removeUpdateBackupTree(
    const QString& backup, const std::function<bool()>& stop, UpdateCore::TreeRemovalFailure* failure = nullptr);

// "update warning: backup cleanup failed - <backup>", with the entry that stayed and why when known.
void logBackupCleanupFailure(const QString& backup, const UpdateCore::TreeRemovalFailure& failure);

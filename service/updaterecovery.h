#pragma once

#include "installationrollback.h"
#include "installscope.h"

#include <QString>

#include <functional>

// Carries out the scope's update journal that a crash, a kill or a stop left behind, under the
// install lock of the root it names: a replacement in progress is undone (the root moved aside
// as "<root>.partial.<stamp>", the backup put back, the previous record and its Programs and
// Features entry written back, the partial tree removed); a finished one only loses its backup.
// Every step can be repeated after a crash during the recovery itself. Only a backup that the
// journal names is ever restored.
//
// True when no journal is left (*recovered tells whether there was one); false with one sentence
// when the recovery could not finish: the root and the backup are then left as they are, and the
// caller must not change the installation.
bool recoverInterruptedUpdate(UpdateCore::InstallScope scope, bool* recovered, QString* error,
    const RollbackHooks& hooks = {}, const std::function<bool()>& stop = {});

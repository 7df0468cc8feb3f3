#pragma once

#include <QtGlobal>

namespace UpdateCore {

// Where an installation lives; the values are stored and exchanged as numbers.
enum class InstallScope : qint32 {
    Unknown = 0,
    CurrentUser = 1, // per user, the current user's registry hive
    LocalMachine = 2, // machine-wide, the local-machine hive
};

} // namespace UpdateCore

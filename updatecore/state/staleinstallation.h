#pragma once

#include "installscope.h"

#include <QString>

namespace UpdateCore {

class StaleInstallation {
public:
    StaleInstallation() = delete;

    // Clears a record of the scope that is no longer usable, with everything registered for it (Run
    // values, shortcut, Programs and Features entry); the files are not touched. True only when a
    // stale record was found and all five removals succeeded; reason tells why it was stale. A hive
    // that cannot be read clears nothing: false, with error naming the hive and the cause.
    static bool clearStaleInstallationStateIfInvalid(
        InstallScope scope, QString* reason = nullptr, QString* error = nullptr);
};

} // namespace UpdateCore

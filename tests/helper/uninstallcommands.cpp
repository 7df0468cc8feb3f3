#include "helpercommands.h"

#include "installoperationlock.h"

#include <QString>

#include <cstdio>
#include <unistd.h>

namespace {

// install-lock-hold ROOT: takes the installation's lock through the library, as a forced-update run does,
// prints "ready" (or "failed: <error>"), holds it until stdin closes, then releases it. Killing the process
// instead leaves the lock abandoned.
int runInstallLockHold(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return 64;
    UpdateCore::InstallOperationLock lock;
    QString error;
    if (!lock.acquire(QString::fromStdString(arguments.front()), UpdateCore::InstallScope::CurrentUser,
            QStringLiteral("update-service"), &error)) {
        std::printf("failed: %s\n", error.toUtf8().constData());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
    lock.release();
    return 0;
}

const HelperCommandRegistration holdCommand("install-lock-hold", &runInstallLockHold);

} // namespace

#include "helpercommands.h"

#include "installoperationlock.h"

#include <platform/elevation.h>

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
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

// elevation-probe FILE [ARGUMENTS...]: writes what a started copy was given (its arguments, its elevation, its
// POSIX session and its open descriptors beyond the standard three) to FILE, then ends.
int runElevationProbe(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return 64;
    std::string descriptors;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != own)
                descriptors += std::string(descriptors.empty() ? "" : ",") + entry->d_name;
        }
        ::closedir(folder);
    }
    std::string rest;
    for (size_t i = 1; i < arguments.size(); ++i)
        rest += (i > 1 ? "|" : "") + arguments[i];
    std::ofstream probe(arguments.front() + ".part");
    probe << "arguments=" << rest << '\n'
          << "elevated=" << Platform::isElevated() << '\n'
          << "copy=" << Platform::isElevatedCopy() << '\n'
          << "session=" << ::getsid(0) << '\n'
          << "descriptors=" << descriptors << '\n';
    probe.close();
    // Complete or absent, never half written.
    return std::rename((arguments.front() + ".part").c_str(), arguments.front().c_str()) == 0 ? 0 : 1;
}

const HelperCommandRegistration holdCommand("install-lock-hold", &runInstallLockHold);
const HelperCommandRegistration probeCommand("elevation-probe", &runElevationProbe);

} // namespace

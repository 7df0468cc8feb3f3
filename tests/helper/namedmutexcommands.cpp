#include "helpercommands.h"

#include <platform/namedmutex.h>
#include <platform/text.h>

#include <cstdio>
#include <unistd.h>

namespace {

// The access a command was given: "administrators" after the name, everyone otherwise.
Platform::MutexAccess accessOf(const std::vector<std::string>& arguments)
{
    return arguments.size() > 1 && arguments[1] == "administrators" ? Platform::MutexAccess::Administrators
                                                                    : Platform::MutexAccess::Everyone;
}

// mutex-hold NAME [administrators]: takes the mutex, prints the wait result, holds it until stdin
// closes, then releases it. Killing the process instead leaves the mutex abandoned.
int runMutexHold(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return 64;
    Platform::NamedMutex mutex;
    if (const uint32_t code = mutex.open(Platform::fromUtf8(arguments.front()), accessOf(arguments))) {
        std::printf("open-failed %u\n", code);
        return 1;
    }
    const uint32_t result = mutex.tryLock();
    std::printf("%u\n", result);
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
    if (result == Platform::WaitResult::Signaled || result == Platform::WaitResult::Abandoned)
        mutex.unlock();
    return 0;
}

// mutex-try NAME [administrators]: prints the result of one wait and releases what it got.
int runMutexTry(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return 64;
    Platform::NamedMutex mutex;
    if (const uint32_t code = mutex.open(Platform::fromUtf8(arguments.front()), accessOf(arguments))) {
        std::printf("open-failed %u\n", code);
        return 1;
    }
    const uint32_t result = mutex.tryLock();
    std::printf("%u\n", result);
    if (result == Platform::WaitResult::Signaled || result == Platform::WaitResult::Abandoned)
        mutex.unlock();
    return 0;
}

const HelperCommandRegistration holdCommand("mutex-hold", &runMutexHold);
const HelperCommandRegistration tryCommand("mutex-try", &runMutexTry);

} // namespace

/*
 * Runs a program as a child in its own session if the caller is already root, and answers
 * Cancelled otherwise. It does not wait, so success means only that the fork worked; a failed exec
 * shows as exit code 127 of the child.
 */
#include "platform/shellexecute.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

uint32_t shellExecuteRunas(const std::wstring& file, const std::wstring& parameters, uint32_t* processId)
{
    if (processId)
        *processId = 0;
    if (const uint32_t fault = Faults::take("runas.declined", file))
        return fault;
    if (::geteuid() != 0)
        return Error::Cancelled;
    const std::string program = toUtf8(file);
    struct stat info { };
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Error::FileNotFound;

    std::vector<std::string> arguments { program };
    std::istringstream words(toUtf8(parameters));
    for (std::string word; words >> word;)
        arguments.push_back(word);
    // Pointers are taken after the last argument is in, as a growing vector could move the
    // strings, and before the fork, so the child need not build them.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0)
        return Error::NotEnoughMemory;
    if (child == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);
        ::setenv("ZENTROVA_PLATFORM_ELEVATED_COPY", "1", 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The process remains the caller's child, so waiting for it is left to the caller.
    if (processId)
        *processId = static_cast<uint32_t>(child);
    return 0;
}

} // namespace Platform

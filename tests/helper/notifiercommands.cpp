#include "helpercommands.h"

#include <platform/platform.h>

#include <cstdio>
#include <grp.h>
#include <unistd.h>

namespace {

// as-user UID COMMAND [ARGUMENTS...]: drops to the user (and a group of the same number), then
// runs another helper command as that user, with the user's Windows environment. Needs root.
int runAsUser(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        return 64;
    const auto id = static_cast<uid_t>(std::stoul(arguments[0]));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
        std::perror("as-user");
        return 70;
    }
    if (arguments[1] != "exec")
        Platform::initializeProcess();
    const HelperCommand* command = findHelperCommand(arguments[1]);
    if (!command)
        return 64;
    return (*command)(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
}

const HelperCommandRegistration asUserCommand("as-user", &runAsUser);

} // namespace

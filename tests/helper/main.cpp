/*
 * Runs the command named by the first argument. Registration objects at file scope fill one table
 * before main starts; main looks the name up there, passes on the remaining arguments and returns
 * the command's result as the exit status.
 */
#include "helpercommands.h"

#include <platform/eventreport.h>
#include <platform/platform.h>
#include <platform/text.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// The table is a local static, built on first use, because registrations in other source files run
// during static initialization, in no fixed order between files.
std::map<std::string, HelperCommand>& commands()
{
    static std::map<std::string, HelperCommand> table;
    return table;
}

} // namespace

HelperCommandRegistration::HelperCommandRegistration(const char* name, HelperCommand command)
{
    // A second registration under the same name replaces the first.
    commands()[name] = std::move(command);
}

const HelperCommand* findHelperCommand(const std::string& name)
{
    const auto found = commands().find(name);
    return found == commands().end() ? nullptr : &found->second;
}

void printReportedEvents()
{
    Platform::setEventReporter([](const std::wstring& line) {
        std::printf("event: %s\n", Platform::toUtf8(line).c_str());
        std::fflush(stdout);
    });
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENTS...]\n", argv[0]);
        return 64;
    }
    // The Windows environment is the user's: "as-user" fills it in once it runs as them, and a
    // program started with "exec" fills in its own.
    const std::string name = argv[1];
    if (name != "as-user" && name != "exec")
        Platform::initializeProcess();
    const HelperCommand* command = findHelperCommand(argv[1]);
    if (!command) {
        std::fprintf(stderr, "unknown command: %s\n", argv[1]);
        return 64;
    }
    return (*command)(std::vector<std::string>(argv + 2, argv + argc));
}

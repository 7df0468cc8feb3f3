#include "helpercommands.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

// sleep MILLISECONDS: stays alive for a while.
int runSleep(const std::vector<std::string>& arguments)
{
    const long milliseconds = arguments.empty() ? 60000 : std::stol(arguments.front());
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}

// exit CODE: ends at once with the given code.
int runExit(const std::vector<std::string>& arguments)
{
    return arguments.empty() ? 0 : std::stoi(arguments.front());
}

const HelperCommandRegistration sleepCommand("sleep", &runSleep);
const HelperCommandRegistration exitCommand("exit", &runExit);

} // namespace

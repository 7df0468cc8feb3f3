#include "helpercommands.h"

#include <platform/fileattributes.h>
#include <platform/text.h>

#include <chrono>
#include <cstdio>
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

// attributes PATH [VALUE]: sets the file attributes (a decimal number) when given, then prints
// them in decimal; exits with the Windows error number of a failure.
int runAttributes(const std::vector<std::string>& arguments)
{
    if (arguments.empty() || arguments.size() > 2)
        return 64;
    const std::wstring path = Platform::fromUtf8(arguments[0]);
    if (arguments.size() == 2) {
        if (const uint32_t error = Platform::setFileAttributes(path, static_cast<uint32_t>(std::stoul(arguments[1]))))
            return static_cast<int>(error);
    }
    uint32_t attributes = 0;
    if (const uint32_t error = Platform::getFileAttributes(path, &attributes))
        return static_cast<int>(error);
    std::printf("%u\n", attributes);
    return 0;
}

const HelperCommandRegistration sleepCommand("sleep", &runSleep);
const HelperCommandRegistration attributesCommand("attributes", &runAttributes);
const HelperCommandRegistration exitCommand("exit", &runExit);

} // namespace

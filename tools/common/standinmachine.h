#pragma once

#include <cstdlib>
#include <string>

// The demo tools work on a stand-in machine. They decide before Platform::initializeProcess,
// which already fills in the Windows folders of the machine it finds and creates its temporary
// folder: a tool that refuses, or only prints its help, leaves the real machine untouched.
namespace StandInMachine {

// ZENTROVA_PLATFORM_ROOT names a state root.
inline bool isSet()
{
    const char* root = std::getenv("ZENTROVA_PLATFORM_ROOT");
    return root && *root;
}

// The refusal without a state root, after "<tool>: " and the part naming what would change.
inline std::string refusal(const std::string& whatWouldChange)
{
    return "ZENTROVA_PLATFORM_ROOT is not set, so " + whatWouldChange
        + " this real machine's state; make a stand-in machine with eval \"$(zv_installer environment DIR)\" "
          "for an existing folder DIR, or pass --real-machine.";
}

} // namespace StandInMachine

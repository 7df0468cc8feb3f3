#pragma once

#include <string>
#include <utility>
#include <vector>

// The system tar tool (tar.exe under System32 on Windows): /usr/bin/bsdtar, by absolute path
// only, never a name looked up on the search path. Tests may name a fake tool (an absolute path)
// in the state root's setting "tarTool"; neither the caller's environment nor PATH can.
namespace Platform {

struct TarToolCommand {
    std::wstring program; // absolute path
    std::vector<std::wstring> arguments; // to put before the caller's own arguments
    std::vector<std::pair<std::wstring, std::wstring>> environment; // to set for the run
};

// The command for one run of the tool with the caller's arguments appended. The program may be
// missing; starting it then fails.
TarToolCommand tarToolCommand(const std::vector<std::wstring>& arguments);

} // namespace Platform

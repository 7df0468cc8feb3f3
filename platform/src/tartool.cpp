#include "platform/tartool.h"

#include "platform/faults.h"

namespace Platform {

TarToolCommand tarToolCommand(const std::vector<std::wstring>& arguments)
{
    TarToolCommand command;
    command.program = L"/usr/bin/bsdtar";
    const std::wstring fake = stateSetting("tarTool");
    if (!fake.empty() && fake.front() == L'/')
        command.program = fake;
    // Names and messages in UTF-8 whatever the caller's locale. As root, bsdtar would otherwise
    // apply the archive's owners and set-id bits, which Windows never does.
    command.environment = { { L"LC_ALL", L"C.UTF-8" } };
    command.arguments = { L"--no-same-owner", L"--no-same-permissions" };
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace Platform

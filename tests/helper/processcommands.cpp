#include "helpercommands.h"

#include <platform/windows.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

// product [visible|hidden]... [--ignore-close]: plays the running application. Declares one
// top-level window per word, prints "ready" once they exist and runs until it is closed (a close
// request to a visible window ends it) or killed; with --ignore-close it ignores close requests.
// It gives up on its own after two minutes so a failed test leaves nothing behind for long.
int runProduct(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == "--ignore-close") {
            std::signal(SIGTERM, SIG_IGN);
            continue;
        }
        Platform::WindowHandle window = 0;
        if (Platform::createWindow(L"Zentrova", argument == "visible", &window) != 0) {
            std::fprintf(stderr, "cannot declare a window\n");
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}

// exec PROGRAM [ARGUMENTS...]: becomes the program, with this process's environment (after
// as-user, the program runs as that user).
int runExec(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return 64;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv.front(), argv.data());
    std::perror("exec");
    return 127;
}

const HelperCommandRegistration productCommand("product", &runProduct);
const HelperCommandRegistration execCommand("exec", &runExec);

} // namespace

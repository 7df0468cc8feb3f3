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

const HelperCommandRegistration productCommand("product", &runProduct);

} // namespace

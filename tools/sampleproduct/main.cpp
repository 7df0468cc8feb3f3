// The sample "Zentrova" desktop product: a window-owning program that runs until it is asked to
// close, the way the updater finds, closes and replaces the real one.
//
//   Zentrova.exe [--log FILE] [--refuse-close] [--hidden] [--exit-after SECONDS] [--real-machine] [--help]
//
// It declares one top-level window titled "Zentrova <version>" (hidden with --hidden, so a close
// request never reaches it), prints "ready" once the window exists, and then waits. A close
// request (SIGTERM) ends it, unless --refuse-close was given or a file "refuse-close" lies next to
// the executable when the request arrives. Installed (its folder holds the install marker), it
// appends a line at every start to its user data, "UserData/notes.txt", and to its generated
// session log, "Logs/session.log", both in its own folder; elsewhere (a build tree, a copy) it
// writes neither and says so, so that running it never changes what later installs copy. With --log it appends its
// events to FILE as "<epoch ms> <event> ...": "started version=V pid=P", "close-requested", "close-refused" and
// "closed". SIGINT ends it at once; --exit-after ends it after that many seconds. Its window goes into the machine of
// ZENTROVA_PLATFORM_ROOT; without one it refuses to start unless given --real-machine.

#include "../common/standinmachine.h"

#include <platform/errors.h>
#include <platform/fullpath.h>
#include <platform/platform.h>
#include <platform/processes.h>
#include <platform/sessions.h>
#include <platform/text.h>
#include <platform/windows.h>
#include <product/productnames.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char kVersion[] = ZV_SAMPLE_VERSION;

long long epochMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utcStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts {};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool appendLine(const std::filesystem::path& file, const std::string& line)
{
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line << '\n';
    return bool(out.flush());
}

const char kUsage[] = "Usage: Zentrova.exe [--log FILE] [--refuse-close] [--hidden] [--exit-after SECONDS]\n"
                      "                   [--real-machine] [--help]\n"
                      "The sample product: declares the window \"Zentrova <version>\" on the machine of\n"
                      "ZENTROVA_PLATFORM_ROOT, prints \"ready\" and runs until a close request (SIGTERM) that it\n"
                      "does not refuse, SIGINT, or --exit-after. --log FILE records its events; --refuse-close\n"
                      "(or a file \"refuse-close\" beside it) refuses close requests; --hidden hides the window;\n"
                      "--real-machine lets it run without ZENTROVA_PLATFORM_ROOT. Only an installed copy (one\n"
                      "whose folder holds .Zentrova/install.marker.json, as zv_installer install makes it) keeps\n"
                      "its user data and session log beside itself.\n";

struct Options {
    std::string logFile;
    bool refuseClose = false;
    bool hidden = false;
    bool realMachine = false;
    bool help = false;
    long exitAfterSeconds = 0;
};

bool parseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--refuse-close") {
            options->refuseClose = true;
        } else if (argument == "--hidden") {
            options->hidden = true;
        } else if (argument == "--real-machine") {
            options->realMachine = true;
        } else if (argument == "--help") {
            options->help = true;
        } else if (argument == "--log" && i + 1 < argc) {
            options->logFile = argv[++i];
        } else if (argument == "--exit-after" && i + 1 < argc) {
            char* end = nullptr;
            options->exitAfterSeconds = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || options->exitAfterSeconds < 0) {
                std::fprintf(stderr, "Zentrova: --exit-after takes a number of seconds, not \"%s\"\n", argv[i]);
                return false;
            }
        } else {
            std::fprintf(stderr, "Zentrova: unknown argument %s (see --help)\n", argument.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
        return 2;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!StandInMachine::isSet() && !options.realMachine) {
        std::fprintf(stderr, "Zentrova: %s\n", StandInMachine::refusal("the window would go into").c_str());
        return 2;
    }
    Platform::initializeProcess();
    if (std::wstring problem; !Platform::stateRootExists(&problem)) {
        std::fprintf(stderr, "Zentrova: %s\n", Platform::toUtf8(problem).c_str());
        return 2;
    }

    // Signals are taken synchronously below; blocking them first means none is lost in between.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    const std::filesystem::path folder
        = std::filesystem::path(Platform::toUtf8(Platform::currentModulePath())).parent_path();
    const auto event = [&](const std::string& text) {
        if (!options.logFile.empty())
            appendLine(options.logFile, std::to_string(epochMilliseconds()) + " " + text);
    };

    Platform::WindowHandle window = 0;
    const std::wstring title = L"Zentrova " + Platform::fromUtf8(kVersion);
    if (const uint32_t error = Platform::createWindow(title, !options.hidden, &window); error != 0) {
        std::fprintf(stderr, "Zentrova: cannot declare its window in the window table of session %u (%s): %s.\n",
            Platform::currentSessionId(),
            Platform::toUtf8(Platform::sessionDirectory(Platform::currentSessionId())).c_str(),
            Platform::toUtf8(Platform::errorCause(error)).c_str());
        return 1;
    }
    const std::string opened = "Opened by Zentrova " + std::string(kVersion) + " at " + utcStamp();
    if (!std::filesystem::exists(folder / Platform::toUtf8(Product::kInstallMarkerRelativePath))) {
        std::fprintf(stderr,
            "Zentrova: %s is no installation (it holds no %s), so no user data or session log is written beside "
            "the program; install it with zv_installer install and run the installed copy\n",
            folder.c_str(), Platform::toUtf8(Product::kInstallMarkerRelativePath).c_str());
    } else {
        const std::filesystem::path userData = folder / "UserData" / "notes.txt";
        if (!appendLine(userData, opened))
            std::fprintf(stderr, "Zentrova: cannot write the user data %s: %s.\n", userData.c_str(),
                Platform::toUtf8(Platform::errorCause(Platform::errorFromErrno(errno))).c_str());
        appendLine(folder / "Logs" / "session.log", opened);
    }
    event("started version=" + std::string(kVersion) + " pid=" + std::to_string(Platform::currentProcessId()));
    std::printf("ready\n");
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        timespec slice { 0, 200 * 1000 * 1000 };
        const int received = sigtimedwait(&signals, nullptr, &slice);
        if (received == SIGINT)
            break;
        if (received == SIGTERM) {
            event("close-requested");
            if (options.refuseClose || std::filesystem::exists(folder / "refuse-close")) {
                event("close-refused");
                continue;
            }
            break;
        }
        if (options.exitAfterSeconds > 0
            && std::chrono::steady_clock::now() - started >= std::chrono::seconds(options.exitAfterSeconds))
            break;
    }
    Platform::destroyWindow(window);
    event("closed");
    return 0;
}

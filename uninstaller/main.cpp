#include "cleanupbatch.h"
#include "uninstallflow.h"
#include "uninstalllog.h"

#include <platform/errors.h>
#include <platform/eventreport.h>
#include <platform/logfile.h>
#include <platform/platform.h>
#include <platform/text.h>

#include <string_view>
#include <vector>

namespace {

// The exit status of a blocked uninstall.
constexpr int kBlockedExitCode = 1;

// Without its state the uninstaller cannot prove the installation, and without its log nobody learns why it
// stopped: it says so on the terminal instead of running blind. An empty append makes a missing log and
// writes nothing.
bool stateAndLogAreUsable(std::wstring* problem)
{
    if (!Platform::stateIsUsable(problem))
        return false;
    const std::wstring log = Uninstaller::UninstallLogPath();
    const uint32_t code = log.empty() ? Platform::Error::PathNotFound : Platform::appendToFileNoFollow(log, {});
    if (code == 0)
        return true;
    *problem = L"The uninstall log " + (log.empty() ? std::wstring(L"in the temporary folder") : log)
        + L" cannot be written: " + Uninstaller::DescribeWin32Error(code);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Platform::initializeProcess();
    // Before anything is made or removed: under a mistyped state root the uninstaller would find a fresh
    // machine, accept the marker beside it and remove the files of an installation whose records stay behind.
    if (std::wstring problem; !Platform::stateRootExists(&problem)) {
        Uninstaller::PrintRefusal(problem, false);
        return kBlockedExitCode;
    }
    // The temporary copy the cleanup script runs once the uninstall has ended.
    if (argc >= 2 && std::string_view(argv[1]) == "--cleanup") {
        std::vector<std::wstring> handOver;
        for (int i = 2; i < argc; ++i)
            handOver.push_back(Platform::fromUtf8(argv[i]));
        return Uninstaller::RunCleanupHandOver(handOver);
    }
    std::wstring problem;
    if (!stateAndLogAreUsable(&problem)) {
        Uninstaller::PrintRefusal(problem, false);
        return kBlockedExitCode;
    }
    // What the platform refused on the program's behalf (a planted file, a held lock) goes to its log.
    Platform::setEventReporter([](const std::wstring& line) { Uninstaller::LogUninstallEvent(line); });
    // The options only, not the program's own path: a host path may hold "/silent" itself ("/opt/silent/..."),
    // and a run from there would skip the confirmation.
    std::wstring options;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            options += L' ';
        options += Platform::fromUtf8(argv[i]);
    }
    return Uninstaller::RunUninstallFlow(options);
}

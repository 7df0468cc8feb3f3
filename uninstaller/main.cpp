#include "uninstallflow.h"

#include <platform/platform.h>
#include <platform/text.h>

int main(int argc, char** argv)
{
    Platform::initializeProcess();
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

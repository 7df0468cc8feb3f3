#include "uninstallflow.h"

#include <platform/platform.h>
#include <platform/text.h>

int main(int argc, char** argv)
{
    Platform::initializeProcess();
    // GetCommandLineW: the whole command line, program name included.
    std::wstring commandLine;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            commandLine += L' ';
        commandLine += Platform::fromUtf8(argv[i]);
    }
    return Uninstaller::RunUninstallFlow(commandLine);
}

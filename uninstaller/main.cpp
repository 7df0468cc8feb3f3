#include "uninstalllog.h"

#include <platform/platform.h>

int main()
{
    Platform::initializeProcess();
    Uninstaller::LogUninstallEvent(L"uninstall started");
    return 0;
}

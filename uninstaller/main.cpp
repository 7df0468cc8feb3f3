#include "installrootvalidation.h"
#include "uninstalllog.h"

#include <platform/platform.h>

int main()
{
    Platform::initializeProcess();
    Uninstaller::LogUninstallEvent(L"uninstall started");

    std::wstring root;
    Uninstaller::MarkerInfo info;
    std::wstring error;
    if (!Uninstaller::ValidateInstallRoot(&root, &info, &error)) {
        Uninstaller::LogUninstallEvent(L"unsafe install root rejected during validation: " + error);
        return 1;
    }
    return 0;
}

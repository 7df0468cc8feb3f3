#include "installlockname.h"

#include <platform/installlockname.h>

namespace Uninstaller {

std::wstring InstallLockName(const std::wstring& validatedRoot)
{
    // The validated root already is the physical path without long-path prefix or trailing separator, so only
    // the separators remain to make it the updater's identity text.
    std::wstring identity = validatedRoot;
    for (wchar_t& c : identity)
        if (c == L'\\')
            c = L'/';
    return Platform::installLockMutexName(identity);
}

} // namespace Uninstaller

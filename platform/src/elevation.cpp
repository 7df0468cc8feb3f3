/*
 * Decides whether the process counts as elevated: the effective user must be root, and a marker
 * variable then skips the fault lookup.
 */
#include "platform/elevation.h"

#include "platform/faults.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Platform {

bool isElevatedCopy()
{
    const char* marker = std::getenv("ZENTROVA_PLATFORM_ELEVATED_COPY");
    return marker && std::strcmp(marker, "1") == 0 && ::geteuid() == 0;
}

bool isElevated()
{
    if (::geteuid() != 0)
        return false;
    if (isElevatedCopy())
        return true;
    return Faults::take("elevation.notElevated", {}) == 0;
}

} // namespace Platform

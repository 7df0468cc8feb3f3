#include "platform/truststore.h"

#include "platform/platform.h"

namespace Platform {

std::wstring trustStoreDirectory()
{
    const std::wstring root = stateRoot();
    return (root.empty() ? machineStateDirectory() : root) + L"/trust";
}

} // namespace Platform

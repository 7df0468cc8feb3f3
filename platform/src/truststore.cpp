#include "platform/truststore.h"

#include "platform/platform.h"

namespace Platform {

std::wstring trustStoreDirectory()
{
    return machineStateDirectory() + L"/trust";
}

} // namespace Platform

#include "updaterpolicy.h"

#include <platform/registry.h>

namespace UpdateCore {

QString readUpdaterPolicyValue(const wchar_t* valueName)
{
    Platform::RegistryKey key;
    if (Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, kUpdaterPolicyKey, &key) != 0)
        return QString();
    std::wstring text;
    if (key.readString(valueName, &text) != 0)
        return QString();
    return QString::fromStdWString(text).trimmed();
}

} // namespace UpdateCore

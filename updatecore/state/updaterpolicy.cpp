/*
 * Reads one machine policy value from HKLM and sorts it into unset, usable text, or set but
 * unusable with a reason to report.
 */
#include "updaterpolicy.h"

#include <platform/registry.h>

namespace UpdateCore {

UpdaterPolicyValue readUpdaterPolicy(const wchar_t* valueName)
{
    UpdaterPolicyValue result;
    Platform::RegistryKey key;
    Platform::RegistryValue value;
    // Any failure to open the key or query the value counts as "not set", with no problem text.
    if (Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, kUpdaterPolicyKey, &key) != 0
        || key.queryValue(valueName, &value) != 0)
        return result;
    result.isSet = true;
    std::wstring text;
    if ((value.type != Platform::RegistryType::String && value.type != Platform::RegistryType::ExpandString)
        || key.readString(valueName, &text) != 0) {
        if (value.type == Platform::RegistryType::Dword && value.data.size() == 4) {
            // Little-endian bytes: 07 00 00 00 gives 7. The cast keeps a top byte of 0x80 or more
            // from shifting into int's sign bit.
            const uint32_t number
                = value.data[0] | value.data[1] << 8 | value.data[2] << 16 | uint32_t(value.data[3]) << 24;
            result.problem = QStringLiteral("it is the number %1, not a string").arg(number);
        } else {
            result.problem = QStringLiteral("it is not a string (registry type %1)").arg(uint32_t(value.type));
        }
        return result;
    }
    result.text = QString::fromStdWString(text).trimmed();
    if (result.text.isEmpty())
        result.problem = QStringLiteral("it is blank");
    return result;
}

QString readUpdaterPolicyValue(const wchar_t* valueName)
{
    // Drops isSet and problem, so unset, blank and wrongly typed values all look the same here.
    return readUpdaterPolicy(valueName).text;
}

} // namespace UpdateCore

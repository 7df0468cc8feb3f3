#include "registryaccess.h"

#include "operationerror.h"

#include <platform/errors.h>

namespace UpdateCore {

using Platform::RegistryHive;
using Platform::RegistryKey;

RegistryHive scopeHive(InstallScope scope)
{
    return scope == InstallScope::LocalMachine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
}

RegistryHive otherHive(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
}

QString registryFailureText(const QString& text, uint32_t code)
{
    if (code != Platform::Error::Busy)
        return text;
    const bool sentence = text.endsWith(QLatin1Char('.'));
    return (sentence ? text.chopped(1) : text) + QStringLiteral(" (the registry hive is busy: another process is writing it)")
        + (sentence ? QStringLiteral(".") : QString());
}

QString readRegistryString(RegistryHive hive, const std::wstring& subKey, const wchar_t* name)
{
    RegistryKey key;
    if (RegistryKey::open(hive, subKey, &key) != 0)
        return QString();
    Platform::RegistryValue value;
    if (key.queryValue(name, &value) != 0 || value.data.empty()
        || (value.type != Platform::RegistryType::String && value.type != Platform::RegistryType::ExpandString))
        return QString();
    return QString::fromStdWString(Platform::registryStringFromData(value.data));
}

namespace {

// Opens the key (creating it when missing) and stores the value through write.
template<typename Write>
bool writeRegistryValue(
    RegistryHive hive, const std::wstring& subKey, const wchar_t* name, const Write& write, QString* error)
{
    RegistryKey key;
    if (const uint32_t code = RegistryKey::create(hive, subKey, &key)) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to open registry key: %1").arg(QString::fromStdWString(subKey)), code));
        return false;
    }
    if (const uint32_t code = write(key)) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to write registry value: %1").arg(QString::fromWCharArray(name)), code));
        return false;
    }
    return true;
}

} // namespace

bool setRegistryString(
    RegistryHive hive, const std::wstring& subKey, const wchar_t* name, const QString& text, QString* error)
{
    return writeRegistryValue(
        hive, subKey, name, [&](RegistryKey& key) { return key.setString(name, text.toStdWString()); }, error);
}

bool setRegistryDword(RegistryHive hive, const std::wstring& subKey, const wchar_t* name, uint32_t value, QString* error)
{
    return writeRegistryValue(hive, subKey, name, [&](RegistryKey& key) { return key.setDword(name, value); }, error);
}

bool probeRegistryWriteAccess(RegistryHive hive, const std::wstring& subKey, const wchar_t* name, QString* error)
{
    RegistryKey key;
    if (const uint32_t code = RegistryKey::create(hive, subKey, &key)) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to open registry key for write access: %1").arg(QString::fromStdWString(subKey)),
                code));
        return false;
    }
    if (const uint32_t code = key.setString(name, L"probe")) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to write registry probe value: %1").arg(QString::fromWCharArray(name)), code));
        return false;
    }
    key.deleteValue(name);
    return true;
}

} // namespace UpdateCore

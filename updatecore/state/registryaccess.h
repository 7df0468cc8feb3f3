#pragma once

#include "installscope.h"

#include <platform/registry.h>

#include <QString>

#include <cstdint>
#include <string>

// Registry string access shared by the installation record and the Run values.
namespace UpdateCore {

// The hive of a scope: the local-machine hive for LocalMachine, the current user's otherwise.
Platform::RegistryHive scopeHive(InstallScope scope);
Platform::RegistryHive otherHive(Platform::RegistryHive hive);

// A registry failure's text: the text itself, with the reason added when another writer kept the
// hive busy (170), so a busy hive is never mistaken for a missing key or a denied write.
QString registryFailureText(const QString& text, uint32_t code);

// A string or expandable string value; empty when the key, the value or its text is missing.
QString readRegistryString(Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* name);

// Creates the key when missing and writes the value.
bool setRegistryString(Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* name,
    const QString& text, QString* error = nullptr);

// The same for a DWORD value.
bool setRegistryDword(Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* name, uint32_t value,
    QString* error = nullptr);

// Creates the key when missing and writes and deletes a probe value of that name.
bool probeRegistryWriteAccess(
    Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* name, QString* error = nullptr);

} // namespace UpdateCore

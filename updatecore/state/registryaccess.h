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

// The same, telling a hive that cannot be read (damaged, denied) apart from a missing key or value:
// 0 with the text (empty for a missing key or value, or one of another type), or the Windows error.
uint32_t queryRegistryString(
    Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* name, QString* text);
// A DWORD value the same way: 0 with the value (0 for a missing key or value, or one of another type).
uint32_t queryRegistryDword(
    Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* name, uint32_t* value);

// "The registry hive HKLM (<its file>) cannot be read: <the system's message>"
QString registryReadFailureText(Platform::RegistryHive hive, uint32_t code);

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

#pragma once

#include <QString>

namespace UpdateCore {

// Machine policy of the updater: values under HKLM that only an administrator can write. A set
// value overrides the built-in setting of the same name.
inline constexpr wchar_t kUpdaterPolicyKey[] = L"SOFTWARE\\Policies\\Zentrova\\Updater";
inline constexpr wchar_t kManifestUrlPolicyValue[] = L"ManifestUrl";
inline constexpr wchar_t kTrackingEndpointPolicyValue[] = L"TrackingEndpoint";

// The trimmed text of a policy value; empty when the key or value is missing or not a string.
QString readUpdaterPolicyValue(const wchar_t* valueName);

} // namespace UpdateCore

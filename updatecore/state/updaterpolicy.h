#pragma once

#include <product/productnames.h>

#include <QString>

namespace UpdateCore {

// Machine policy of the updater: values under HKLM that only an administrator can write. A set
// value overrides the built-in setting of the same name.
using Product::kManifestUrlPolicyValue;
using Product::kTrackingEndpointPolicyValue;
using Product::kUpdaterPolicyKey;

// The trimmed text of a policy value; empty when the key or value is missing or not a string.
QString readUpdaterPolicyValue(const wchar_t* valueName);

} // namespace UpdateCore

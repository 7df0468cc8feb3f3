#pragma once

#include <product/productnames.h>

#include <QString>

namespace UpdateCore {

// Machine policy of the updater: values under HKLM that only an administrator can write. A set
// value overrides the built-in setting of the same name.
using Product::kManifestUrlPolicyValue;
using Product::kTrackingEndpointPolicyValue;
using Product::kUpdaterPolicyKey;

// One policy value as read, so that a value that is set but cannot be used can be reported.
struct UpdaterPolicyValue {
    bool isSet = false; // the value exists, of whatever type
    QString text; // trimmed; empty unless the value is a string
    QString problem; // why a set value gives no text: "it is blank", "it is the number 7, not a string"
};

UpdaterPolicyValue readUpdaterPolicy(const wchar_t* valueName);

// The trimmed text of a policy value; empty when the key or value is missing or not a string.
QString readUpdaterPolicyValue(const wchar_t* valueName);

} // namespace UpdateCore

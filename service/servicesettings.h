#pragma once

#include <QByteArray>
#include <QString>

// Settings of the service program: a built-in value given when the program is built, which the
// machine policy (HKLM, administrators only) overrides.

// The built-in manifest URL as the program stores it: hexadecimal text of the scrambled bytes.
QByteArray builtInManifestUrlScrambled();
// The built-in manifest URL in clear.
QString builtInManifestUrl();

// The manifest URL a run uses and where it came from.
struct ManifestUrlSetting {
    QString url;
    QString source; // "policy" or "built-in"
    // A "ManifestUrl" policy value that is set but not used, and why (blank, not a string); both
    // empty when there is none.
    QString ignoredPolicyValue;
    QString ignoredPolicyReason;
};

// The "ManifestUrl" policy value when it is a string that is not blank, else the built-in one.
ManifestUrlSetting manifestUrlSetting();
// Logs the URL in use with its source, after the policy value it ignored, if any.
void logManifestUrlSetting(const ManifestUrlSetting& setting);
// The manifest download's refusal of the URL before sending anything, made to name the URL and its
// source; empty when the URL passes the check.
QString manifestUrlRefusal(const ManifestUrlSetting& setting);

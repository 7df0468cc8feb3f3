#pragma once

#include <QByteArray>
#include <QString>

// Settings of the service program: a built-in value given when the program is built, which the
// machine policy (HKLM, administrators only) overrides.

// The built-in manifest URL as the program stores it: hexadecimal text of the scrambled bytes.
QByteArray builtInManifestUrlScrambled();
// The built-in manifest URL in clear.
QString builtInManifestUrl();
// The manifest URL to use now: the "ManifestUrl" policy value when set, else the built-in one.
QString manifestUrlSetting();

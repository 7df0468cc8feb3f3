#pragma once

#include <QString>

class InstallSpaceUtils {
public:
    InstallSpaceUtils() = delete;

    // Whether a tool's error text reports a full or insufficient disk.
    static bool looksLikeDiskSpaceError(const QString& text);
};

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Uninstaller {

// The facts about the installation being removed.
struct MarkerInfo {
    int32_t scope = 0; // 0 not determined, 1 current-user, 2 local-machine
    std::wstring mainExePath;
    std::wstring uninstallerPath;
    std::wstring updaterHome;
    std::string mainExeSha256;
    std::string uninstallerSha256;
};

struct InstallRootValidationHooks {
    // The running executable's path as it was started; empty means GetSelfPath().
    std::function<std::wstring()> selfPath;
};

// Proves that the folder of the running executable is a genuine, safe installation root. On success
// *root holds its physical path and *info the installation's facts; on failure both are empty and
// *error holds the reason. Nothing is written, deleted or locked.
bool ValidateInstallRoot(
    std::wstring* root, MarkerInfo* info, std::wstring* error, const InstallRootValidationHooks& hooks = {});

// Registry evidence for a root: true when the installation record of a hive (the current user's first) names it;
// *info is written only then.
bool ReadRegistryFallbackMarkerInfo(const std::wstring& root, const std::wstring& uninstallerPath, MarkerInfo* info);

// The first string value of a key in JSON text (a minimal lookup, not a parser).
bool ExtractJsonStringValue(const std::string& json, const char* key, std::string* value);

// A marker path value (UTF-8, "/" separators) as a normalized path.
std::wstring NormalizeMarkerPathValue(const std::string& text);

// 64 lower-case hexadecimal digits, or empty when the file cannot be read.
std::string ComputeFileSha256Hex(const std::wstring& path);

} // namespace Uninstaller

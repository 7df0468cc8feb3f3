#pragma once

#include <platform/fileidentity.h>
#include <platform/registry.h>

#include <cstdint>

#include <string>

// The uninstaller's own path rules, on host path text: "\" and "/" are both separators, normalized
// paths use "/", comparison ignores case and a trailing separator is significant. Nothing here throws;
// failure is an empty result or false.
namespace Uninstaller {

// A REG_SZ or REG_EXPAND_SZ value of the 64-bit view (the latter expanded when the result fits), or empty.
std::wstring ReadRegistryString(Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* valueName);

std::wstring TrimWide(std::wstring text);
std::wstring ToLower(std::wstring text);
std::string ToLowerAscii(std::string text);
std::string WideToUtf8(const std::wstring& text);

// Device, network and object-manager paths (and anything naming "globalroot").
bool IsRejectedPrefixPath(const std::wstring& path);
std::wstring JoinPath(const std::wstring& base, const std::wstring& name);
std::wstring StripNtPathPrefix(std::wstring path);
std::wstring NormalizePath(const std::wstring& path);
std::wstring GetSelfPath();
std::wstring ParentPath(const std::wstring& path);
bool EqualsPath(const std::wstring& a, const std::wstring& b);
bool StartsWithPath(const std::wstring& path, const std::wstring& root);
// The normalized physical path of an open file or folder, or empty.
std::wstring GetFinalPathFromHandle(const Platform::FileHandle& handle);

// The physical identity of the object at a path, opened as itself (a link is its own object, never followed).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool isRegularFile = false;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
bool GetFileIdentity(const std::wstring& path, FileIdentity* identity);
// Whether two paths name one file: the same exact host path, or the same device and inode. The host's file
// names are case-sensitive, so text that differs only in case names another file.
bool IsSameFile(const std::wstring& a, const std::wstring& b);

// An environment variable's text, whatever its length; empty when unset.
std::wstring EnvironmentText(const char* name);
// GetEnvironmentVariableW into a 260-unit buffer: the text only when it fits, else empty.
std::wstring EnvironmentFolder(const char* name);

// Whether a folder stands at path. A link to a folder is its own object and no folder, unless
// LinkToFolder::Counts, which reads the attributes as Windows reports them for a junction.
enum class LinkToFolder { NotAFolder, Counts };
bool IsExistingFolder(const std::wstring& path, LinkToFolder link = LinkToFolder::NotAFolder);

// GetTickCount64: milliseconds on a clock that never goes back; names temporary entries.
uint64_t TickCount64();

std::wstring GetProgramDataBase();
std::wstring GetProgramDataRoot();
std::wstring GetCommonProgramFilesRoot();
std::wstring GetLocalAppDataRoot();
std::wstring GetRoamingAppDataRoot();
std::wstring GetTempRoot();

// Longest text the fixed-size system buffers accept, terminator excluded.
constexpr size_t kMaxPathUnits = 259;
constexpr size_t kMaxFinalPathUnits = 1023;

} // namespace Uninstaller

/*
 * Brings path text from the registry, the environment, the known folders and open handles into one
 * normalized form and compares paths in it. NormalizePath is the hub: the parent, prefix and
 * equality tests run their arguments through it, so callers may pass raw text. Two notions of
 * sameness live side by side: EqualsPath and StartsWithPath compare lowercased text, while
 * IsSameFile and GetFileIdentity ask the file system for device and inode. No state is kept
 * between calls, so folders taken from the environment are read afresh each time.
 */
#include "pathprimitives.h"

#include <platform/environmentstrings.h>
#include <platform/fileattributes.h>
#include <platform/foldertree.h>
#include <platform/fullpath.h>
#include <platform/knownfolders.h>
#include <platform/text.h>
#include <product/layoutrules.h>
#include <product/productnames.h>

#include <chrono>

#include <cctype>
#include <cstdlib>
#include <cwctype>

namespace Uninstaller {
namespace {

bool isSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// Text shorter than the prefix simply compares unequal, so callers need no length check first.
bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

// The root part of a normalized path that PathRemoveFileSpecW never cuts: "/", "X:/" or "//server/share".
size_t rootLength(const std::wstring& path)
{
    // "C:/a" has root length 3 and a bare "C:" has 2, so ParentPath keeps the separator that makes
    // "C:/" a root.
    if (path.size() >= 2 && std::iswalpha(path[0]) && path[1] == L':')
        return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        size_t position = 2;
        // For "//server/share/x" the first pass stops at 8 and steps over the separator to 9, and
        // the second stops at 14, the length of "//server/share". A path that ends early gives its
        // whole length.
        for (int component = 0; component < 2; ++component) {
            while (position < path.size() && !isSeparator(path[position]))
                ++position;
            if (component == 0 && position < path.size())
                ++position;
        }
        return position;
    }
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

} // namespace

// A null valueName reads the key's default value. A missing key, a missing value, another type and
// empty data give the same empty result, so callers can't tell them apart.
std::wstring ReadRegistryString(Platform::RegistryHive hive, const std::wstring& subKey, const wchar_t* valueName)
{
    Platform::RegistryKey key;
    if (Platform::RegistryKey::open(hive, subKey, &key) != 0)
        return {};
    Platform::RegistryValue value;
    if (key.queryValue(valueName ? valueName : L"", &value) != 0 || value.data.empty()
        || (value.type != Platform::RegistryType::String && value.type != Platform::RegistryType::ExpandString))
        return {};
    std::wstring text = Platform::registryStringFromData(value.data);
    // Registry data may carry terminators inside its length; text after the first one would
    // otherwise become part of a path.
    if (const size_t zero = text.find(L'\0'); zero != std::wstring::npos)
        text.resize(zero);
    if (value.type == Platform::RegistryType::ExpandString) {
        const std::wstring expanded = Platform::expandEnvironmentStrings(text);
        // When the expansion is empty or longer than 259 units, the text is returned unexpanded,
        // so a caller may still see %NAME% in it.
        if (!expanded.empty() && expanded.size() <= kMaxPathUnits)
            return expanded;
    }
    return text;
}

std::wstring TrimWide(std::wstring text)
{
    size_t begin = 0;
    while (begin < text.size() && std::iswspace(static_cast<wint_t>(text[begin])))
        ++begin;
    size_t end = text.size();
    // Stopping at begin keeps the subtraction below from wrapping when the text is all whitespace;
    // the result is then empty.
    while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

std::wstring ToLower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::string ToLowerAscii(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string WideToUtf8(const std::wstring& text)
{
    const size_t zero = text.find(L'\0');
    return Platform::toUtf8(zero == std::wstring::npos ? text : text.substr(0, zero));
}

bool IsRejectedPrefixPath(const std::wstring& path)
{
    // Folding case and separators on a copy lets one spelling of each prefix do: "\\?\C:\x"
    // becomes "//?/c:/x" and is caught by "//".
    std::wstring lower = ToLower(path);
    for (wchar_t& c : lower)
        if (c == L'\\')
            c = L'/';
    // "//" covers UNC shares as well as the "//?/" and "//./" forms.
    return startsWith(lower, L"//") || startsWith(lower, L"/?\?/") || lower.find(L"globalroot") != std::wstring::npos;
}

// An empty side yields the other unchanged, with no separator added. "C:/" and "x" give "C:/x",
// and "C:/a" and "x" give "C:/a/x".
std::wstring JoinPath(const std::wstring& base, const std::wstring& name)
{
    if (base.empty())
        return name;
    if (name.empty())
        return base;
    return isSeparator(base.back()) ? base + name : base + L"/" + name;
}

std::wstring StripNtPathPrefix(std::wstring path)
{
    // The UNC form must be tested before the shorter prefix, which it also matches. Keeping the
    // first character and everything from index 7 turns "\\?\UNC\server\share" into
    // "\\server\share"; cutting four characters would leave "UNC\server\share".
    if (startsWith(path, L"\\\\?\\UNC\\") || startsWith(path, L"//?/UNC/"))
        return path.substr(0, 1) + path.substr(7);
    if (startsWith(path, L"\\\\?\\") || startsWith(path, L"//?/"))
        return path.substr(4);
    return path;
}

std::wstring NormalizePath(const std::wstring& path)
{
    if (path.empty())
        return {};
    std::wstring full = Platform::fullPathName(path);
    if (full.empty() || full.size() > kMaxPathUnits) {
        // Too long for the system's buffer: kept as given, in host separators.
        full = path;
        for (wchar_t& c : full)
            if (c == L'\\')
                c = L'/';
    }
    return StripNtPathPrefix(full);
}

std::wstring GetSelfPath()
{
    std::wstring self = Platform::currentModulePath();
    if (self.size() > kMaxPathUnits)
        self.resize(kMaxPathUnits);
    return NormalizePath(self);
}

// A root is its own parent, so a loop that climbs with this must stop when the result no longer
// changes.
std::wstring ParentPath(const std::wstring& path)
{
    std::wstring normalized = NormalizePath(path);
    const size_t root = rootLength(normalized);
    if (normalized.size() <= root)
        return normalized;
    size_t cut = normalized.size();
    // For "C:/a/b" the scan stops at 5, just after the separator, and the step below makes it 4,
    // giving "C:/a". "C:/a" stops at the root length 3 and stays "C:/". A trailing separator
    // counts as the last part: "C:/a/" gives "C:/a".
    while (cut > root && !isSeparator(normalized[cut - 1]))
        --cut;
    // PathRemoveFileSpecW drops the separator too, but never the root's own.
    if (cut > root)
        --cut;
    normalized.resize(cut);
    return normalized;
}

bool EqualsPath(const std::wstring& a, const std::wstring& b)
{
    return ToLower(NormalizePath(a)) == ToLower(NormalizePath(b));
}

bool StartsWithPath(const std::wstring& path, const std::wstring& root)
{
    const std::wstring p = ToLower(NormalizePath(path));
    const std::wstring r = ToLower(NormalizePath(root));
    // An empty root would turn into the prefix "/" below and match every path that starts with it;
    // back() on empty text is undefined as well.
    if (p.empty() || r.empty())
        return false;
    // Matching on the root plus a separator keeps whole components: "C:/app" covers "C:/app" and
    // "C:/app/x" but not "C:/apple". A root given as "C:/app/" also covers "C:/app".
    const bool rootEndsWithSeparator = isSeparator(r.back());
    const std::wstring withoutSeparator = rootEndsWithSeparator ? r.substr(0, r.size() - 1) : r;
    const std::wstring withSeparator = rootEndsWithSeparator ? r : r + L"/";
    return p == withoutSeparator || startsWith(p, withSeparator.c_str());
}

std::wstring GetFinalPathFromHandle(const Platform::FileHandle& handle)
{
    std::wstring path;
    if (Platform::finalPathOfHandle(handle, &path) != 0 || path.empty() || path.size() > kMaxFinalPathUnits)
        return {};
    return NormalizePath(StripNtPathPrefix(path));
}

// On failure *identity is left untouched, so its content counts only after true. The regular-file
// flag is not part of operator==, so a caller that needs a plain file must test it separately.
bool GetFileIdentity(const std::wstring& path, FileIdentity* identity)
{
    Platform::FileHandle handle;
    Platform::FileObjectInfo info;
    if (path.empty() || Platform::openFileObject(NormalizePath(path), true, &handle) != 0
        || Platform::queryHandleInformation(handle, &info) != 0)
        return false;
    identity->device = info.device;
    identity->inode = info.inode;
    identity->isRegularFile = !info.isDirectory && !info.isReparsePoint;
    return true;
}

bool IsSameFile(const std::wstring& a, const std::wstring& b)
{
    const std::wstring first = NormalizePath(a);
    const std::wstring second = NormalizePath(b);
    if (first.empty() || second.empty())
        return false;
    // Equal text answers without opening anything, so it holds even for a path where no file
    // exists. Otherwise both paths must open, and a failure on either side means not the same.
    if (first == second)
        return true;
    FileIdentity one;
    FileIdentity other;
    return GetFileIdentity(first, &one) && GetFileIdentity(second, &other) && one == other;
}

std::wstring EnvironmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? Platform::fromUtf8(value) : std::wstring();
}

std::wstring EnvironmentFolder(const char* name)
{
    const std::wstring text = EnvironmentText(name);
    // A value of exactly 259 units passes; a longer one looks unset to callers and sends them to
    // their fallback.
    return text.size() > kMaxPathUnits ? std::wstring() : text;
}

bool IsExistingFolder(const std::wstring& path, LinkToFolder link)
{
    if (link == LinkToFolder::Counts) {
        uint32_t attributes = 0;
        return Platform::getFileAttributes(path, &attributes) == 0 && (attributes & Platform::FileAttribute::Directory);
    }
    return !path.empty() && Platform::entryKind(path) == Platform::EntryKind::Directory;
}

// The steady clock's starting point is unspecified, so the number is no time of day and only
// differences between values mean anything.
uint64_t TickCount64()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::wstring GetProgramDataBase()
{
    const std::wstring value = EnvironmentFolder("ProgramData");
    return value.empty() ? std::wstring(L"C:/ProgramData") : NormalizePath(value);
}

std::wstring GetProgramDataRoot()
{
    // The variable's text goes to the product's layout rule even when empty, and the result is not
    // normalized here, unlike in GetProgramDataBase.
    return Product::machineRuntimeRoot(EnvironmentFolder("ProgramData"));
}

std::wstring GetCommonProgramFilesRoot()
{
    // ProgramFiles is the second choice as it stands, without a subfolder; the fixed path serves
    // only when both variables are unset, empty or too long.
    std::wstring value = EnvironmentFolder("CommonProgramFiles");
    if (value.empty())
        value = EnvironmentFolder("ProgramFiles");
    return value.empty() ? std::wstring(L"C:/Program Files/Common Files") : NormalizePath(value);
}

std::wstring GetLocalAppDataRoot()
{
    const std::wstring folder = Platform::knownFolder(Platform::KnownFolder::LocalAppData);
    return folder.size() > kMaxPathUnits ? std::wstring() : NormalizePath(folder);
}

std::wstring GetRoamingAppDataRoot()
{
    const std::wstring folder = Platform::knownFolder(Platform::KnownFolder::RoamingAppData);
    return folder.size() > kMaxPathUnits ? std::wstring() : NormalizePath(folder);
}

std::wstring GetTempRoot()
{
    // GetTempPathW always ends the folder with a separator.
    std::wstring folder = Platform::knownFolder(Platform::KnownFolder::Temp);
    if (folder.empty())
        return {};
    // The separator is added before the length check and counts towards it: a 259-unit folder
    // without one becomes 260 and is refused.
    if (!isSeparator(folder.back()))
        folder += L'/';
    return folder.size() > kMaxPathUnits ? std::wstring() : NormalizePath(folder);
}

} // namespace Uninstaller

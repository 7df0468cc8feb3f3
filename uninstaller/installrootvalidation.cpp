/*
 * Decides whether the folder holding the running uninstaller may be removed as an installation.
 * The folder is first resolved through an open handle to its physical path, and later checks build
 * on that path. Location checks come first, then the registry can veto the root, and last the
 * install marker or an installation record has to prove it. Marker text is turned into a candidate
 * only when its names and paths agree with values derived from the root. Where the marker or its
 * hashes do not hold, a registry record naming the root can take its place.
 */
#include "installrootvalidation.h"

#include "pathprimitives.h"
#include "refusedfolders.h"
#include "uninstalllog.h"

#include <platform/fileattributes.h>
#include <platform/filecontent.h>
#include <platform/fileidentity.h>
#include <platform/registry.h>
#include <platform/sha256.h>
#include <platform/text.h>
#include <platform/volumes.h>
#include <product/productnames.h>

#include <cstdlib>

namespace Uninstaller {
namespace {

using Platform::RegistryHive;

constexpr uint64_t kMaxMarkerBytes = 65536;

// The texts ValidateInstallRoot puts into *errorOut, listed in the order its checks run; the first
// failing check decides which one is reported.
const wchar_t* const kResolveFailed = L"Installer root could not be resolved safely.";
const wchar_t* const kOpenFailed = L"Installer root could not be opened safely.";
const wchar_t* const kMetadataFailed = L"Installer root metadata could not be verified.";
const wchar_t* const kReparsePoint
    = L"The installation root is a reparse point and cannot be uninstalled automatically.";
const wchar_t* const kNotAnchored = L"The uninstaller executable is not anchored inside the installation root.";
const wchar_t* const kNotApproved = L"The installation root is not an approved or safe path.";
const wchar_t* const kRegistryMismatch
    = L"The installation root does not match the registered Zentrova installation state.";
const wchar_t* const kMarkerInvalid
    = L"The install marker is missing or invalid, and the registry fallback could not confirm the installation.";
const wchar_t* const kUninstallerMismatch = L"The uninstaller does not match the installation marker.";
const wchar_t* const kHashMismatch = L"The installed binaries do not match the recorded installation hashes.";

// A path whose attributes cannot be read counts as not existing, and so does a folder.
bool isExistingFile(const std::wstring& path)
{
    uint32_t attributes = 0;
    return Platform::getFileAttributes(path, &attributes) == 0 && !(attributes & Platform::FileAttribute::Directory);
}

// A Windows image starts with "MZ"; on this host the product is an ELF executable.
bool hasExecutableSignature(const std::wstring& path)
{
    // Four bytes cover the longer of the two signatures. A shorter file simply fails the
    // comparisons, and a link as the last component is refused.
    std::string head;
    if (Platform::readFilePrefix(path, 4, &head, Platform::FinalLink::Refuse) != 0)
        return false;
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the "E" would become part of "\x7f".
    return head.compare(0, 2, "MZ") == 0
        || head
        == "\x7f"
           "ELF";
}

std::wstring registryPath(RegistryHive hive, const wchar_t* key, const wchar_t* value)
{
    return NormalizePath(ReadRegistryString(hive, key, value));
}

// The marker's values as decoded text, before any comparison. The scope and the updater home may
// stay empty.
struct MarkerFields {
    std::string product, company, mainExe, mainExePath, uninstaller, uninstallerPath, installPath;
    std::string mainExeSha256, uninstallerSha256, scope, updaterHome;
};

// Succeeds only when all nine required keys have a string value. An empty string passes here;
// judging the contents is left to markerCandidate.
bool parseMarker(const std::string& json, MarkerFields* fields)
{
    if (json.empty())
        return false;
    const std::pair<const char*, std::string*> required[] = {
        { "product", &fields->product },
        { "company", &fields->company },
        { "main_exe", &fields->mainExe },
        { "install_path", &fields->installPath },
        { "main_exe_path", &fields->mainExePath },
        { "uninstaller", &fields->uninstaller },
        { "uninstaller_path", &fields->uninstallerPath },
        { "main_exe_sha256", &fields->mainExeSha256 },
        { "uninstaller_sha256", &fields->uninstallerSha256 },
    };
    for (const auto& [key, value] : required)
        if (!ExtractJsonStringValue(json, key, value))
            return false;
    // These two are optional, so the results are ignored: a failed lookup leaves the field empty.
    ExtractJsonStringValue(json, "scope", &fields->scope);
    ExtractJsonStringValue(json, "updater_home", &fields->updaterHome);
    return true;
}

bool markerCandidate(const std::wstring& root, MarkerInfo* candidate)
{
    std::string json;
    // Never blocks on a FIFO and never follows a link planted at the marker's path.
    if (Platform::readFileContent(
            JoinPath(root, Product::kInstallMarkerRelativePath), kMaxMarkerBytes, &json, Platform::FinalLink::Refuse)
        != 0)
        json.clear();
    // A marker that could not be read arrives here as empty text and fails in parseMarker like an
    // incomplete one.
    MarkerFields fields;
    if (!parseMarker(json, &fields))
        return false;

    // The expected paths come from the root and the product's names. The marker only has to agree
    // with them, and the candidate later receives these paths, not the marker's own.
    const std::wstring expectedRoot = NormalizePath(root);
    const std::wstring expectedMain = NormalizePath(JoinPath(root, Product::kMainExecutableName));
    const std::wstring expectedUninstaller = NormalizePath(JoinPath(root, Product::kUninstallerExecutableName));
    if (fields.product != "Zentrova" || fields.company != "Zentrova" || fields.mainExe != "Zentrova.exe"
        || fields.uninstaller != "uninstall.exe")
        return false;
    // Exact, as every piece of evidence: a path in another case names another folder on this host.
    if (!IsSameFile(NormalizeMarkerPathValue(fields.installPath), expectedRoot)
        || !IsSameFile(NormalizeMarkerPathValue(fields.mainExePath), expectedMain)
        || !IsSameFile(NormalizeMarkerPathValue(fields.uninstallerPath), expectedUninstaller))
        return false;
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. Only the length is tested here;
    // the comparison with the files' hashes follows in ValidateInstallRoot.
    if (fields.mainExeSha256.size() != 64 || fields.uninstallerSha256.size() != 64)
        return false;

    // "Current-User" gives 1 and "LOCAL-MACHINE" gives 2. A missing or unknown scope gives 0 and
    // does not reject the marker.
    const std::string scope = ToLowerAscii(fields.scope);
    candidate->scope = scope == "current-user" ? 1 : scope == "local-machine" ? 2 : 0;
    candidate->mainExePath = expectedMain;
    candidate->uninstallerPath = expectedUninstaller;
    candidate->updaterHome = fields.updaterHome.empty() ? std::wstring() : NormalizeMarkerPathValue(fields.updaterHome);
    // Lower case, because ValidateInstallRoot compares these as text with lower-cased computed
    // hashes.
    candidate->mainExeSha256 = ToLowerAscii(fields.mainExeSha256);
    candidate->uninstallerSha256 = ToLowerAscii(fields.uninstallerSha256);
    return true;
}

// Whether the value in HKLM or HKCU names the root; *set tells whether either is set at all.
bool eitherHiveNamesRoot(const wchar_t* key, const wchar_t* value, const std::wstring& root, bool* set)
{
    *set = false;
    // The loop stops at the first hive that names the root. When it returns false, both hives were
    // read: with HKLM empty and HKCU naming another folder, the result is false and *set is true.
    for (const RegistryHive hive : { RegistryHive::LocalMachine, RegistryHive::CurrentUser }) {
        const std::wstring recorded = ReadRegistryString(hive, key, value);
        *set = *set || !recorded.empty();
        if (!recorded.empty() && IsSameFile(recorded, root))
            return true;
    }
    return false;
}

// A Programs and Features entry is only a pointer anybody who can write the hive can aim elsewhere: once an
// installation record names a root, only a record naming this root counts.
bool registryConsistent(const std::wstring& root)
{
    bool recordSet = false;
    if (eitherHiveNamesRoot(Product::kInstallRecordKey, Product::kInstallPathValue, root, &recordSet))
        return true;
    if (recordSet)
        return false;
    // With no record in either hive the Programs and Features entry decides, and having no entry
    // at all is consistent too. The call has to stand left of the "||" because it fills entrySet.
    bool entrySet = false;
    return eitherHiveNamesRoot(Product::kUninstallKey, Product::kInstallLocationValue, root, &entrySet) || !entrySet;
}

} // namespace

// The key is searched with its quotes, so "main_exe" does not stop at "main_exe_path". *value is
// cleared first and assigned only at the closing quote, so every failure leaves it empty.
bool ExtractJsonStringValue(const std::string& json, const char* key, std::string* value)
{
    value->clear();
    const std::string quoted = std::string("\"") + key + "\"";
    const size_t found = json.find(quoted);
    if (found == std::string::npos)
        return false;
    const size_t colon = json.find(':', found + quoted.size());
    if (colon == std::string::npos)
        return false;
    const size_t open = json.find('"', colon + 1);
    if (open == std::string::npos)
        return false;
    std::string decoded;
    for (size_t i = open + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            *value = decoded;
            return true;
        }
        if (c != '\\') {
            decoded.push_back(c);
            continue;
        }
        // Steps to the character after the backslash; text that ends there has no complete value.
        // In the marker, C:\\Apps decodes to C:\Apps.
        if (++i >= json.size())
            return false;
        switch (json[i]) {
        case '"':
        case '/':
        case '\\':
            decoded.push_back(json[i]);
            break;
        case 'b':
            decoded.push_back('\b');
            break;
        case 'f':
            decoded.push_back('\f');
            break;
        case 'n':
            decoded.push_back('\n');
            break;
        case 'r':
            decoded.push_back('\r');
            break;
        case 't':
            decoded.push_back('\t');
            break;
        default:
            return false; // "\u" escapes included
        }
    }
    // The text ended before the closing quote, so the part decoded so far is dropped.
    return false;
}

// Text that converts to nothing gives an empty path without going through NormalizePath.
std::wstring NormalizeMarkerPathValue(const std::string& text)
{
    const std::wstring wide = Platform::fromUtf8(text);
    if (wide.empty())
        return {};
    return NormalizePath(wide);
}

// Empty is the only sign of failure, so callers test for it before comparing. A digest of another
// length counts as a failure too.
std::string ComputeFileSha256Hex(const std::wstring& path)
{
    std::string hex;
    if (Platform::sha256FileHex(path, &hex) != 0 || hex.size() != 64)
        return {};
    return hex;
}

// The current user's hive is asked first, so when both records name the root the scope is 1.
bool ReadRegistryFallbackMarkerInfo(const std::wstring& root, const std::wstring& uninstallerPath, MarkerInfo* info)
{
    const std::pair<RegistryHive, int32_t> hives[]
        = { { RegistryHive::CurrentUser, 1 }, { RegistryHive::LocalMachine, 2 } };
    for (const auto& [hive, scope] : hives) {
        // The installation record itself must name the root; a Programs and Features entry alone proves nothing.
        const std::wstring installPath = registryPath(hive, Product::kInstallRecordKey, Product::kInstallPathValue);
        // A missing record or one for another folder only moves the search on to the next hive.
        if (installPath.empty() || !IsSameFile(installPath, root))
            continue;
        // The reset leaves both hashes empty: this evidence rests on the recorded path and
        // supplies no hashes.
        if (info) {
            *info = MarkerInfo {};
            info->scope = scope;
            info->mainExePath = NormalizePath(JoinPath(root, Product::kMainExecutableName));
            info->uninstallerPath = NormalizePath(uninstallerPath);
            info->updaterHome = registryPath(hive, Product::kInstallRecordKey, Product::kUpdaterHomeValue);
        }
        return true;
    }
    return false;
}

// Each output pointer may be null. The outputs are cleared first, and the root and the facts are
// filled only after the last check, so no failure leaves a partial result.
bool ValidateInstallRoot(
    std::wstring* rootOut, MarkerInfo* infoOut, std::wstring* errorOut, const InstallRootValidationHooks& hooks)
{
    if (rootOut)
        rootOut->clear();
    if (infoOut)
        *infoOut = MarkerInfo {};
    if (errorOut)
        errorOut->clear();
    const auto fail = [&](const wchar_t* message) {
        if (errorOut)
            *errorOut = message;
        return false;
    };

    const std::wstring self = hooks.selfPath ? NormalizePath(hooks.selfPath()) : GetSelfPath();
    std::wstring root = NormalizePath(ParentPath(self));
    if (root.empty() || IsRejectedPrefixPath(root) || !IsExistingFolder(root, LinkToFolder::Counts))
        return fail(kResolveFailed);

    // Read access to the attributes is enough to prove what the folder is; asking for delete access here
    // would refuse every unelevated start before a machine-wide uninstall can hand over to its elevated copy.
    Platform::FileHandle handle;
    if (Platform::openFileObject(root, true, &handle) != 0)
        return fail(kOpenFailed);
    Platform::FileObjectInfo object;
    const bool queried = Platform::queryHandleInformation(handle, &object) == 0;
    // The attributes and the final path are taken from the same open handle, so both describe one
    // object.
    const std::wstring finalPath = GetFinalPathFromHandle(handle);
    handle.close();
    if (!queried || finalPath.empty())
        return fail(kMetadataFailed);
    if (object.isReparsePoint || (object.attributes & Platform::FileAttribute::ReparsePoint))
        return fail(kReparsePoint);

    root = finalPath;
    // From here on root is the physical path. The program's own path has to lie under it, since
    // the evidence below is compared with paths built from root.
    if (!StartsWithPath(self, root))
        return fail(kNotAnchored);

    // A volume that cannot be determined is refused in the same way as one that is not fixed.
    std::wstring volume;
    if (Platform::volumePathName(root, &volume) != 0 || Platform::driveType(volume) != Platform::DriveType::Fixed)
        return fail(kNotApproved);
    // The updater's machine-wide runtime root is its own folder, never an installation root.
    if (IsRefusedFolder(root) || EqualsPath(root, GetProgramDataRoot()))
        return fail(kNotApproved);

    // A missing or damaged main executable does not stop the uninstall. The result only decides
    // whether its hash is compared and whether the log mentions it.
    const std::wstring mainExe = JoinPath(root, Product::kMainExecutableName);
    const bool mainExeValid = isExistingFile(mainExe) && hasExecutableSignature(mainExe);

    // Runs before the marker is read, so a matching marker cannot outweigh a record that names
    // another folder.
    if (!registryConsistent(root))
        return fail(kRegistryMismatch);

    // Three cases: no usable marker, a marker naming another uninstaller than the running one, or
    // a marker whose hashes must match. In each, a registry record for the root can stand in and
    // replaces the candidate.
    MarkerInfo candidate;
    if (!markerCandidate(root, &candidate)) {
        if (!ReadRegistryFallbackMarkerInfo(root, self, &candidate))
            return fail(kMarkerInvalid);
    } else if (!IsSameFile(self, candidate.uninstallerPath)) {
        if (!ReadRegistryFallbackMarkerInfo(root, self, &candidate))
            return fail(kUninstallerMismatch);
    } else {
        const std::string selfHash = ComputeFileSha256Hex(self);
        bool hashesMatch = !selfHash.empty() && ToLowerAscii(selfHash) == candidate.uninstallerSha256;
        // The main executable is hashed only when it is present with a known signature; otherwise
        // the uninstaller's hash alone decides.
        if (hashesMatch && mainExeValid) {
            const std::string mainHash = ComputeFileSha256Hex(mainExe);
            hashesMatch = !mainHash.empty() && ToLowerAscii(mainHash) == candidate.mainExeSha256;
        }
        // The registry is asked only after a mismatch. When it confirms the root, it overwrites
        // the candidate, so the hashes that did not match are not passed on.
        if (!hashesMatch && !ReadRegistryFallbackMarkerInfo(root, self, &candidate)) {
            LogUninstallEvent(L"unsafe install root rejected: marker/registry hashes did not match");
            return fail(kHashMismatch);
        }
    }

    if (!mainExeValid)
        LogUninstallEvent(
            L"main executable missing or invalid, but trusted installation evidence exists; proceeding with uninstall");
    if (rootOut)
        *rootOut = root;
    if (infoOut)
        *infoOut = candidate;
    return true;
}

} // namespace Uninstaller

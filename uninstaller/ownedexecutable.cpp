/*
 * Decides whether a file is one of the product's executables by its version resource together with
 * its name on disk. The resource's first translation entry selects the string table from which the
 * product and original file names are read. The file's identity is taken before the reading and
 * compared afterwards, so the answer and the identity handed out belong to the same file.
 */
#include "ownedexecutable.h"

#include <platform/executableimage.h>
#include <product/productnames.h>

#include <cwctype>
#include <vector>

namespace Uninstaller {
namespace {

// Letters and digits only, lower-cased: "Zentrova Inc." gives "zentrovainc".
std::wstring identityToken(const std::wstring& text)
{
    std::wstring token;
    for (const wchar_t c : text)
        if (std::iswalnum(static_cast<wint_t>(c)))
            token.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
    return token;
}

// A string missing from the table gives empty text, which the caller treats as no evidence.
std::wstring versionString(const std::vector<uint8_t>& resource, const std::wstring& table, const wchar_t* key)
{
    Platform::VersionValue value;
    if (!Platform::queryVersionValue(resource, L"\\StringFileInfo\\" + table + L"\\" + key, &value))
        return {};
    return TrimWide(Platform::versionValueText(value));
}

// Fills the digits from the right, four bits at a time: 0x0409 gives "0409", leading zero
// included.
std::wstring hex4(unsigned value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text(4, L'0');
    for (int i = 3; i >= 0; --i, value >>= 4)
        text[static_cast<size_t>(i)] = digits[value & 0xF];
    return text;
}

std::wstring lastComponent(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

} // namespace

bool IsProvenOurExecutable(const std::wstring& input, const std::wstring& originalFilename, FileIdentity* identity)
{
    const std::wstring path = NormalizePath(input);
    FileIdentity found;
    if (path.empty() || !GetFileIdentity(path, &found) || !found.isRegularFile)
        return false;
    // A file without a version resource cannot be proven and is refused.
    std::vector<uint8_t> resource;
    if (Platform::versionResourceSize(path) == 0 || Platform::readVersionResource(path, &resource) != 0)
        return false;
    Platform::VersionValue translation;
    if (!Platform::queryVersionValue(resource, L"\\VarFileInfo\\Translation", &translation)
        || translation.bytes.size() < 4)
        return false;
    // The words are stored low byte first: 09 04 reads as 0x0409. The cast to uint8_t keeps a byte
    // above 0x7F from being sign-extended.
    const auto word = [&translation](size_t offset) {
        return static_cast<unsigned>(static_cast<uint8_t>(translation.bytes[offset]))
            | (static_cast<unsigned>(static_cast<uint8_t>(translation.bytes[offset + 1])) << 8);
    };
    // The table name is language then code page: the bytes 09 04 B0 04 give "040904b0".
    const std::wstring table = hex4(word(0)) + hex4(word(2));
    const std::wstring product = identityToken(Product::kProductName);
    const bool namesProduct
        = identityToken(versionString(resource, table, L"ProductName")).find(product) != std::wstring::npos
        || identityToken(versionString(resource, table, L"FileDescription")).find(product) != std::wstring::npos;
    // The original file name is a name the product's build writes itself.
    const std::wstring original = lastComponent(versionString(resource, table, L"OriginalFilename"));
    // The name in the resource may differ in case, but the name on disk has to match exactly.
    if (!namesProduct || original.empty() || ToLower(original) != ToLower(originalFilename)
        || lastComponent(path) != originalFilename)
        return false;
    // Still the file that was read.
    FileIdentity after;
    if (!GetFileIdentity(path, &after) || !(after == found))
        return false;
    // Written only on success, and the pointer may be null.
    if (identity)
        *identity = found;
    return true;
}

} // namespace Uninstaller

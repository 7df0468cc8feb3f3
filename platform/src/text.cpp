#include "platform/text.h"

#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace Platform {

std::string toUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<char32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// Decodes the UTF-8 sequence at text[i]: its length, with its code point in *codePoint, or 0 when the bytes
// there are no well-formed sequence (overlong forms, surrogates, code points above U+10FFFF, truncated or stray
// bytes); *refused then gets the bytes to replace by one U+FFFD (the maximal valid prefix, at least one byte).
size_t decodeSequence(std::string_view text, size_t i, char32_t* codePoint, size_t* refused)
{
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    *refused = 1;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length = 0;
    // The range of the second byte, which is where overlong forms, surrogates and values above U+10FFFF show.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < length; ++k) {
        if (i + k >= text.size())
            return 0;
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
        cp = (cp << 6) | (next & 0x3F);
        *refused = k + 1;
    }
    *codePoint = cp;
    return length;
}

} // namespace

std::wstring fromUtf8(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t refused = 1;
        const size_t length = decodeSequence(text, i, &cp, &refused);
        if (length == 0) {
            // No invalid form ever decodes to a real character.
            out.push_back(L'\xFFFD');
            i += refused;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += length;
    }
    return out;
}

bool isValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t refused = 1;
        const size_t length = decodeSequence(text, i, &cp, &refused);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::wstring toLower(std::wstring_view text)
{
    // A fixed Unicode locale: the same name must fold the same way whatever the process locale is.
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::wstring out(text);
    for (auto& c : out) {
        const wint_t wide = static_cast<wint_t>(c);
        c = static_cast<wchar_t>(unicode ? ::towlower_l(wide, unicode) : std::towlower(wide));
    }
    return out;
}

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && toLower(a) == toLower(b);
}

namespace {

void appendEscaped(std::wstring& out, wchar_t c)
{
    if (c == L'\t') {
        out += L"\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        wchar_t escaped[8];
        std::swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
        out += escaped;
    } else {
        out += c;
    }
}

} // namespace

std::wstring singleLine(std::wstring_view text)
{
    std::wstring result;
    bool blankLineSeen = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(L"\r\n", start);
        if (end == std::wstring_view::npos)
            end = text.size();
        std::wstring_view line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == L' ' || line.back() == L'\t'))
            line.remove_suffix(1);
        // "\r\n" is one break.
        start = end + (end + 1 < text.size() && text[end] == L'\r' && text[end + 1] == L'\n' ? 2 : 1);
        if (line.find_first_not_of(L" \t") == std::wstring_view::npos) {
            blankLineSeen = !result.empty();
            continue;
        }
        if (!result.empty()) {
            const wchar_t last = result.back();
            result += blankLineSeen || last == L'.' || last == L':' ? L" " : L"; ";
        }
        blankLineSeen = false;
        for (const wchar_t c : line)
            appendEscaped(result, c);
    }
    return result;
}

} // namespace Platform

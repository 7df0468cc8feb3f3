#pragma once

#include <string>
#include <string_view>

namespace Platform {

// UTF-8 is used only at the Linux system calls; everything above speaks std::wstring.
std::string toUtf8(std::wstring_view text);
// Invalid UTF-8 (overlong forms, surrogates, code points above U+10FFFF, truncated or stray bytes) never decodes
// to a character: each refused sequence (its longest valid beginning, or one byte) becomes U+FFFD.
std::wstring fromUtf8(std::string_view text);
// Whether the bytes are well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);

// Windows-style case folding for names and paths compared without regard to case.
std::wstring toLower(std::wstring_view text);
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);

} // namespace Platform

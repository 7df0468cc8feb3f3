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

// A message of several lines as one line for a terminal: a blank line, or a break after a line
// that ends with "." or ":", becomes a space, any other break "; ", and every other control
// character an escape ("\\t", "\\u001b"), so that no value in it can end the line or forge another.
std::wstring singleLine(std::wstring_view text);

} // namespace Platform

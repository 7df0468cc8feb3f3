#pragma once

#include <string>
#include <string_view>

namespace Platform {

// UTF-8 is used only at the Linux system calls; everything above speaks std::wstring.
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// Windows-style case folding for names and paths compared without regard to case.
std::wstring toLower(std::wstring_view text);
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);

} // namespace Platform

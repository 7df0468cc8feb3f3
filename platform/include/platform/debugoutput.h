#pragma once

#include <string_view>

namespace Platform {

// OutputDebugStringW: the text is appended as UTF-8 to "<state root>/debug-output.log", where a test or
// a developer reads it as a debugger would; nothing happens without a state root.
void outputDebugString(std::wstring_view text);

} // namespace Platform

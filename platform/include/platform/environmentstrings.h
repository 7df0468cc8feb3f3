#pragma once

#include <string>
#include <string_view>

namespace Platform {

// ExpandEnvironmentStringsW: every "%NAME%" whose variable is set is replaced by its value (the name
// compared without regard to case, as Windows does); unknown references stay as written.
std::wstring expandEnvironmentStrings(std::wstring_view text);

} // namespace Platform

#pragma once

#include <string>
#include <string_view>

namespace Platform {

// Full-path resolution under the host path model (what GetFullPathNameW does on Windows): "\" and "/"
// are both separators and come back as "/"; a relative path is made absolute against the current
// folder; "." and ".." segments and repeated separators collapse; a trailing separator stays.
// Windows forms are text rules: "X:" drive roots and "//server/share" keep their roots; the long-path,
// device and object-manager forms ("//?/", "//./", "/??/") come back unprocessed apart from the
// separators. Returns empty for an empty path.
std::wstring fullPathName(std::wstring_view path);

// The process's current folder ("/" separators), or empty.
std::wstring currentDirectory();

// Path of the running executable (GetModuleFileNameW of the main module), or empty.
std::wstring currentModulePath();

} // namespace Platform

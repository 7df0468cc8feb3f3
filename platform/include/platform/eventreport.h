#pragma once

#include <functional>
#include <string>

// What the stand-in refused or worked around on a caller's behalf (a planted file, a held lock, a
// foreign entry it replaced) is reported here, one line per event in the updater log's form
// ("event words | key=value | ..."). A program routes the lines into its own log once at start;
// without a reporter they go to the debugger output.
namespace Platform {

using EventReporter = std::function<void(const std::wstring& line)>;

void setEventReporter(EventReporter reporter);
void reportEvent(const std::wstring& line);

} // namespace Platform

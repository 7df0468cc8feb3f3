#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The fault table: lets tests (running as root) reach the failure branches that permissions,
// locked files or hardware would produce on Windows. It lives in "<state root>/faults.txt",
// one entry a line: operation, code, "once" or "always", target, separated by tabs. A target
// matches without regard to case; a target ending in "*" matches every text it begins; an
// empty target or "*" matches everything. Without a state root the table is always empty.
//
// Operation names are "area.operation", for example "file.delete", "file.rename",
// "file.openWrite", "registry.setValue", "elevation.notElevated", "volume.root".
namespace Platform::Faults {

// The code of the first entry for the operation matching the target, or 0 when none applies.
// An entry marked "once" is consumed by the call that returns it.
uint32_t take(std::string_view operation, std::wstring_view target);

// For tests: add an entry, or clear the table.
void add(std::string_view operation, uint32_t code, bool once, std::wstring_view target = {});
void clear();

// Crash points: named places of an update where the table can end the process at once, as a kill
// or a power loss would (operation "process.crash", the point's name as target, normally
// "once", any code but 0), or, in a service process, ask it to stop as the service manager
// would and go on once the stop was taken ("process.stop"). Production code names the points;
// nothing happens unless the table says so.
void crashPoint(std::wstring_view point);
// A counted point ("after N files"): N from the code of a matching entry of either operation,
// left in the table; 0 when none. The caller counts and calls crashPoint at N.
uint32_t crashPointCount(std::wstring_view point);

} // namespace Platform::Faults

namespace Platform {

// A setting of the stand-in machine from "<state root>/settings.txt" ("name=value" lines);
// empty when missing or without a state root. Never read from the process environment, so a
// caller cannot redirect what the platform runs.
std::wstring stateSetting(std::string_view name);

// For tests and the demo: write one setting.
void setStateSetting(std::string_view name, std::wstring_view value);

// A fixed time-out of a program, which a test machine under heavy load may lengthen: the setting
// "timeout.<name>" when it is a number of milliseconds above builtInMs, else builtInMs. Read once
// per process, state root and name, also by a user who may not write the settings; it never
// shortens a time-out, and a machine without that setting keeps the built-in one.
int machineTimeoutMs(std::string_view name, int builtInMs);

} // namespace Platform

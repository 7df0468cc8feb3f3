#pragma once

namespace Platform {

// Whether the process token is elevated: the effective user is root, unless the fault table
// says "elevation.notElevated" (which never applies to a copy started through "runas").
bool isElevated();

// Whether this process was started as the elevated copy of a "runas" request.
bool isElevatedCopy();

} // namespace Platform

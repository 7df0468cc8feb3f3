#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The cleanup batch's stand-in: a POSIX shell script that outlives the process that starts it.
namespace Platform {

// Writes a script to a new file: an entry already at the path is unlinked first (a link as itself, never
// followed), then the file is created exclusively without following links, mode 0600. On success *descriptor
// is the open file (close-on-exec), positioned at its start. Fault table: "file.openWrite", target the path.
uint32_t createScriptFile(const std::wstring& path, const std::string& content, int* descriptor);

// Copies a program (a regular file, not through a link) to a new file only its owner can read, write and run,
// created exclusively without following links. Fault table: "file.openWrite", target the copy's path.
uint32_t createProgramCopy(const std::wstring& program, const std::wstring& copy);

// Starts /bin/sh reading its commands from the open script (as its standard input), in its own session, in
// the working folder, with no other inherited descriptor (output to /dev/null), and does not wait for it.
// The descriptor stays the caller's. Fault table: faultOperation ("process.create" for CreateProcessW,
// "shell.execute" for the shell's fallback), target the working folder.
uint32_t startDetachedShell(
    int scriptDescriptor, const std::wstring& workingFolder, std::string_view faultOperation = "process.create");

} // namespace Platform

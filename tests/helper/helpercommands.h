#pragma once

#include <functional>
#include <string>
#include <vector>

// The test helper program plays several roles (the product, a fake notifier, a service, ...).
// It is copied, never linked, under the names it plays; its first argument picks a command.
// Each area registers its commands from its own source file:
//   static const HelperCommandRegistration registration("sleep", &runSleep);
using HelperCommand = std::function<int(const std::vector<std::string>& arguments)>;

struct HelperCommandRegistration
{
    HelperCommandRegistration(const char* name, HelperCommand command);
};

const HelperCommand* findHelperCommand(const std::string& name);

// Prints every event the platform reports as a line "event: TEXT" on standard output, so that a
// test sees what a call it ran in this process reported.
void printReportedEvents();

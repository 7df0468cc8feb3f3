/*
 * Hands event lines to the installed reporter or, when none is set, to the debug output with a
 * line break added.
 */
#include "platform/eventreport.h"

#include "platform/debugoutput.h"

#include <mutex>

namespace Platform {
namespace {

std::mutex& reporterMutex()
{
    static std::mutex mutex;
    return mutex;
}

EventReporter& currentReporter()
{
    static EventReporter reporter;
    return reporter;
}

} // namespace

void setEventReporter(EventReporter reporter)
{
    std::lock_guard lock(reporterMutex());
    currentReporter() = std::move(reporter);
}

void reportEvent(const std::wstring& line)
{
    EventReporter reporter;
    {
        // Only the copy is made under the lock, so a reporter may itself call setEventReporter or
        // reportEvent without deadlock.
        std::lock_guard lock(reporterMutex());
        reporter = currentReporter();
    }
    if (reporter)
        reporter(line);
    else
        outputDebugString(line + L"\n");
}

} // namespace Platform

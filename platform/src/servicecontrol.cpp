/*
 * Sends controls to a service process as signals and reports or awaits its state from the stored
 * record. A control is first checked against the service's effective status, and success means
 * only that the signal was sent, not that the service has acted on it. Stopping joins both halves:
 * it sends the stop, then polls until the state reads stopped or the time runs out. Every poll
 * opens the record afresh and so sees what the service has reported since.
 */
#include "platform/services.h"

#include "procfs.h"
#include "servicerecords.h"

#include "platform/errors.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Controls sent to a running service, the status queries and the waits built on them.
namespace Platform::Services {
namespace {

uint64_t defaultTickCount()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Signals the recorded process and never a later one under its id: the pidfd is checked
// against the recorded start time before use. A value makes it a queued signal carrying it.
bool signalServiceProcess(const Detail::Record& record, int signal, const uint32_t* value)
{
    const int pidfd = Procfs::openPidfd(record.status.processId);
    if (pidfd < 0)
        return false;
    bool sent = false;
    if (Procfs::isSameLiveProcess(record.status.processId, record.processStart)) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        info.si_signo = signal;
        // The kernel rejects caller-made signal information for another process unless si_code is
        // negative, as SI_QUEUE is. The value set below reaches the service's dispatcher as
        // ssi_int.
        info.si_code = SI_QUEUE;
        info.si_pid = ::getpid();
        info.si_uid = ::getuid();
        info.si_value.sival_int = value ? static_cast<int>(*value) : 0;
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, value ? &info : nullptr, 0) == 0;
    }
    ::close(pidfd);
    return sent;
}

// Why the service cannot take the control now: 0 when it can.
uint32_t refusalOf(uint32_t control, const ServiceStatus& current)
{
    if (control == Control::Shutdown)
        return Error::InvalidParameter;
    // Codes between Shutdown and 128 are refused, and so is anything above 255: 256 fails here,
    // while 200 goes on to the state checks.
    if (control > 255 || (control > Control::Shutdown && control < 128))
        return Error::InvalidParameter;
    if (current.currentState == State::Stopped)
        return Error::ServiceNotActive;
    // Answered before the pending states are tested, so a service that is still starting or
    // stopping can be interrogated.
    if (control == Control::Interrogate)
        return Error::Success;
    const uint32_t state = current.currentState;
    if (state == State::StartPending || state == State::StopPending || state == State::ContinuePending
        || state == State::PausePending)
        return Error::ServiceCannotAcceptCtrl;
    if (control == Control::Stop && !(current.controlsAccepted & Accept::Stop))
        return Error::InvalidServiceControl;
    if ((control == Control::Pause || control == Control::Continue)
        && !(current.controlsAccepted & Accept::PauseContinue))
        return Error::InvalidServiceControl;
    return Error::Success;
}

} // namespace

uint32_t queryServiceStatus(const ServiceHandle& handle, ServiceStatus* status)
{
    const Detail::HandleRecord opened("services.queryStatus", handle);
    if (opened.error())
        return opened.error();
    *status = Detail::effectiveStatus(opened.record);
    // Comes after the copy above, so the query that removes a deleted service's record still
    // reports its stopped state; later queries on the handle fail.
    Detail::removeIfDeletedAndStopped(opened.key, opened.record);
    return Error::Success;
}

uint32_t controlService(const ServiceHandle& handle, uint32_t control, ServiceStatus* status)
{
    const Detail::HandleRecord opened("services.control", handle);
    if (opened.error())
        return opened.error();
    const ServiceStatus current = Detail::effectiveStatus(opened.record);
    // Filled before the refusal test because stopService needs the state when the stop is turned
    // down.
    if (status)
        *status = current;
    if (const uint32_t refused = refusalOf(control, current))
        return refused;
    // Stop travels as a plain SIGTERM, which the dispatcher maps back to Control::Stop. Other
    // controls share one real-time signal and carry their code as its value.
    const bool sent = control == Control::Stop
        ? signalServiceProcess(opened.record, SIGTERM, nullptr)
        : signalServiceProcess(opened.record, Detail::controlSignalNumber(), &control);
    return sent ? Error::Success : Error::ServiceNotActive;
}

uint32_t waitForServiceState(
    const ServiceHandle& handle, uint32_t state, uint32_t timeoutMs, ServiceStatus* last, const WaitHooks& hooks)
{
    const auto now = [&hooks] { return hooks.tickCount ? hooks.tickCount() : defaultTickCount(); };
    const uint64_t deadline = now() + timeoutMs;
    for (;;) {
        ServiceStatus status;
        if (const uint32_t code = queryServiceStatus(handle, &status))
            return code;
        if (last)
            *last = status;
        if (status.currentState == state)
            return Error::Success;
        // The clock is read after the state, so even a timeout of 0 makes one full query.
        const uint64_t current = now();
        if (current >= deadline)
            return Error::ServiceRequestTimeout;
        // Pauses last at most 50 ms and are cut to the time left: if the queries took no time, a
        // 120 ms timeout would give 50, 50 and 20.
        const uint32_t pause = static_cast<uint32_t>(std::min<uint64_t>(deadline - current, 50));
        if (hooks.sleep)
            hooks.sleep(pause);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

uint32_t stopService(const ServiceHandle& handle, uint32_t timeoutMs, ServiceStatus* last, const WaitHooks& hooks)
{
    ServiceStatus status;
    const uint32_t sent = controlService(handle, Control::Stop, &status);
    if (last)
        *last = status;
    // A service that is inactive or already stopping needs no new stop, so both cases go on to the
    // wait instead of failing.
    if (sent != Error::Success && sent != Error::ServiceNotActive
        && !(sent == Error::ServiceCannotAcceptCtrl && status.currentState == State::StopPending))
        return sent;
    return waitForServiceState(handle, State::Stopped, timeoutMs, last, hooks);
}

} // namespace Platform::Services

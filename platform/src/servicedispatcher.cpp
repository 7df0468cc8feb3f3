/*
 * Runs a service inside its own process: the service's main function gets a second thread, while
 * the calling thread turns signals into calls to the control handler. The threads share one
 * mutex-guarded state object, and an eventfd wakes the signal loop when there is something besides
 * a signal to handle. Signals are blocked first, then the dispatcher starts, and the service
 * registers a handler to get the handle it needs for reporting its status. Reports go to the
 * record store, where controlling processes read them.
 */
#include "platform/errors.h"
#include "platform/services.h"
#include "platform/text.h"
#include "servicerecords.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace Platform::Services {
namespace {

struct DispatcherState {
    std::mutex mutex;
    bool active = false;
    std::wstring name;
    std::string key;
    std::string recordId;
    ControlHandler handler;
    ServiceStatusHandle statusHandle = 0;
    // Starts above 0, which means no handle, and is not reset between runs, so setServiceStatus
    // refuses a handle kept from an earlier run.
    ServiceStatusHandle nextHandle = 0x5E000001;
    std::vector<uint32_t> pending; // stop requests that came before a handler existed
    int wakeFd = -1;
};

DispatcherState& dispatcher()
{
    static DispatcherState state;
    return state;
}

void controlSignalSet(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, Detail::controlSignalNumber());
}

// An eventfd takes writes of eight bytes and adds them to a counter, so several wakes before the
// next read merge into one.
void wake(int fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
}

// Runs on the dispatcher thread only, so handlers never run concurrently with each other.
void deliver(uint32_t control)
{
    DispatcherState& state = dispatcher();
    ControlHandler handler;
    {
        std::lock_guard lock(state.mutex);
        if (!state.handler) {
            // Only stop and shutdown requests wait for a handler; any other control that arrives
            // too early is dropped.
            if (control == Control::Stop || control == Control::Shutdown)
                state.pending.push_back(control);
            return;
        }
        // Copied so that the call happens outside the lock: a handler may call setServiceStatus,
        // which takes the same mutex.
        handler = state.handler;
    }
    handler(control);
}

void deliverPending()
{
    DispatcherState& state = dispatcher();
    std::vector<uint32_t> pending;
    {
        std::lock_guard lock(state.mutex);
        if (!state.handler)
            return;
        // Emptied under the lock but delivered after it, since deliver locks the mutex itself.
        pending.swap(state.pending);
    }
    for (const uint32_t control : pending)
        deliver(control);
}

// The environment marker must name this service and the stored record must hold this process's id,
// so a child process that merely inherited the marker is turned away.
bool startedForThisService(const std::wstring& serviceName, std::string* key, std::string* recordId)
{
    const char* marker = std::getenv(Detail::kServiceMarker);
    if (!marker || !equalsIgnoreCase(fromUtf8(marker), serviceName))
        return false;
    *key = Detail::recordKey(serviceName);
    if (key->empty())
        return false;
    Detail::Record record;
    {
        Detail::StoreLock lock;
        if (!Detail::loadRecord(*key, &record))
            return false;
    }
    *recordId = record.recordId;
    return record.status.processId == static_cast<uint32_t>(::getpid()) && record.status.currentState != State::Stopped;
}

} // namespace

namespace Detail {

int controlSignalNumber()
{
    // A function because SIGRTMIN can be a run-time value. Real-time signals queue instead of
    // merging, so two controls sent in quick succession both arrive with their own codes.
    return SIGRTMIN + 3;
}

} // namespace Detail

// Call this before other threads start, because they inherit the mask. A thread that left SIGTERM
// unblocked could receive it and end the process by default action, and the signalfd would never
// see it.
void blockServiceControlSignals()
{
    sigset_t set;
    controlSignalSet(&set);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockServiceControlSignals()
{
    struct sigaction defaultAction { };
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigset_t set;
    controlSignalSet(&set);
    // The default actions are set before unblocking, so a signal that is already pending meets the
    // default and not an older handler.
    for (const int signal : { SIGTERM, SIGINT, Detail::controlSignalNumber() })
        ::sigaction(signal, &defaultAction, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

uint32_t startServiceDispatcher(const std::wstring& serviceName, const ServiceMainFunction& serviceMain)
{
    std::string key;
    std::string recordId;
    if (!startedForThisService(serviceName, &key, &recordId))
        return Error::FailedServiceControllerConnect;

    DispatcherState& state = dispatcher();
    {
        std::lock_guard lock(state.mutex);
        if (state.active)
            return Error::ServiceAlreadyRunning;
        state.active = true;
        state.name = serviceName;
        state.key = key;
        state.recordId = recordId;
        state.pending.clear();
        state.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    }

    // Also blocked here in case main did not: the service thread inherits this mask.
    sigset_t set;
    controlSignalSet(&set);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    const int wakeFd = state.wakeFd;

    std::atomic<bool> finished = false;
    std::thread serviceThread([&] {
        serviceMain({ serviceName });
        // The flag must be set before the wake. Otherwise the loop could wake, find it still false
        // and go back to a poll that has no timeout.
        finished = true;
        wake(wakeFd);
    });

    while (!finished) {
        pollfd descriptors[2] = { { signalFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (descriptors[0].revents & POLLIN) {
            signalfd_siginfo info {};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signal = static_cast<int>(info.ssi_signo);
                // SIGTERM and SIGINT carry no control code and both mean stop; the real-time
                // signal brings its code in ssi_int.
                deliver(signal == SIGTERM || signal == SIGINT ? Control::Stop : static_cast<uint32_t>(info.ssi_int));
            }
        }
        if (descriptors[1].revents & POLLIN) {
            uint64_t count = 0;
            // The read resets the counter to 0; without it poll would keep returning at once and
            // the loop would spin.
            [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &count, sizeof count);
            deliverPending();
        }
    }
    // The thread uses this function's locals by reference and writes to wakeFd, so it has to end
    // before either goes away.
    serviceThread.join();

    std::lock_guard lock(state.mutex);
    ::close(signalFd);
    ::close(state.wakeFd);
    state.wakeFd = -1;
    state.active = false;
    state.handler = nullptr;
    state.statusHandle = 0;
    state.pending.clear();
    return Error::Success;
}

// Sends this process the same SIGTERM that an outside stop uses, then looks at the stored record
// every 10 ms; a timeout of 100 gives ten looks. True means the service has reported StopPending
// or Stopped, not that its main function has returned.
bool askThisServiceToStop(uint32_t timeoutMs)
{
    DispatcherState& state = dispatcher();
    std::string key;
    {
        std::lock_guard lock(state.mutex);
        if (!state.active)
            return false;
        key = state.key;
    }
    ::kill(::getpid(), SIGTERM);
    for (uint32_t waited = 0; waited < timeoutMs; waited += 10) {
        Detail::Record record;
        bool loaded = false;
        {
            // Released before each sleep, because setServiceStatus needs this lock to write the
            // very state awaited here.
            Detail::StoreLock lock;
            loaded = Detail::loadRecord(key, &record);
        }
        if (loaded
            && (record.status.currentState == State::StopPending || record.status.currentState == State::Stopped))
            return true;
        ::usleep(10000);
    }
    return false;
}

ServiceStatusHandle registerServiceControlHandler(
    const std::wstring& serviceName, const ControlHandler& handler, uint32_t* error)
{
    DispatcherState& state = dispatcher();
    std::lock_guard lock(state.mutex);
    if (!state.active || !equalsIgnoreCase(state.name, serviceName) || !handler) {
        // While a dispatcher is active, an empty handler gives InvalidParameter even if the name
        // is wrong too; the other refusals give ServiceNotInExe.
        if (error)
            *error = state.active && !handler ? Error::InvalidParameter : Error::ServiceNotInExe;
        return 0;
    }
    state.handler = handler;
    // Registering again replaces the handler but keeps the handle already given out in this run.
    if (state.statusHandle == 0)
        state.statusHandle = state.nextHandle++;
    // The dispatcher thread delivers the waiting stops, which keeps handler calls off this thread
    // and outside the mutex held here.
    if (!state.pending.empty())
        wake(state.wakeFd);
    if (error)
        *error = Error::Success;
    return state.statusHandle;
}

uint32_t setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    DispatcherState& state = dispatcher();
    std::string key;
    std::string recordId;
    {
        std::lock_guard lock(state.mutex);
        if (handle == 0 || handle != state.statusHandle)
            return Error::InvalidHandle;
        key = state.key;
        recordId = state.recordId;
    }
    // Taken after the state mutex is released, so a long wait for the store does not hold up
    // signal delivery.
    Detail::StoreLock lock;
    if (lock.error() == Error::ServiceDatabaseLocked)
        return lock.error();
    Detail::Record record;
    // The record id catches a service that was deleted and created again under the same name while
    // this process kept running.
    if (!Detail::loadRecord(key, &record) || record.recordId != recordId
        || record.status.processId != static_cast<uint32_t>(::getpid()))
        return Error::InvalidHandle;
    // The caller's processId is ignored, since later queries and signals depend on the recorded
    // one.
    const uint32_t processId = record.status.processId;
    record.status = status;
    record.status.processId = processId;
    if (const uint32_t code = Detail::saveRecord(key, record))
        return code;
    Detail::appendHistory(key, record.status);
    // A service marked for deletion while running loses its record with its final report.
    if (status.currentState == State::Stopped && record.deletePending)
        Detail::removeRecord(key);
    return Error::Success;
}

} // namespace Platform::Services

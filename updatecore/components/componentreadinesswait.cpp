/*
 * Waits until a component's readiness record proves true or the time budget is used up. Each
 * attempt reads the record afresh and passes it to verifyReadinessState, which compares it with
 * the expectation, then checks the executable on disk and last asks the system about the recorded
 * process. Attempts share nothing but the last error and the time spent. Sleeping, reading and the
 * process query come in as functions, with the real ones used when a caller passes none.
 */
#include "componentreadinesswait.h"

#include "installedexecutable.h"
#include "operationerror.h"
#include "pathtext.h"
#include "processimage.h"

#include <platform/processes.h>

#include <QThread>

#include <algorithm>
#include <limits>

namespace UpdateCore {
namespace {

bool differsIgnoringCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) != 0;
}

// The outputs are reset first, so a failed query leaves an empty path and session -1. A session
// that cannot be read is no failure by itself: the query still succeeds with -1, and the caller
// decides whether the session matters.
bool queryProcessIdentity(qint64 pid, QString* imagePath, qint64* sessionId, QString* error)
{
    if (imagePath)
        imagePath->clear();
    if (error)
        error->clear();
    if (sessionId)
        *sessionId = -1;
    // The pid comes from a file and is 64 bits wide, while the system takes 32. Without the upper
    // bound 4294967297 would be cut to 1 and a wholly different process would be asked.
    if (pid <= 0 || pid > std::numeric_limits<uint32_t>::max())
        return fail(error, QStringLiteral("The readiness record reported an invalid process identifier."));

    Platform::ProcessHandle handle;
    if (Platform::ProcessHandle::open(static_cast<uint32_t>(pid), &handle) != 0 || !handle.isValid())
        return fail(error, QStringLiteral("The readiness process is not running anymore."));
    std::wstring path;
    // Path and session are asked of one open handle, so both answers belong to the same process.
    // The handle is closed before the results are judged, so the early return below needs no
    // cleanup.
    const uint32_t pathResult = handle.imagePath(&path);
    uint32_t session = 0;
    const uint32_t sessionResult = handle.sessionId(&session);
    handle.close();

    if (pathResult != 0)
        return fail(error, QStringLiteral("The readiness process path could not be queried safely."));
    if (imagePath)
        *imagePath = cleanPathText(QString::fromStdWString(path));
    if (sessionId && sessionResult == 0)
        *sessionId = static_cast<qint64>(session);
    return true;
}

// The first mismatch ends the check and names the reason. Comparisons on the record come first
// because they need no system calls; hashing the file and opening the process follow only for a
// record that already fits.
bool verifyReadinessState(const UpdaterComponentExpectation& expected, const UpdaterComponentReadinessState& record,
    const ProcessIdentityQuery& identity, QString* error)
{
    if (expected.component != record.component)
        return fail(error, QStringLiteral("A readiness record for the wrong component was detected."));
    if (expected.scope != InstallScope::Unknown && expected.scope != record.scope)
        return fail(error, QStringLiteral("A readiness record for the wrong install scope was detected."));
    const QString launchMode = expected.launchMode.trimmed();
    if (!launchMode.isEmpty() && differsIgnoringCase(record.launchMode, launchMode))
        return fail(error, QStringLiteral("A readiness record for the wrong launch mode was detected."));

    // Holds references to both sides and the name for the error text, so one loop serves all four
    // paths. Nothing is copied; expected and record outlive the table.
    const struct {
        const QString& expected;
        const QString& recorded;
        const char* name;
    } paths[] = {
        { expected.installRoot, record.installRoot, "install root" },
        { expected.updaterRoot, record.updaterRoot, "updater runtime root" },
        { expected.updaterHome, record.updaterHome, "updater home" },
        { expected.processPath, record.processPath, "process path" },
    };
    // Both sides are normalized and compared without regard to case, so a different spelling of
    // the same path does not reject a good record.
    for (const auto& path : paths) {
        if (!path.expected.trimmed().isEmpty()
            && differsIgnoringCase(cleanPathText(path.recorded), cleanPathText(path.expected)))
            return fail(
                error, QStringLiteral("A readiness record reported the wrong %1.").arg(QLatin1String(path.name)));
    }

    const QString installedVersion = expected.installedVersion.trimmed();
    if (!installedVersion.isEmpty() && differsIgnoringCase(record.installedVersion.trimmed(), installedVersion))
        return fail(error, QStringLiteral("A readiness record reported the wrong installed version."));
    const QString sha256 = expected.binarySha256.trimmed();
    if (!sha256.isEmpty() && differsIgnoringCase(record.binarySha256.trimmed(), sha256))
        return fail(error, QStringLiteral("A readiness record reported the wrong component hash."));
    // Session 0 is a real expectation and is compared; only a negative value leaves the check out.
    if (expected.sessionId >= 0 && expected.sessionId != record.sessionId)
        return fail(error, QStringLiteral("A readiness record reported the wrong Windows session."));
    // Required even when the caller sets no earliest time, since a record without a start cannot
    // be placed before or after anything.
    if (!record.readySinceUtc.isValid())
        return fail(error, QStringLiteral("The readiness record did not include a valid timestamp."));
    // An equal time passes: with a limit of 10:00:00.000, a record of 10:00:00.000 is accepted and
    // one of 09:59:59.999 is stale.
    if (expected.notBeforeUtc.isValid() && record.readySinceUtc < expected.notBeforeUtc)
        return fail(error, QStringLiteral("A stale readiness record was detected from an earlier process start."));

    QString binaryError;
    // Checks the expected path and hash, not those in the record, so a record cannot choose which
    // file is examined.
    if (!validateUpdaterComponentBinary(expected.processPath, expected.binarySha256, &binaryError))
        return fail(error,
            binaryError.isEmpty() ? QStringLiteral("The running updater component is not a trusted executable.")
                                  : binaryError);
    // Compared only when both the record and the file have a version; a component without version
    // information is not refused for that.
    const QString fileVersion = componentFileVersion(expected.processPath).trimmed();
    if (!record.componentVersion.trimmed().isEmpty() && !fileVersion.isEmpty()
        && differsIgnoringCase(record.componentVersion.trimmed(), fileVersion))
        return fail(error, QStringLiteral("The readiness record reported a mismatched component version."));

    QString imagePath;
    qint64 processSession = -1;
    QString identityError;
    if (!identity(record.pid, &imagePath, &processSession, &identityError))
        return fail(error,
            identityError.isEmpty() ? QStringLiteral("The readiness process is no longer available.") : identityError);
    // A running process is ours only when it runs exactly the expected file, in its letter case.
    if (!isExpectedExecutableImage(ProcessImage { imagePath, {} }, expected.processPath))
        return fail(error, QStringLiteral("A stale process from the wrong path was detected."));
    // The earlier check covered the session the record claims; this one covers the session the
    // system reports. An undetermined session is -1 here and so fails whenever a session is
    // expected.
    if (expected.sessionId >= 0 && expected.sessionId != processSession)
        return fail(error, QStringLiteral("A stale process from the wrong session was detected."));
    return true;
}

} // namespace

bool waitForUpdaterComponentReadiness(const UpdaterComponentExpectation& expectation, int timeoutMs, int pollMs,
    QString* error, const ReadinessSleepHook& sleep, const ReadinessRecordReader& reader,
    const ProcessIdentityQuery& identity)
{
    if (error)
        error->clear();
    // A negative pause is raised to 0 because msleep takes an unsigned number and would otherwise
    // sleep for a very long time.
    const ReadinessSleepHook sleepFor = sleep ? sleep : [](int ms) { QThread::msleep(std::max(ms, 0)); };
    const ReadinessRecordReader read = reader ? reader : ReadinessRecordReader(readUpdaterComponentReadiness);
    const ProcessIdentityQuery identify = identity ? identity : ProcessIdentityQuery(queryProcessIdentity);

    // A zero or negative time-out still allows one attempt, because the budget is tested after the
    // attempt.
    const int budget = std::max(timeoutMs, 0);
    int spent = 0;
    QString lastError;
    for (;;) {
        UpdaterComponentReadinessState record;
        QString attemptError;
        if (read(expectation.updaterRoot, expectation.component, &record, &attemptError)) {
            if (verifyReadinessState(expectation, record, identify, &attemptError))
                return true;
        }
        // An attempt that fails without giving a reason keeps the reason of an earlier one.
        if (!attemptError.isEmpty())
            lastError = attemptError;
        if (spent >= budget)
            break;
        // The pause is at least 50 ms but never exceeds what is left of the budget. With a
        // time-out of 120 and a poll of 10 the steps are 50, 50 and 20, which makes four attempts,
        // the last one after the full 120.
        const int step = std::min(std::max(pollMs, 50), budget - spent);
        sleepFor(step);
        spent += step;
    }

    if (error) {
        *error = !lastError.isEmpty() ? lastError
                                      : QStringLiteral("The %1 did not report a healthy readiness state in time.")
                                            .arg(updaterComponentLabel(expectation.component));
    }
    return false;
}

} // namespace UpdateCore

#pragma once

#include "componentreadiness.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace UpdateCore {

// What a caller expects of a component's readiness record. A blank text, scope Unknown, a
// negative session or an invalid time leaves that comparison out; updaterRoot always names the
// runtime root whose record is read, and processPath is always the executable that is checked.
struct UpdaterComponentExpectation {
    UpdaterComponent component = UpdaterComponent::BackgroundUpdater;
    InstallScope scope = InstallScope::Unknown;
    QString launchMode;
    QString installRoot;
    QString updaterRoot;
    QString updaterHome;
    QString processPath;
    QString binarySha256;
    QString installedVersion;
    qint64 sessionId = -1;
    QDateTime notBeforeUtc; // the record must not be older
};

using ReadinessSleepHook = std::function<void(int milliseconds)>;
using ReadinessRecordReader = std::function<bool(
    const QString& runtimeRoot, UpdaterComponent component, UpdaterComponentReadinessState* out, QString* error)>;
using ProcessIdentityQuery = std::function<bool(qint64 pid, QString* imagePath, qint64* sessionId, QString* error)>;

// Polls the component's record until it describes exactly the expected component, installation,
// executable and session, is newer than notBeforeUtc, the executable on disk is trusted and the
// recorded process is alive at the expected path. Only the sleeps count against timeoutMs; the
// first attempt runs at once. On failure the error is the last attempt's reason.
bool waitForUpdaterComponentReadiness(const UpdaterComponentExpectation& expectation, int timeoutMs, int pollMs,
    QString* error = nullptr, const ReadinessSleepHook& sleep = {}, const ReadinessRecordReader& reader = {},
    const ProcessIdentityQuery& identity = {});

} // namespace UpdateCore

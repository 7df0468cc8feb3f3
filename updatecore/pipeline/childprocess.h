#pragma once

#include <QString>
#include <QStringList>

class QProcess;

// Programs that the updater starts. A service process keeps its stop signals blocked in every
// thread so that only its dispatcher takes them; a child must not inherit that mask, or a stop
// (SIGTERM) would never end it.
namespace UpdateCore {

// Sets the child-process modifier of process, before it is started, so that the child runs with
// the stop signals unblocked and at their default actions.
void prepareChildProcess(QProcess* process);

// The same, and the child also ends when this process ends (killed or not), so a tool working
// for a run never goes on writing after it.
void prepareDependentChildProcess(QProcess* process);

// Starts program detached (in a session of its own, not a child of this process) with the stop
// signals unblocked, and true once it runs. QProcess::startDetached ignores child-process
// modifiers before Qt 6.7, hence this. The program is taken as a path (relative to the current
// folder), never looked up on the search path; an empty working folder keeps the current one.
bool startDetachedChildProcess(const QString& program, const QStringList& arguments,
    const QString& workingDirectory = QString(), qint64* processId = nullptr);

} // namespace UpdateCore

/*
 * Has QProcess children adjust themselves through a modifier that runs in the child before the
 * program is loaded, and hands detached starts to the platform layer as wide strings.
 */
#include "childprocess.h"

#include <platform/processes.h>
#include <platform/services.h>

#include <QFileInfo>
#include <QProcess>

#include <vector>

namespace UpdateCore {

void prepareChildProcess(QProcess* process)
{
    process->setChildProcessModifier([] { Platform::Services::unblockServiceControlSignals(); });
}

void prepareDependentChildProcess(QProcess* process)
{
    // Read here in the parent, since inside the modifier the current process id would already be
    // the child's.
    const uint32_t parent = Platform::currentProcessId();
    process->setChildProcessModifier([parent] {
        Platform::Services::unblockServiceControlSignals();
        Platform::endWithParentProcess(parent);
    });
}

bool startDetachedChildProcess(
    const QString& program, const QStringList& arguments, const QString& workingDirectory, qint64* processId)
{
    // Zeroed first, so that each return of false leaves 0 in it.
    if (processId)
        *processId = 0;
    if (program.isEmpty())
        return false;
    std::vector<std::wstring> nativeArguments;
    for (const QString& argument : arguments)
        nativeArguments.push_back(argument.toStdWString());
    uint32_t started = 0;
    // Zero from the platform call is the success case.
    if (Platform::startDetachedProcess(QFileInfo(program).absoluteFilePath().toStdWString(), nativeArguments,
            workingDirectory.toStdWString(), &started)
        != 0)
        return false;
    if (processId)
        *processId = started;
    return true;
}

} // namespace UpdateCore

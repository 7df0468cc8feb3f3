/*
 * Runs a program, or takes over one already started, and gathers its exit code and output into a
 * FinishedProgram. runProgramToEnd() only prepares the environment and leaves the waiting to
 * waitForProgramToEnd().
 */
#include "finishedprogram.h"

#include "sandbox.h"

#include <QProcess>
#include <QProcessEnvironment>

bool FinishedProgram::saidOneLine(const QByteArray& prefix) const
{
    // One newline in all, and that at the end, rules out a second line: "a\nb\n" fails, and so
    // does "a" without a newline.
    return standardError.startsWith(prefix) && standardError.endsWith('\n') && standardError.count('\n') == 1;
}

FinishedProgram runProgramToEnd(
    const QString& program, const QStringList& arguments, const QStringList& variables, int timeoutMs)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The name ends at the first equals sign and the value keeps any later ones: "A=b=c" sets A to
    // "b=c".
    for (const QString& variable : variables)
        environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    return waitForProgramToEnd(&process, timeoutMs);
}

FinishedProgram waitForProgramToEnd(QProcess* process, int timeoutMs)
{
    FinishedProgram finished;
    finished.endedInTime = process->waitForFinished(timeoutMs);
    // A program that could not be started also lands here, with exit code -1.
    if (!finished.endedInTime) {
        process->kill();
        process->waitForFinished(5000);
    } else if (process->exitStatus() == QProcess::NormalExit) {
        finished.exitCode = process->exitCode();
    }
    finished.standardOutput = process->readAllStandardOutput();
    finished.standardError = process->readAllStandardError();
    return finished;
}

QString fileAsStateRoot(const Sandbox& sandbox)
{
    const QString file = sandbox.path(QStringLiteral("state-root-file"));
    Sandbox::writeFile(file, "not a folder");
    return QStringLiteral("ZENTROVA_PLATFORM_ROOT=") + file;
}

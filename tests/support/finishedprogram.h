#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;
class Sandbox;

// A program run to its end: its exit code (-1 when it crashed or did not end in time) and what it
// wrote. One that did not end in time was killed: it can no longer act.
struct FinishedProgram {
    int exitCode = -1;
    bool endedInTime = false;
    QByteArray standardOutput;
    QByteArray standardError;

    // Exactly one line on standard error, starting with the prefix.
    bool saidOneLine(const QByteArray& prefix) const;
};

// Runs the program with the environment of this process, each "NAME=value" of variables
// replacing its own.
FinishedProgram runProgramToEnd(
    const QString& program, const QStringList& arguments, const QStringList& variables = {}, int timeoutMs = 30000);

// Waits for a started program to end (killing it after the time-out) and takes what it said.
FinishedProgram waitForProgramToEnd(QProcess* process, int timeoutMs = 30000);

// "ZENTROVA_PLATFORM_ROOT=<a file of the sandbox>": a state root that no program can use.
QString fileAsStateRoot(const Sandbox& sandbox);

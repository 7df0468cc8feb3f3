#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The test helper program (ZENTROVA_TEST_HELPER) under the names it plays.
namespace HelperProgram {

// Copies the helper to path (creating its folders), executable; true on success.
bool copyTo(const QString& path);

// The helper's bytes with the fixed file version of its version resource set to version ("2.0.0.0"): the
// helper as a package of that version carries it. Empty when the text or the resource is not as expected.
QByteArray bytesWithFileVersion(const QString& version);

// The bytes of the program at path with every from in its version resource replaced by to, a text of the same
// length (another product's name in place of ours, say). Empty when from is not found there.
QByteArray withVersionTextReplaced(const QString& program, const QString& from, const QString& to);

// Starts the program at path with arguments (the helper's command first). With waitForReady,
// returns once the program has printed its "ready" line. Extra environment entries are
// "NAME=value" texts added to the current environment.
bool start(QProcess* process, const QString& path, const QStringList& arguments, bool waitForReady = false,
    const QStringList& environment = {});

} // namespace HelperProgram

#pragma once

#include "sandbox.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Skips the calling test, with the reason, unless a sandbox user can be made here.
#define SKIP_UNLESS_SANDBOX_USER_POSSIBLE()                                                                            \
    do {                                                                                                               \
        if (const QString reason = SandboxUser::unavailableReason(); !reason.isEmpty())                                \
            QSKIP(qPrintable(reason));                                                                                 \
    } while (false)

// An ordinary user of a sandbox machine (uid 65534 unless told otherwise), as a per-user
// installation meets it on Windows: their profile (AppData, temp, Start menu, XDG folders) and
// their platform state (HKCU) belong to them; the machine state stays root's. Their programs run
// through the test helper, copied into the sandbox so the checkout's location does not matter,
// which lowers its uid and then runs the program. Needs a suite run as root.
class SandboxUser {
public:
    static constexpr uid_t kNobody = 65534;

    // Why a sandbox user cannot be made here (the suite does not run as root); empty when it can.
    static QString unavailableReason();

    explicit SandboxUser(const Sandbox& sandbox, uid_t uid = kNobody);

    bool isValid() const { return m_valid; }
    uid_t uid() const { return m_uid; }
    QString profile() const { return m_profile; }
    QString localAppData() const { return m_profile + QStringLiteral("/AppData/Local"); }
    QString tempFolder() const { return localAppData() + QStringLiteral("/Temp"); }
    // Gives the user a file or folder the test made (not following a link); true on success.
    bool own(const QString& path) const;

    // Starts a program as the user with their environment (plus "NAME=value" entries).
    bool start(QProcess* process, const QString& program, const QStringList& arguments,
        const QStringList& environment = {}) const;
    // Runs a program as the user to its end: its exit code, or -1 when it did not end normally
    // within the time-out. Its standard output goes to output when given.
    int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
        const QStringList& environment = {}, int timeoutMs = 60000) const;
    // Runs a command of the test helper as the user (see tests/helper).
    int runHelper(const QStringList& arguments, QByteArray* output = nullptr, int timeoutMs = 30000) const;

    // A copy of the program in the sandbox's own "bin" folder, readable by every user.
    QString copyIntoSandbox(const QString& program) const;

private:
    QProcessEnvironment environment(const QStringList& extra) const;

    const Sandbox& m_sandbox;
    uid_t m_uid;
    QString m_profile;
    QString m_helper;
    bool m_valid = false;
};

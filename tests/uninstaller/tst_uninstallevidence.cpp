/*
 * Starts the real uninstaller on sandbox installations whose proof of identity or scope has been
 * damaged, and checks whether it removes them or refuses. A test builds a SandboxInstallation,
 * changes the marker, the registry evidence, the service registration or the place the program is
 * started from, and then calls run(). The exit code, log, dialog records, tracked requests and
 * remaining files show what the other process did. Refusals come in stages: a bad root or unknown
 * scope stops the run before its first request, a foreign service only once the lock is held.
 */
#include "sandboxinstallation.h"

#include "installregistry.h"

#include <platform/dialogs.h>
#include <platform/platform.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace UpdateCore;

namespace {

// The boxes belong to the uninstaller process, so the test sees them only as records kept for the
// session.
std::vector<Platform::Dialogs::DialogRecord> dialogs()
{
    return Platform::Dialogs::readDialogRecords(Platform::currentSessionId());
}

// The one "Uninstall Blocked" box a refused run shows.
bool shownBlocked(const QString& text)
{
    // The size is tested first, which keeps shown[0] from being read on an empty list and makes a
    // second box fail the check too.
    const auto shown = dialogs();
    return shown.size() == 1 && shown[0].caption == L"Uninstall Blocked" && shown[0].icon == L"error"
        && shown[0].buttons == L"ok" && shown[0].foreground && QString::fromStdWString(shown[0].text) == text;
}

// The one change made to a valid installation before the run. Whether registry evidence stays is a
// separate column, so the same change can be tried with and without it.
enum class Tamper {
    None,
    ProductLetterCase,
    UninstallerHash,
    MarkerMissing,
    StrayCopy, // the uninstaller started from a folder that is not the installation
};

} // namespace

// Has to stand at global scope, outside the unnamed namespace, and ahead of the class, whose
// addColumn and QFETCH calls need Tamper as a metatype.
Q_DECLARE_METATYPE(Tamper)

// What the real uninstaller accepts as proof of the installation it removes, and of its scope.
class TestUninstallEvidence : public QObject {
    Q_OBJECT

private slots:
    void markerEvidence_data()
    {
        QTest::addColumn<Tamper>("tamper");
        QTest::addColumn<bool>("registryEvidence");
        QTest::addColumn<QString>("refusal"); // empty: the installation is removed

        // Differs from the next row only in the registry evidence, so the pair shows that this
        // evidence alone makes up for an invalid marker.
        QTest::newRow("tampered marker, registry names the root") << Tamper::ProductLetterCase << true << QString();
        QTest::newRow("tampered marker alone")
            << Tamper::ProductLetterCase << false
            << QStringLiteral(
                   "The install marker is missing or invalid, and the registry fallback could not confirm the "
                   "installation.");
        QTest::newRow("no marker alone")
            << Tamper::MarkerMissing << false
            << QStringLiteral(
                   "The install marker is missing or invalid, and the registry fallback could not confirm the "
                   "installation.");
        // The marker is still accepted as a marker here, so the refusal is about the hashes and
        // not about a missing or invalid marker.
        QTest::newRow("other uninstaller hash alone")
            << Tamper::UninstallerHash << false
            << QStringLiteral("The installed binaries do not match the recorded installation hashes.");
        // Keeps both marker and registry evidence. What fails is the folder the program runs from,
        // which good evidence for another folder does not outweigh.
        QTest::newRow("stray copy")
            << Tamper::StrayCopy << true
            << QStringLiteral("The installation root does not match the registered Zentrova installation state.");
    }

    void markerEvidence()
    {
        QFETCH(Tamper, tamper);
        QFETCH(bool, registryEvidence);
        QFETCH(QString, refusal);
        SandboxInstallation installation(InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        // Stays the installed program unless the stray copy case replaces it.
        QString program = installation.uninstaller;
        switch (tamper) {
        case Tamper::ProductLetterCase:
            // Only the letter case of the product name changes, so the row also pins down that the
            // name is compared exactly.
            QVERIFY(
                installation.editMarker([](QJsonObject& marker) { marker[QStringLiteral("product")] = "zentrova"; }));
            break;
        case Tamper::UninstallerHash:
            QVERIFY(installation.editMarker([](QJsonObject& marker) {
                // A SHA-256 in hex has 64 digits, so the field keeps its proper form and only the
                // match with the program fails.
                marker[QStringLiteral("uninstaller_sha256")] = QString(64, QLatin1Char('0'));
            }));
            break;
        case Tamper::MarkerMissing:
            QVERIFY(QFile::remove(installation.root + QStringLiteral("/.Zentrova/install.marker.json")));
            break;
        case Tamper::StrayCopy:
            program = installation.sandbox.path(QStringLiteral("Stray/uninstall.exe"));
            // QFile::copy does not create folders, so the target folder comes first. The copy has
            // the same bytes as the installed program and differs only in its place.
            QVERIFY(QDir().mkpath(QFileInfo(program).path()));
            QVERIFY(QFile::copy(installation.uninstaller, program));
            break;
        case Tamper::None:
            break;
        }
        if (!registryEvidence)
            QVERIFY(installation.clearRegistryEvidence());

        // "/silent" never hides a refusal.
        const int exitCode = installation.run({ QStringLiteral("/silent") }, program);
        const QString log = installation.log();
        if (refusal.isEmpty()) {
            QCOMPARE(exitCode, 0);
            // The process can exit before its folder is gone, because a cleanup batch does the
            // last deletions. Hence the wait before looking at what remains.
            QVERIFY(installation.waitUntilRemoved());
            QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
            QVERIFY2(!log.contains(QStringLiteral("rejected")) && !log.contains(QStringLiteral("scope recovered")),
                qPrintable(log));
            QCOMPARE(installation.trackedEvents().size(), 2);
            return;
        }
        QCOMPARE(exitCode, 1);
        QVERIFY(installation.filesIntact());
        QVERIFY(shownBlocked(refusal));
        // Box and log must give the same reason. The "] " in front and the line end behind make
        // this a match of the whole message, not of a part of a longer one.
        QVERIFY2(log.contains(QStringLiteral("] unsafe install root rejected during validation: ") + refusal
                     + QStringLiteral("\r\n")),
            qPrintable(log));
        // The root is validated before the lock is touched and before anything is sent, so a
        // refused run leaves neither a lock line nor a request.
        QVERIFY(!log.contains(QStringLiteral("install lock")));
        QVERIFY(installation.trackedEvents().isEmpty());
    }

    // A marker without "scope": the registry evidence, else the matching service registration, settles it.
    void scopeSettlement_data()
    {
        // Carried as int and cast back in the test, which spares a metatype declaration for
        // InstallScope.
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("registryEvidence");
        QTest::addColumn<QString>("service"); // "home": the updater home's Kestrad.exe; "other"; empty: none
        QTest::addColumn<QString>("recovered"); // the log line; empty: blocked

        QTest::newRow("registry evidence") << int(InstallScope::CurrentUser) << true << QString()
                                           << QStringLiteral("install scope recovered from registry evidence: "
                                                             "current-user");
        QTest::newRow("service registration")
            << int(InstallScope::LocalMachine) << false << QStringLiteral("home")
            << QStringLiteral("install scope recovered from matching service registration");
        // Same scope and same lack of registry evidence as the row above. Only the registered path
        // differs, so a service merely being present is not enough.
        QTest::newRow("service of another installation")
            << int(InstallScope::LocalMachine) << false << QStringLiteral("other") << QString();
        QTest::newRow("no evidence") << int(InstallScope::CurrentUser) << false << QString() << QString();
    }

    void scopeSettlement()
    {
        QFETCH(int, scope);
        QFETCH(bool, registryEvidence);
        QFETCH(QString, service);
        QFETCH(QString, recovered);
        SandboxInstallation installation { InstallScope(scope) };
        QVERIFY(installation.ready);
        // The rest of the marker stays valid, so the run gets past the root check and has only the
        // scope left to settle.
        QVERIFY(installation.editMarker([](QJsonObject& marker) { marker.remove(QStringLiteral("scope")); }));
        if (!registryEvidence)
            QVERIFY(installation.clearRegistryEvidence());
        if (!service.isEmpty()) {
            QVERIFY(installation.registerService(service == QLatin1String("home")
                    ? installation.home + QStringLiteral("/Kestrad.exe")
                    : installation.sandbox.path(QStringLiteral("Other/Kestrad.exe"))));
        }

        const int exitCode = installation.run({ QStringLiteral("/silent") });
        const QString log = installation.log();
        if (!recovered.isEmpty()) {
            QCOMPARE(exitCode, 0);
            QVERIFY2(log.contains(QStringLiteral("] ") + recovered + QStringLiteral("\r\n")), qPrintable(log));
            QVERIFY(installation.waitUntilRemoved());
            QCOMPARE(installation.serviceExists(), false);
            QCOMPARE(installation.trackedEvents().size(), 2);
            return;
        }
        QCOMPARE(exitCode, 1);
        QVERIFY(installation.filesIntact());
        QVERIFY(shownBlocked(
            QStringLiteral("The installation scope could not be recovered safely from the installed metadata.\n\n"
                           "Repair or reinstall Zentrova, then run uninstall again.")));
        QVERIFY2(log.contains(QStringLiteral(
                     "] uninstall blocked: install scope could not be recovered from authoritative metadata\r\n")),
            qPrintable(log));
        QVERIFY(installation.trackedEvents().isEmpty());
        // A blocked run must leave the service as it was: still registered in the "other" row,
        // still absent in the row without evidence.
        QCOMPARE(installation.serviceExists(), !service.isEmpty());
    }

    // A machine-wide uninstall stops before any change when the update service is another installation's.
    void serviceRegisteredElsewhere()
    {
        SandboxInstallation installation(InstallScope::LocalMachine);
        QVERIFY(installation.ready);
        // The marker keeps its scope here, so the run gets further than in scopeSettlement and
        // meets the foreign service only when it tries to remove it.
        QVERIFY(installation.registerService(installation.sandbox.path(QStringLiteral("Other/Kestrad.exe"))));

        QCOMPARE(installation.run({ QStringLiteral("/silent") }), 1);
        QVERIFY(installation.intact());
        QVERIFY(installation.serviceExists());
        const QString failure = QStringLiteral("The registered Zentrova update service does not point to this "
                                               "installation.");
        QVERIFY(shownBlocked(QStringLiteral("The Zentrova update service could not be removed safely, so uninstall "
                                            "was stopped before any files were deleted.\n\n")
            + failure + QStringLiteral("\n\nRepair or stop the service, then run uninstall again.")));
        const QStringList events = installation.trackedEvents();
        // The start request goes out before the service is checked, so the failure is reported as
        // its counterpart.
        QCOMPARE(events.size(), 2);
        QVERIFY2(events[0].startsWith(QStringLiteral("/track/uninstall-start?")), qPrintable(events[0]));
        QVERIFY2(events[1].startsWith(QStringLiteral("/track/uninstall-failed?"))
                && events[1].endsWith(QStringLiteral("&result=failed&error=uninstall_failed")),
            qPrintable(events[1]));
        const QString log = installation.log();
        const qsizetype acquired = log.indexOf(QStringLiteral("] install lock acquired\r\n"));
        const qsizetype blocked
            = log.indexOf(QStringLiteral("] uninstall blocked: machine-wide service removal failed: ") + failure
                + QStringLiteral("\r\n"));
        // indexOf gives -1 for a missing line. The first test rules that out for the lock line,
        // and the second then does so for the blocked line while also fixing their order.
        QVERIFY2(acquired > 0 && blocked > acquired, qPrintable(log));
        QVERIFY2(log.endsWith(QStringLiteral("] install lock released\r\n")), qPrintable(log));
        // Released, not left abandoned by the exit.
        QCOMPARE(tryMutexFromAnotherProcess(installation.lockName()), 0);
    }
};

QTEST_GUILESS_MAIN(TestUninstallEvidence)
#include "tst_uninstallevidence.moc"

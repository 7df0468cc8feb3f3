/*
 * Feeds version strings to determineForceUpdateDecision and validateForceUpdateManifestConfig and
 * compares the returned value and the full error text. Qt Test takes the rows from the slot ending
 * in _data and runs its namesake once a row, so each addColumn needs a QFETCH of the same name and
 * type. Rows that break two rules at once pin down which check reports first.
 */
#include "forcedupdatedecision.h"

#include <QTest>

using namespace UpdateCore;

class TestForcedUpdateDecision : public QObject {
    Q_OBJECT

private slots:
    // The rows fix this order of checks: manifest version readable, force version readable,
    // manifest not below force, installed version readable, installed not above manifest, and last
    // whether installed is below force. Changing the order changes the text reported for input
    // with several errors.
    void decision_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("force");
        // 1 is expected where the installed version is below the force version, 0 where nothing is
        // forced, and 2 in exactly the rows that carry an error text.
        QTest::addColumn<int>("decision");
        QTest::addColumn<QString>("error");

        const QString downgrade
            = QStringLiteral("Manifest version is older than the installed version. Refusing forced downgrade.");
        const QString belowForce
            = QStringLiteral("Manifest version must be greater than or equal to force_update_version.");

        QTest::newRow("older than force") << "1.0"
                                          << "2.0"
                                          << "1.5" << 1 << "";
        // The comparison is strict: 1.5 is not below 1.5, so nothing is forced.
        QTest::newRow("equal to force stays") << "1.5"
                                              << "2.0"
                                              << "1.5" << 0 << "";
        // The shorter version is padded, so 1.5 compares as 1.5.0 and the two are equal.
        QTest::newRow("missing parts are zero") << "1.5.0"
                                                << "2.0"
                                                << "1.5" << 0 << "";
        QTest::newRow("newer than force") << "1.9"
                                          << "2.0"
                                          << "1.5" << 0 << "";
        // All three limits meet here: 2.0 is neither below the force version nor above the
        // manifest, and the manifest may equal its own force version.
        QTest::newRow("installed equals manifest") << "2.0"
                                                   << "2.0"
                                                   << "2.0" << 0 << "";
        QTest::newRow("blanks ignored") << " 1.0 "
                                        << " 2.0 "
                                        << " 1.5 " << 1 << "";
        // Read as an ordinary version that lies below 1.5, not as an invalid one.
        QTest::newRow("placeholder installed version") << "0.0.0"
                                                       << "2.0"
                                                       << "1.5" << 1 << "";
        // 3.0 is above the force version 1.0 and would give 0, but the comparison with the
        // manifest's 2.0 comes first and refuses.
        QTest::newRow("downgrade refused although not forced") << "3.0"
                                                               << "2.0"
                                                               << "1.0" << 2 << downgrade;
        // The same versions as in the row above; an empty force version switches the downgrade
        // check off too.
        QTest::newRow("no force version: nothing checked") << "3.0"
                                                           << "2.0"
                                                           << "" << 0 << "";
        // Blanks count as no force version, and then the other two strings are not even parsed.
        QTest::newRow("blank force version") << "garbage"
                                             << "garbage"
                                             << "  " << 0 << "";
        QTest::newRow("installed empty") << ""
                                         << "2.0"
                                         << "1.5" << 2 << "Installed version is invalid.";
        QTest::newRow("installed not numeric") << "abc"
                                               << "2.0"
                                               << "1.5" << 2 << "Installed version is invalid.";
        QTest::newRow("manifest below force") << "1.0"
                                              << "1.4"
                                              << "1.5" << 2 << belowForce;
        // The manifest's own consistency is checked before the installed version.
        QTest::newRow("manifest below force, installed invalid") << "x"
                                                                 << "1.4"
                                                                 << "1.5" << 2 << belowForce;
        // A suffix makes the whole version invalid instead of being cut off to 2.0. The installed
        // version is invalid as well, yet the manifest is reported.
        QTest::newRow("manifest version suffix") << "x"
                                                 << "2.0-beta"
                                                 << "1.5" << 2 << "Manifest package version is invalid.";
        QTest::newRow("manifest invalid before force invalid") << "1.0"
                                                               << "2.0-beta"
                                                               << "v1.5" << 2 << "Manifest package version is invalid.";
        QTest::newRow("force version letter prefix") << "1.0"
                                                     << "2.0"
                                                     << "v1.5" << 2 << "Manifest force_update_version is invalid.";
        // Read leniently as 3.0 this would be a refused downgrade; the text shows that parsing
        // fails before the comparison.
        QTest::newRow("installed invalid before downgrade") << "3.0x"
                                                            << "2.0"
                                                            << "1.0" << 2 << "Installed version is invalid.";
    }
    void decision()
    {
        QFETCH(QString, installed);
        QFETCH(QString, manifest);
        QFETCH(QString, force);
        QFETCH(int, decision);
        QFETCH(QString, error);
        // Rows without an error expect an empty text, so a call that left the old text in place
        // would fail here.
        QString text = QStringLiteral("stale text from an earlier call");
        QCOMPARE(determineForceUpdateDecision(installed, manifest, force, &text), decision);
        QCOMPARE(text, error);
        // The error pointer may be left out, and the decision must not depend on it.
        QCOMPARE(determineForceUpdateDecision(installed, manifest, force), decision);
    }

    void manifestConfig_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("force");
        QTest::addColumn<QString>("error");
        // The version is only looked at when a force version is given; compare the row with an
        // empty version below, which fails.
        QTest::newRow("no force version, any version") << "not a version"
                                                       << ""
                                                       << "";
        QTest::newRow("equal") << "1.5"
                               << "1.5.0"
                               << "";
        QTest::newRow("greater") << "2.0"
                                 << "1.5"
                                 << "";
        QTest::newRow("lower") << "1.4"
                               << "1.5"
                               << "Manifest version must be greater than or equal to force_update_version.";
        QTest::newRow("empty version") << ""
                                       << "1.5"
                                       << "Manifest package version is invalid.";
        QTest::newRow("bad force") << "2.0"
                                   << "1.5-rc"
                                   << "Manifest force_update_version is invalid.";
    }
    void manifestConfig()
    {
        QFETCH(QString, version);
        QFETCH(QString, force);
        QFETCH(QString, error);
        QString text = QStringLiteral("stale");
        // The function returns true exactly when it has no error to report, so the expected result
        // is derived from the text column.
        QCOMPARE(validateForceUpdateManifestConfig(version, force, &text), error.isEmpty());
        QCOMPARE(text, error);
    }
};

QTEST_GUILESS_MAIN(TestForcedUpdateDecision)
#include "tst_forcedupdatedecision.moc"

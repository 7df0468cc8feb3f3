/*
 * Checks the rules that decide whether a file is accepted as an installed program: it must be a
 * regular file, have a Windows PE header and carry version strings that don't contradict the
 * product. PE fixtures or copies of the test helper are placed in a Sandbox under a chosen file
 * name, and the result is compared together with the exact message. validateUpdaterComponentBinary
 * is tested on top of these rules with its optional SHA-256 comparison, and componentFileVersion
 * for the version number it reads. The message helpers rebuild the expected texts from the full
 * path of the file being judged.
 */
#include "hashverifier.h"
#include "installedexecutable.h"
#include "installscoperesolution.h"
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/executableimage.h>
#include <platform/faults.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

using UpdateCore::componentFileVersion;
using UpdateCore::looksLikeValidInstalledExecutable;
using UpdateCore::validateInstalledExecutableFile;
using UpdateCore::validateUpdaterComponentBinary;

namespace {

// The fixture folder comes from the build as a string literal and is joined to the slash at
// compile time. fixture("plain64") yields plain64.exe in that folder.
QString fixture(const QString& name)
{
    return QStringLiteral(ZENTROVA_PE_FIXTURES "/") + name + QStringLiteral(".exe");
}

// A copy of a fixture under the name it plays, inside the sandbox.
QString placed(const Sandbox& sandbox, const QString& source, const QString& name)
{
    const QString target = sandbox.path(QStringLiteral("app/") + name);
    QDir().mkpath(sandbox.path(QStringLiteral("app")));
    // QFile::copy refuses to overwrite, so an earlier copy of the same name has to go first. The
    // function returns an empty string if the copy fails.
    QFile::remove(target);
    return QFile::copy(source, target) ? target : QString();
}

// Also serves as the second part of the message for an updater component, see componentBinaries.
QString identityMessage(const QString& path)
{
    return QStringLiteral("The executable version metadata does not match the Zentrova product identity: %1")
        .arg(QDir::toNativeSeparators(path));
}

QString headerMessage(const QString& path)
{
    return QStringLiteral("The executable does not contain a valid Windows PE header: %1")
        .arg(QDir::toNativeSeparators(path));
}

// One text covers three cases: nothing at the path, a folder and a symbolic link.
// fileAndHeaderFailures goes through each of them.
QString missingMessage(const QString& path)
{
    return QStringLiteral("The executable is missing, not a regular file, or is a symbolic link: %1")
        .arg(QDir::toNativeSeparators(path));
}

} // namespace

class TestInstalledExecutable : public QObject {
    Q_OBJECT

private slots:
    void identityRules_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("valid");
        // ProductName / FileDescription / CompanyName.
        QTest::newRow("product names it") << "product_desktop"
                                          << "Zentrova.exe" << true;
        // A matching company can't outweigh a different product name. It counts when the company
        // is the only string that says anything, as the next row shows.
        QTest::newRow("other product, company names it") << "product_other_company_match"
                                                         << "Zentrova.exe" << false;
        QTest::newRow("only company names it") << "company_only_match"
                                               << "Zentrova.exe" << true;
        QTest::newRow("only another company") << "company_only_other"
                                              << "Zentrova.exe" << false;
        // Missing information is no contradiction: empty strings, blank strings and a file without
        // a version resource all pass. Only strings that name something else lead to a refusal.
        QTest::newRow("all empty") << "all_empty"
                                   << "Zentrova.exe" << true;
        QTest::newRow("blank strings count as empty") << "blank_strings"
                                                      << "Zentrova.exe" << true;
        QTest::newRow("case and punctuation ignored") << "description_punctuated"
                                                      << "Zentrova.exe" << true;
        QTest::newRow("spaces inside ignored") << "product_spaced"
                                               << "Zentrova.exe" << true;
        // One match among product name and description is enough, so the description rescues a
        // file whose product name differs.
        QTest::newRow("description names it") << "description_match_product_other"
                                              << "Zentrova.exe" << true;
        // Translation table.
        QTest::newRow("no translation table") << "no_translation"
                                              << "Zentrova.exe" << true;
        QTest::newRow("table key in upper case") << "table_upper_case"
                                                 << "Zentrova.exe" << false;
        QTest::newRow("strings outside the first translation") << "translation_elsewhere"
                                                               << "Zentrova.exe" << true;
        QTest::newRow("no version resource") << "plain64"
                                             << "uninstall.exe" << true;
        // OriginalFilename "Zentrova.EXE".
        QTest::newRow("original name") << "version1234"
                                       << "Zentrova.exe" << true;
        QTest::newRow("original name other case") << "version1234"
                                                  << "zentrova.exe" << true;
        // The suffix and letter case don't take part in the comparison. Zentrova.EXE against
        // Zentrova.bin compares the same base name and passes, while Other.exe fails although the
        // product strings are unchanged.
        QTest::newRow("same base name") << "version1234"
                                        << "Zentrova.bin" << true;
        QTest::newRow("other name") << "version1234"
                                    << "Other.exe" << false;
        QTest::newRow("original without suffix") << "original_no_suffix"
                                                 << "Zentrova.exe" << true;
        // The whole base name has to agree: Zentrova is a prefix of Zentrova2, and that isn't
        // enough.
        QTest::newRow("original without suffix, other name") << "original_no_suffix"
                                                             << "Zentrova2.exe" << false;
        // A folder in the stored original name is ignored, leaving just the file name to compare.
        QTest::newRow("original with a folder") << "original_with_folder"
                                                << "ZENTROVA.exe" << true;
    }
    void identityRules()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QString, fileName);
        QFETCH(bool, valid);
        Sandbox sandbox;
        const QString path = placed(sandbox, fixture(fixtureName), fileName);
        // Stops when the fixture couldn't be copied, so a setup problem isn't taken for a verdict
        // of the validator.
        QVERIFY(!path.isEmpty());
        QString error = QStringLiteral("stale");
        QCOMPARE(validateInstalledExecutableFile(path, &error), valid);
        // A refusal must carry the identity message. One about the header or a missing file would
        // mean that the row failed before its strings were looked at.
        QCOMPARE(error, valid ? QString() : identityMessage(path));
        // The short form without an error text has to agree with the full validation in every row.
        QCOMPARE(looksLikeValidInstalledExecutable(path), valid);
    }

    // The helper's version section with its ProductName rewritten in place (same length), and
    // its FileDescription made neutral: the host's images go through the same identity rules.
    void identityTokenOfHostImage_data()
    {
        // Each name is 20 UTF-16 units long, as the in-place rewrite requires. Valid names contain
        // the product's letters once punctuation is dropped and case ignored: ZENTROVA_helper v1.0
        // still begins with zentrova. In the row with the emoji, its two surrogate units vanish
        // and Zen and trova join up.
        QTest::addColumn<QString>("productName");
        QTest::addColumn<bool>("valid");
        QTest::newRow("unchanged") << QStringLiteral("Zentrova Test Helper") << true;
        QTest::newRow("other product") << QStringLiteral("Other Tool Helper!!!") << false;
        QTest::newRow("non-ASCII letters kept, symbols dropped") << QStringLiteral("Ünïcode·Zentrova-Edt") << true;
        // These characters look like the product name but are different code points, so the name
        // doesn't match and the file is refused.
        QTest::newRow("full-width letters are not ASCII") << QStringLiteral("ＺＥＮＴＲＯＶＡ Helper 1234") << false;
        QTest::newRow("surrogate halves dropped") << QStringLiteral("Zen😀trova Helper 12") << true;
        QTest::newRow("underscore dropped") << QStringLiteral("ZENTROVA_helper v1.0") << true;
    }
    void identityTokenOfHostImage()
    {
        QFETCH(QString, productName);
        QFETCH(bool, valid);
        Sandbox sandbox;
        // Version strings are stored as little-endian UTF-16, so the search has to be for two
        // bytes per unit: 20 units become 40 bytes. The cast takes the host's byte order, which
        // must therefore be little-endian as well.
        auto utf16 = [](const QString& text) {
            return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        };
        QByteArray bytes = Sandbox::readFile(QStringLiteral(ZENTROVA_TEST_HELPER));
        const QByteArray product = utf16(QStringLiteral("Zentrova Test Helper"));
        const QByteArray description = utf16(QStringLiteral("Zentrova test helper program"));
        // A longer or shorter name would shift all the bytes behind it, and the offsets and
        // lengths inside the image would no longer fit.
        QCOMPARE(productName.size(), qsizetype(20));
        const qsizetype productAt = bytes.indexOf(product);
        const qsizetype descriptionAt = bytes.indexOf(description);
        // indexOf gives -1 when a string isn't found, and replacing at that position would not
        // produce the image this test needs.
        QVERIFY(productAt > 0 && descriptionAt > 0);
        bytes.replace(productAt, product.size(), utf16(productName));
        // The original description names the product and would make every row pass by itself. The
        // replacement has the same 28 units, so nothing behind it moves.
        bytes.replace(descriptionAt, description.size(), utf16(QStringLiteral("Xxxxxxxx test helper program")));
        const QString path = sandbox.path(QStringLiteral("app/Zentrova.exe"));
        QVERIFY(Sandbox::writeFile(path, bytes));

        QString error;
        QCOMPARE(validateInstalledExecutableFile(path, &error), valid);
        QCOMPARE(error, valid ? QString() : identityMessage(path));
    }

    // Follows the checks in their order: kind of file, header, reading, version data. A later case
    // has to get through the earlier checks to reach its own message.
    void fileAndHeaderFailures()
    {
        Sandbox sandbox;
        QString error;
        const QString missing = sandbox.path(QStringLiteral("app/Zentrova.exe"));
        QVERIFY(!validateInstalledExecutableFile(missing, &error));
        QCOMPARE(error, missingMessage(missing));

        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("folder.exe"))));
        QVERIFY(!validateInstalledExecutableFile(sandbox.path(QStringLiteral("folder.exe")), &error));
        QCOMPARE(error, missingMessage(sandbox.path(QStringLiteral("folder.exe"))));

        const QString real = placed(sandbox, fixture(QStringLiteral("version1234")), QStringLiteral("Zentrova.exe"));
        const QString link = sandbox.path(QStringLiteral("Zentrova.exe"));
        QVERIFY(QFile::link(real, link));
        QVERIFY(!validateInstalledExecutableFile(link, &error));
        QCOMPARE(error, missingMessage(link));

        // Relative input: the messages after the first name the absolute path.
        QByteArray bytes = Sandbox::readFile(real);
        // The beginning of a genuine image, cut to 1023 bytes, must already be refused by the
        // header check.
        QVERIFY(Sandbox::writeFile(sandbox.path(QStringLiteral("app/short.exe")), bytes.left(1023)));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(sandbox.path(QStringLiteral("app"))));
        // The result is kept and checked only after the old working directory is back. That
        // directory belongs to the whole process, and a failing QVERIFY here would return at once
        // and leave later tests running inside this sandbox.
        const bool shortValid = validateInstalledExecutableFile(QStringLiteral("short.exe"), &error);
        QDir::setCurrent(previous);
        QVERIFY(!shortValid);
        QCOMPARE(error, headerMessage(sandbox.path(QStringLiteral("app/short.exe"))));

        // The file itself is fine, only opening it fails. The message then has a second line with
        // the system's text for that error.
        Platform::Faults::add("file.openRead", Platform::Error::SharingViolation, true, real.toStdWString());
        QVERIFY(!validateInstalledExecutableFile(real, &error));
        QCOMPARE(error,
            QStringLiteral("Windows could not read the executable for validation: %1\n%2")
                .arg(QDir::toNativeSeparators(real),
                    QString::fromStdWString(Platform::systemMessage(Platform::Error::SharingViolation))));

        // A resource directory that promises more version data than the file holds.
        const QByteArray key(reinterpret_cast<const char*>(u"VS_VERSION_INFO"), 30);
        // The key's 15 UTF-16 units take up 30 bytes, and the file below is cut 8 bytes into them,
        // after four characters. Requiring an offset above 1024 keeps the cut file longer than
        // short.exe, so that it fails on its version data and not on its header.
        const qsizetype resourceAt = bytes.indexOf(key);
        QVERIFY(resourceAt > 1024);
        const QString cut = sandbox.path(QStringLiteral("app/Zentrova.EXE"));
        QVERIFY(Sandbox::writeFile(cut, bytes.left(resourceAt + 8)));
        QVERIFY(!validateInstalledExecutableFile(cut, &error));
        QCOMPARE(error, identityMessage(cut));

        // An unreadable version resource is not treated like an absent one: the file is refused.
        // The fault works once, so the second validation of the same file passes and clears the
        // error.
        Platform::Faults::add("file.readVersionResource", Platform::Error::AccessDenied, true, real.toStdWString());
        QVERIFY(!validateInstalledExecutableFile(real, &error));
        QCOMPARE(error, identityMessage(real));
        QVERIFY(validateInstalledExecutableFile(real, &error));
        QVERIFY(error.isEmpty());
    }

    void hostExecutablesPassTheSameRules()
    {
        Sandbox sandbox;
        QString error;
        // The helper's version section names the product and leaves OriginalFilename empty.
        for (const QString& name :
            { QStringLiteral("Zentrova.exe"), QStringLiteral("Kestrad"), QStringLiteral("Vellion") }) {
            const QString copy = placed(sandbox, QStringLiteral(ZENTROVA_TEST_HELPER), name);
            QVERIFY2(validateInstalledExecutableFile(copy, &error), qPrintable(error));
        }
        // A host executable without a version section passes on its header alone.
        QVERIFY2(validateInstalledExecutableFile(QCoreApplication::applicationFilePath(), &error), qPrintable(error));
        // Long enough at 2048 bytes, unlike short.exe, so the refusal comes from the content and
        // not from the length.
        QVERIFY(Sandbox::writeFile(sandbox.path(QStringLiteral("script.exe")), QByteArray(2048, '#')));
        QVERIFY(!validateInstalledExecutableFile(sandbox.path(QStringLiteral("script.exe")), &error));
        QCOMPARE(error, headerMessage(sandbox.path(QStringLiteral("script.exe"))));
    }

    // The expected hash is optional. Blanks alone skip the comparison; otherwise surrounding
    // blanks and letter case are ignored, so the padded upper-case hash passes.
    void componentBinaries()
    {
        Sandbox sandbox;
        const QString component = placed(sandbox, QStringLiteral(ZENTROVA_TEST_HELPER), QStringLiteral("Kestrad"));
        const QString hash = HashVerifier::computeSha256(component);
        QVERIFY(!hash.isEmpty());
        QString error = QStringLiteral("stale");
        QVERIFY(validateUpdaterComponentBinary(component, QStringLiteral("  "), &error));
        QVERIFY(error.isEmpty());
        QVERIFY(validateUpdaterComponentBinary(
            component, QStringLiteral(" ") + hash.toUpper() + QStringLiteral(" "), &error));
        // Has the 64 digits of a SHA-256 value in hexadecimal, so it fails for being different and
        // not for its form.
        QVERIFY(!validateUpdaterComponentBinary(component, QString(64, QLatin1Char('0')), &error));
        QCOMPARE(error,
            QStringLiteral("The updater component binary hash does not match the trusted deployment "
                           "payload: %1")
                .arg(QDir::toNativeSeparators(component)));

        const QString missing = sandbox.path(QStringLiteral("app/Vellion"));
        // The valid hash of another file is passed along, yet the message is about the missing
        // file: existence is settled before any hash is compared.
        QVERIFY(!validateUpdaterComponentBinary(missing, hash, &error));
        QCOMPARE(error,
            QStringLiteral("The updater component binary is missing: %1").arg(QDir::toNativeSeparators(missing)));

        const QString foreign
            = placed(sandbox, fixture(QStringLiteral("company_only_other")), QStringLiteral("Vellion"));
        // An empty hash rules out the hash comparison, so the identity check is what refuses this
        // file. Its message is appended on a second line to the component's own.
        QVERIFY(!validateUpdaterComponentBinary(foreign, QString(), &error));
        QCOMPARE(error,
            QStringLiteral("The updater component binary is not a trusted Windows executable: %1\n%2")
                .arg(QDir::toNativeSeparators(foreign), identityMessage(foreign)));
    }

    // A FIFO planted at the main executable is refused by every reader at once: validating it, reading its
    // version, hashing it and judging the installation that records it.
    void fifoAtTheExecutableFailsAtOnce()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("app"));
        const QString exe = root + QStringLiteral("/Zentrova.exe");
        // Writing this file also creates the app folder, which mkfifo needs because it doesn't
        // make parent folders.
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/readme.txt"), "the installation"));
        QCOMPARE(::mkfifo(QFile::encodeName(exe).constData(), 0600), 0);
        QElapsedTimer timer;
        // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever
        // comes here. A reader that opened the path without first looking at its type would hang,
        // so one timer runs across all the calls.
        timer.start();

        QString error;
        QVERIFY(!validateInstalledExecutableFile(exe, &error));
        QVERIFY(!validateUpdaterComponentBinary(exe, QString(), &error));
        QCOMPARE(componentFileVersion(exe), QString());
        // The size query has no error to return and answers 0, while the read right after it
        // reports AccessDenied.
        QCOMPARE(Platform::versionResourceSize(exe.toStdWString()), 0u);
        std::vector<uint8_t> resource;
        QCOMPARE(Platform::readVersionResource(exe.toStdWString(), &resource), Platform::Error::AccessDenied);
        // Has to be set up before the call that prints the warning. Qt Test also fails the test if
        // the announced message never appears, so the warning itself is checked too.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot open file for hashing:")));
        QCOMPARE(HashVerifier::computeSha256(exe), QString());

        // Only the fields needed for the verdict are filled in. The FIFO does lie inside the
        // installation folder, so the refusal is about its not being a regular file.
        UpdateCore::InstallationState record;
        record.found = true;
        record.installPath = root;
        record.mainExePath = exe;
        QVERIFY(!UpdateCore::installationStateLooksUsable(record, &error));
        QCOMPARE(error,
            QStringLiteral("The stored main executable is missing or no longer inside the installation folder."));
        // A call that blocked for good would never get this far. The limit catches one that waits
        // for a while and then gives up.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    }

    // An empty string means that no version could be read, whether the resource, the file or the
    // path itself is missing. The 65535 in the second case is the largest value a 16-bit version
    // field can hold, so it must be read as unsigned.
    void fileVersions()
    {
        QCOMPARE(componentFileVersion(fixture(QStringLiteral("version1234"))), QStringLiteral("1.2.3.4"));
        QCOMPARE(componentFileVersion(fixture(QStringLiteral("generated"))), QStringLiteral("7.0.65535.12"));
        QCOMPARE(componentFileVersion(fixture(QStringLiteral("plain64"))), QString());
        // The helper carries the project version with .0 added as its last part.
        QCOMPARE(componentFileVersion(QStringLiteral(ZENTROVA_TEST_HELPER)),
            QStringLiteral(ZENTROVA_PROJECT_VERSION) + QStringLiteral(".0"));
        QCOMPARE(componentFileVersion(QCoreApplication::applicationFilePath()), QString());
        QCOMPARE(componentFileVersion(QStringLiteral("/nonexistent/Zentrova.exe")), QString());
        QCOMPARE(componentFileVersion(QString()), QString());
    }

    // The build defines ZENTROVA_KESTRAD as the path of the service program when there is one.
    // Without it the test reports a skip, so a run that checked nothing doesn't look like a pass.
    void builtServiceProgramCarriesItsVersion()
    {
#ifdef ZENTROVA_KESTRAD
        QCOMPARE(componentFileVersion(QStringLiteral(ZENTROVA_KESTRAD)),
            QStringLiteral(ZENTROVA_PROJECT_VERSION) + QStringLiteral(".0"));
        QString error;
        QVERIFY2(validateInstalledExecutableFile(QStringLiteral(ZENTROVA_KESTRAD), &error), qPrintable(error));
#else
        QSKIP("The service program is not part of this build yet.");
#endif
    }
};

// The test program is used as input as well: applicationFilePath, available through the
// QCoreApplication created here, gives the tests a host executable without a version section.
QTEST_GUILESS_MAIN(TestInstalledExecutable)
#include "tst_installedexecutable.moc"

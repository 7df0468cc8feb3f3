/*
 * Checks how version texts are accepted and compared, and how files are hashed and verified with
 * SHA-256. The version tests run over tables, while the hash tests create their files in a
 * Sandbox. A failure comes back as an ordinary value, 0 or an empty string, so the tests also look
 * at the ok flag or at the logged warning that tells it from a real result. An expected warning
 * has to be announced before the call that logs it. The last test hashes on a second thread, so
 * that a read that blocks can be noticed and released.
 */
#include "failingreadfilesystem.h"
#include "hashverifier.h"
#include "sandbox.h"
#include "semanticversion.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using UpdateCore::SemanticVersion;

class TestVersionAndHash : public QObject
{
    Q_OBJECT

private slots:
    // A valid version is one or more parts separated by single dots, each made of digits only and
    // no larger than a signed 32-bit integer holds.
    void validity_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "1.2.3" << true;
        // Blanks around the whole text are ignored.
        QTest::newRow("blanks around") << "  1.2 " << true;
        QTest::newRow("leading zeros") << "01.002" << true;
        QTest::newRow("largest part") << "2147483647" << true;
        // 2147483647 is 2^31 - 1. One more must be refused, not wrapped to a negative number.
        QTest::newRow("one past largest") << "2147483648" << false;
        QTest::newRow("empty") << "" << false;
        // This row and the next three each leave a part empty: "1..2" splits into "1", "" and "2".
        QTest::newRow("lone dot") << "." << false;
        QTest::newRow("trailing dot") << "1." << false;
        QTest::newRow("leading dot") << ".1" << false;
        QTest::newRow("double dot") << "1..2" << false;
        QTest::newRow("suffix") << "1.2.3-beta" << false;
        QTest::newRow("prefix") << "v1.2" << false;
        QTest::newRow("negative") << "-1.0" << false;
    }
    void validity()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(SemanticVersion::isValid(text), valid);
    }

    // The expected result is 1, 0 or -1 for a greater than, equal to or less than b.
    void comparison_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("ok");
        // Parts compare as numbers, 10 against 9. As text, "1.10" would sort before "1.9".
        QTest::newRow("minor numeric") << "1.10" << "1.9" << 1 << true;
        QTest::newRow("major wins") << "2" << "1.99.99" << 1 << true;
        QTest::newRow("missing parts are zero") << "1.2" << "1.2.0.0" << 0 << true;
        QTest::newRow("lower") << "1.2.3" << "1.2.4" << -1 << true;
        QTest::newRow("leading zeros equal") << "01.002" << "1.2" << 0 << true;
        // An invalid side gives 0, the same as equal versions, so only the flag tells the two
        // cases apart.
        QTest::newRow("invalid left") << "x" << "1.0" << 0 << false;
        QTest::newRow("invalid right") << "2.0" << "1..0" << 0 << false;
    }
    void comparison()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QFETCH(bool, ok);
        // Starts as the opposite of the expected value, so a compare that leaves the flag
        // untouched fails the check.
        bool reportedOk = !ok;
        QCOMPARE(SemanticVersion::compare(a, b, &reportedOk), expected);
        QCOMPARE(reportedOk, ok);
        // The flag is optional, and leaving it out must not change the result.
        QCOMPARE(SemanticVersion::compare(a, b), expected);
    }

    void hashes()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        const QString empty = sandbox.path(QStringLiteral("empty.bin"));
        const QString abc = sandbox.path(QStringLiteral("abc.bin"));
        QVERIFY(Sandbox::writeFile(empty, {}));
        QVERIFY(Sandbox::writeFile(abc, "abc"));

        // An empty file has a real hash, that of zero bytes. An empty string is kept for files
        // that could not be hashed.
        QCOMPARE(HashVerifier::computeSha256(empty),
                 QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        const QString abcHash = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QCOMPARE(HashVerifier::computeSha256(abc), abcHash);

        // Larger than one read block, so the streaming loop runs more than once.
        const QByteArray big(200000, 'z');
        const QString bigPath = sandbox.path(QStringLiteral("big.bin"));
        QVERIFY(Sandbox::writeFile(bigPath, big));
        // The reference hashes the whole buffer in one call, so a block that is skipped, repeated
        // or cut short in the streamed version shows up.
        QCOMPARE(HashVerifier::computeSha256(bigPath),
                 QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));

        const QString missing = sandbox.path(QStringLiteral("missing.bin"));
        // An announced message that does not arrive fails the test, so this also checks that the
        // warning is logged.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot open file for hashing:")));
        QCOMPARE(HashVerifier::computeSha256(missing), QString());

        QVERIFY(HashVerifier::verify(missing, QString())); // nothing expected: not even opened
        // Hex digits match in either case.
        QVERIFY(HashVerifier::verify(abc, abcHash.toUpper()));
        // One mismatch logs three separate warnings, and each needs its own announcement.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Hash mismatch for")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Expected:")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Actual:")));
        // The expected hash is not trimmed: one leading blank is enough for a mismatch.
        QVERIFY(!HashVerifier::verify(abc, QLatin1Char(' ') + abcHash));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot open file for hashing:")));
        // With a hash expected, a file that cannot be opened fails the check.
        QVERIFY(!HashVerifier::verify(missing, abcHash));
    }

    // Only what can be read to its end has a hash: a FIFO or a folder is refused without waiting for a
    // writer, and a file whose read fails gives no hash rather than the hash of what was read: at
    // once (it reports no size, and its first read fails), or part-way (its first read gives 4 KiB
    // of its 8 KiB, the next fails).
    void unreadableFilesHaveNoHash_data()
    {
        // The kind picks the branch in the test and also serves as the file's name in the sandbox.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("warning");
        QTest::newRow("fifo") << QStringLiteral("fifo") << QStringLiteral("^Cannot open file for hashing:");
        QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("^Cannot open file for hashing:");
        QTest::newRow("read fails") << QStringLiteral("read fails") << QStringLiteral("^Cannot read file for hashing:");
        QTest::newRow("read fails part-way")
            << QStringLiteral("read fails part-way") << QStringLiteral("^Cannot read file for hashing:");
    }
    void unreadableFilesHaveNoHash()
    {
        QFETCH(QString, kind);
        QFETCH(QString, warning);
        Sandbox sandbox;
        QString path = sandbox.path(kind);
        // Declared after the sandbox and so destroyed before it, because the mount folder lies
        // inside the sandbox's folder.
        std::unique_ptr<FailingReadFileSystem> failing;
        if (kind == QLatin1String("read fails part-way")) {
            // Without the rights to mount, this row is skipped, not failed; the other rows need no
            // such rights.
            if (::geteuid() != 0)
                QSKIP("mounting the test file system needs root");
            failing = std::make_unique<FailingReadFileSystem>(sandbox.path(QStringLiteral("mnt")), 4096, 8192);
            if (!failing->isMounted())
                QSKIP("this machine cannot mount the test file system (no /dev/fuse or no mount right)");
            path = failing->filePath();
        } else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        else
            path = QStringLiteral("/proc/self/mem"); // a regular file to stat, whose first page cannot be read

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        auto hashing = std::async(std::launch::async, [path] { return HashVerifier::computeSha256(path); });
        // Twenty seconds is far more than a refusal takes, so running out of time means that the
        // thread is stuck in the file.
        if (hashing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader blocked in the FIFO go, then fail.
            const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A non-blocking open of a FIFO for writing fails when no reader is there. If it
            // succeeds, closing it again gives the waiting reader its end of file.
            if (writer >= 0)
                ::close(writer);
            // A future from std::async waits for its thread when destroyed, so leaving with the
            // reader still blocked would hang the test.
            hashing.wait();
            QFAIL("hashing waited on the file");
        }
        QCOMPARE(hashing.get(), QString());
        // The hash of no bytes is the one a failed read would match if it were taken for an empty
        // file, so verify must refuse even this one.
        const QString emptyInput = QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex());
        // The first announcement was used up by the hashing above, and verify hashes the file
        // again.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        QVERIFY(!HashVerifier::verify(path, emptyInput));
    }
};

QTEST_GUILESS_MAIN(TestVersionAndHash)
#include "tst_versionandhash.moc"

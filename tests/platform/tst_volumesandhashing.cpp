/*
 * Checks the file-facing helpers of the platform layer: volume roots and drive types, SHA-256 of
 * bytes and files, and reads with a size limit. Expected digests come from a known value or from
 * QCryptographicHash, so the code is measured against a separate implementation. States a test
 * machine cannot offer, such as a remote drive or a locked file, are injected through the fault
 * table. Calls that can fail return 0 or an error code and deliver their result through an out
 * parameter, which the tests expect to be empty after certain failures.
 */
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/filecontent.h>
#include <platform/platform.h>
#include <platform/sha256.h>
#include <platform/volumes.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

class TestVolumesAndHashing : public QObject {
    Q_OBJECT

private slots:
    void volumeRoots()
    {
        Sandbox sandbox;
        const std::wstring root = sandbox.root().toStdWString();
        const std::wstring folder = root + L"/Apps/Tool";
        QVERIFY(Platform::makeDirectories(folder));

        QVERIFY(Platform::isVolumeRoot(L"/"));
        QVERIFY(Platform::isVolumeRoot(L"D:\\"));
        // Server and share together form the root; one more component, as in the next check, makes
        // it an ordinary folder.
        QVERIFY(Platform::isVolumeRoot(L"\\\\server\\share\\"));
        QVERIFY(!Platform::isVolumeRoot(L"\\\\server\\share\\x"));
        QVERIFY(!Platform::isVolumeRoot(folder));
        QVERIFY(Platform::isVolumeRoot(L"/proc")); // a real mount point

        // CI cannot mount: the fault table reports a folder as a volume root, which its contents then sit on.
        Platform::Faults::add("volume.root", 1, false, root + L"/Apps");
        // The trailing slash must not matter, since the fault was registered without one. That
        // fault is not limited to one use, because the volumePathName check below depends on it
        // too.
        QVERIFY(Platform::isVolumeRoot(root + L"/Apps/"));
        std::wstring volume;
        // The last two components do not exist. The answer is still the nearest volume root above
        // them, here Apps.
        QCOMPARE(Platform::volumePathName(folder + L"/missing/file", &volume), 0u);
        QCOMPARE(QString::fromStdWString(volume), sandbox.path(QStringLiteral("Apps")));
        QCOMPARE(Platform::volumePathName(L"D:/Apps", &volume), Platform::Error::PathNotFound);
    }

    void driveTypes()
    {
        Sandbox sandbox;
        const std::wstring root = sandbox.root().toStdWString();
        std::wstring volume;
        // The sandbox is normally a plain folder, so the volume it sits on is looked up first.
        QCOMPARE(Platform::volumePathName(root, &volume), 0u);
        QCOMPARE(Platform::driveType(volume), Platform::DriveType::Fixed); // tmpfs, overlay or ext4
        QCOMPARE(Platform::driveType(root + L"/missing"), Platform::DriveType::NoRootDirectory);

        // Each fault serves one call, so the order matters: the remote answer is used up before
        // the removable one is added, and the last check sees the real drive again.
        Platform::Faults::add("volume.remote", 1, true, root);
        QCOMPARE(Platform::driveType(root), Platform::DriveType::Remote);
        Platform::Faults::add("volume.removable", 1, true, root);
        QCOMPARE(Platform::driveType(root + L"/"), Platform::DriveType::Removable);
        QCOMPARE(Platform::driveType(root), Platform::DriveType::Fixed);
    }

    void sha256OfBytesAndFiles()
    {
        Sandbox sandbox;
        QCOMPARE(Platform::sha256Hex("abc"),
            std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        const QString file = sandbox.path(QStringLiteral("big.bin"));
        const QByteArray content(200000, 'z'); // more than one read block
        QVERIFY(Sandbox::writeFile(file, content));
        std::string hex;
        QCOMPARE(Platform::sha256FileHex(file.toStdWString(), &hex), 0u);
        QCOMPARE(QByteArray::fromStdString(hex), QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

        // The out string still holds the digest from before; a failure must clear it so that no
        // caller takes it for this file's. The codes here are 2 for a missing file, 5 for a folder
        // and 32 for the injected sharing violation.
        QCOMPARE(Platform::sha256FileHex(sandbox.path(QStringLiteral("none")).toStdWString(), &hex), 2u);
        QVERIFY(hex.empty());
        QCOMPARE(Platform::sha256FileHex(sandbox.root().toStdWString(), &hex), 5u);
        Platform::Faults::add("file.openRead", 32, true, file.toStdWString());
        QCOMPARE(Platform::sha256FileHex(file.toStdWString(), &hex), 32u);

        // The cut is deliberately not on a 64-byte SHA-256 block: 1000 is 15 blocks and 40 bytes,
        // so those 40 must be carried over into the next add.
        Platform::Sha256 pieces;
        QVERIFY(pieces.add(content.constData(), 1000));
        QVERIFY(pieces.add(content.constData() + 1000, content.size() - 1000));
        QCOMPARE(QByteArray::fromStdString(pieces.finishHex()),
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    }

    // A file hashed once is not read again while it is unchanged; any change to it, also one
    // that keeps its size, and also one made right after a write, gives the new content's digest.
    void sha256FollowsEveryChangeOfAFile()
    {
        Sandbox sandbox;
        const QString file = sandbox.path(QStringLiteral("changing.bin"));
        const auto digestOf = [](const QByteArray& bytes) {
            return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        };
        // The error code can be ignored here: a failed read leaves the string empty, and the
        // comparison with a real digest then fails.
        const auto hashed = [&file]() {
            std::string hex;
            Platform::sha256FileHex(file.toStdWString(), &hex);
            return QByteArray::fromStdString(hex);
        };
        QVERIFY(Sandbox::writeFile(file, "first content"));
        QThread::msleep(200); // settled: this state is remembered
        QCOMPARE(hashed(), digestOf("first content"));
        QCOMPARE(hashed(), digestOf("first content"));

        // All the contents in this test are 13 bytes long, so size never gives a change away.
        QVERIFY(Sandbox::writeFile(file, "other content")); // same size, in place
        QCOMPARE(hashed(), digestOf("other content"));
        // Written right after the previous hash with no pause, so both writes may carry nearly the
        // same file time.
        QVERIFY(Sandbox::writeFile(file, "third content"));
        QCOMPARE(hashed(), digestOf("third content"));
        // After the pause the state counts as settled, and a digest left over from an earlier
        // content must not resurface.
        QThread::msleep(200);
        QCOMPARE(hashed(), digestOf("third content"));

        QVERIFY(QFile::remove(file));
        QVERIFY(Sandbox::writeFile(file, "fresh content")); // a new file, perhaps with the old inode
        QCOMPARE(hashed(), digestOf("fresh content"));
    }

    void readingWithLimits()
    {
        Sandbox sandbox;
        const QString file = sandbox.path(QStringLiteral("f.txt"));
        QVERIFY(Sandbox::writeFile(file, "MZ0123456789"));
        std::string content;
        // The file is exactly 12 bytes and the limit is inclusive: 12 succeeds, while 11 fails and
        // clears the content instead of returning a part.
        QCOMPARE(Platform::readFileContent(file.toStdWString(), 12, &content), 0u);
        QCOMPARE(content, std::string("MZ0123456789"));
        QCOMPARE(Platform::readFileContent(file.toStdWString(), 11, &content), Platform::Error::InsufficientBuffer);
        QVERIFY(content.empty());
        // A prefix read, by contrast, accepts a longer file and returns just its first two bytes.
        QCOMPARE(Platform::readFilePrefix(file.toStdWString(), 2, &content), 0u);
        QCOMPARE(content, std::string("MZ"));
        QVERIFY(Sandbox::writeFile(file, ""));
        // An empty file is an error of its own, not a success with empty content.
        QCOMPARE(Platform::readFileContent(file.toStdWString(), 12, &content), Platform::Error::HandleEof);

        const std::wstring appended = sandbox.path(QStringLiteral("a.log")).toStdWString();
        // The first append creates the file. Line ends are kept as given, with no translation.
        QCOMPARE(Platform::appendFileContent(appended, "one\r\n"), 0u);
        QCOMPARE(Platform::appendFileContent(appended, "two\r\n"), 0u);
        QCOMPARE(Platform::readFileContent(appended, 100, &content), 0u);
        QCOMPARE(content, std::string("one\r\ntwo\r\n"));
    }

    // A special file planted where a regular one is expected is refused at once, never waited on.
    void readingRefusesWhatIsNotARegularFile()
    {
        Sandbox sandbox;
        const QString fifo = sandbox.path(QStringLiteral("fifo"));
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
        // here. Mode 0600 lets the owner read, so the refusal comes from the file's type, not its
        // permissions.
        QCOMPARE(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
        std::string content;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Platform::readFileContent(fifo.toStdWString(), 100, &content), Platform::Error::AccessDenied);
        QCOMPARE(Platform::readFilePrefix(fifo.toStdWString(), 2, &content), Platform::Error::AccessDenied);
        std::string hex;
        QCOMPARE(Platform::sha256FileHex(fifo.toStdWString(), &hex), Platform::Error::AccessDenied);
        QVERIFY(timer.elapsed() < 20000); // a read that waited for a writer would never return
        // This device never ends, so reading it would run past the limit of 100. AccessDenied
        // instead of InsufficientBuffer shows that the type is what decides.
        QCOMPARE(Platform::readFileContent(L"/dev/zero", 100, &content), Platform::Error::AccessDenied);

        const QString target = sandbox.path(QStringLiteral("target.txt"));
        const QString link = sandbox.path(QStringLiteral("link.txt"));
        QVERIFY(Sandbox::writeFile(target, "abc"));
        QVERIFY(QFile::link(target, link));
        // Links are followed by default. With FinalLink::Refuse the same path fails, and the
        // content from this read must be cleared.
        QCOMPARE(Platform::readFileContent(link.toStdWString(), 100, &content), 0u);
        QCOMPARE(content, std::string("abc"));
        QCOMPARE(Platform::readFileContent(link.toStdWString(), 100, &content, Platform::FinalLink::Refuse),
                 Platform::Error::CantAccessFile);
        QVERIFY(content.empty());
    }
};

QTEST_GUILESS_MAIN(TestVolumesAndHashing)
#include "tst_volumesandhashing.moc"

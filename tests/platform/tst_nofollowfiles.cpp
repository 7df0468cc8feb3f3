/*
 * Checks reading, rewriting and deleting files and making and removing folders by path, where a
 * link anywhere on the tested paths must lead to a refusal. The first test covers entries of the
 * wrong kind, read-only files and size limits; the second covers links to folders, parent creation
 * and the removal of empty folders. Each refusal is followed by a look at the disk where something
 * could have been changed, since an error code alone would not show that.
 */
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/nofollowfiles.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

namespace {

std::wstring wide(const QString& path)
{
    return path.toStdWString();
}

} // namespace

class TestNoFollowFiles : public QObject {
    Q_OBJECT

private slots:
    void rewriteRefusesWhatIsNotAWritableFile()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        // Starts at a value other than the expected Open, so the check below proves that the call
        // has set it.
        Platform::RewriteStage stage = Platform::RewriteStage::Write;

        const QString fifo = sandbox.path(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        QVERIFY(Platform::rewriteFileNoFollow(wide(fifo), "x", &stage) != 0u); // returns at once
        QCOMPARE(stage, Platform::RewriteStage::Open);

        const QString readOnly = sandbox.path(QStringLiteral("read-only.txt"));
        QVERIFY(Sandbox::writeFile(readOnly, "kept"));
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner));
        // Root may write to a file whatever its mode, so under root this refusal has to come from
        // looking at the mode itself.
        QCOMPARE(Platform::rewriteFileNoFollow(wide(readOnly), "x", &stage), Platform::Error::AccessDenied);
        QCOMPARE(Sandbox::readFile(readOnly), QByteArray("kept"));
        // Unix decides about deletion by the folder's permissions, so the file's own read-only
        // mode must be checked separately.
        QCOMPARE(Platform::deleteFileNoFollow(wide(readOnly)), Platform::Error::AccessDenied);
        QVERIFY(QFileInfo::exists(readOnly));

        const QString plain = sandbox.path(QStringLiteral("plain.txt"));
        QVERIFY(Sandbox::writeFile(plain, "a much longer earlier content"));
        // The old text has 29 bytes and the new one 5; without truncation the old tail would
        // remain.
        QCOMPARE(Platform::rewriteFileNoFollow(wide(plain), "short"), 0u);
        QCOMPARE(Sandbox::readFile(plain), QByteArray("short"));

        std::string content;
        // The limit is inclusive: 5 bytes fit a limit of 5, while 4 gives an error instead of a
        // shortened text.
        QCOMPARE(Platform::readFileNoFollow(wide(plain), 5, &content), 0u);
        QCOMPARE(content, std::string("short"));
        QCOMPARE(Platform::readFileNoFollow(wide(plain), 4, &content), Platform::Error::InsufficientBuffer);
        QCOMPARE(Platform::readFileNoFollow(wide(fifo), 4, &content), Platform::Error::AccessDenied);
    }

    void foldersAsThemselves()
    {
        Sandbox sandbox;
        const QString target = sandbox.path(QStringLiteral("target"));
        QVERIFY(QDir().mkpath(target));
        const QString link = sandbox.path(QStringLiteral("a/link"));
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("a"))));
        QVERIFY(QFile::link(target, link));

        QVERIFY(Platform::createFolderNoFollow(wide(link)) != 0u);
        // The target is still empty here, so the refusal can only be due to the link.
        QVERIFY(Platform::removeEmptyFolder(wide(link)) != 0u);
        QVERIFY(QFileInfo(link).isSymLink() && QFileInfo::exists(target));
        std::string content;
        QVERIFY(Sandbox::writeFile(target + QStringLiteral("/f"), "x"));
        QVERIFY(Platform::readFileNoFollow(wide(link + QStringLiteral("/f")), 10, &content) != 0u);
        QVERIFY(Platform::deleteFileNoFollow(wide(link + QStringLiteral("/f"))) != 0u);
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/f")));

        // Parents are created; the folder itself gets mode 0755 whatever the umask.
        const QString fresh = sandbox.path(QStringLiteral("b/c/d"));
        const mode_t previous = ::umask(077);
        const uint32_t created = Platform::createFolderNoFollow(wide(fresh));
        ::umask(previous);
        QCOMPARE(created, 0u);
        // Qt writes permissions as hexadecimal digits; the mask keeps user, group and other and
        // drops the separate owner digit.
        QCOMPARE(QFileInfo(fresh).permissions() & 0x0777, QFileDevice::Permissions(0x0755));
        QCOMPARE(Platform::createFolderNoFollow(wide(fresh)), 0u); // already there
        QVERIFY(Platform::createFolderNoFollow(L"relative/folder") != 0u);

        QVERIFY(Sandbox::writeFile(fresh + QStringLiteral("/x"), "x"));
        QVERIFY(Platform::removeEmptyFolder(wide(fresh)) != 0u);
        QCOMPARE(Platform::deleteFileNoFollow(wide(fresh + QStringLiteral("/x"))), 0u);
        QCOMPARE(Platform::removeEmptyFolder(wide(fresh)), 0u);
        QVERIFY(!QFileInfo::exists(fresh));
    }
};

QTEST_GUILESS_MAIN(TestNoFollowFiles)
#include "tst_nofollowfiles.moc"

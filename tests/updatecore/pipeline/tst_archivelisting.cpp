/*
 * Table-driven checks of the two parsers behind an archive listing: one turns an escaped entry
 * name into text, the other takes the size out of a verbose listing line. Each `_data` method
 * fills the rows and Qt Test then runs the method of the same name once per row. Both parsers
 * report success by their return value and hand the result out through a pointer, so each test
 * also checks what that pointer holds after a refusal.
 */
#include "archivelisting.h"

#include <QTest>

class TestArchiveListing : public QObject {
    Q_OBJECT

private slots:
    void decodesListedNames_data()
    {
        QTest::addColumn<QByteArray>("listed");
        QTest::addColumn<bool>("decodable");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QByteArray("app/Zentrova.exe") << true << "app/Zentrova.exe";
        QTest::newRow("backslash") << QByteArray("a\\\\b") << true << "a\\b";
        QTest::newRow("octal control") << QByteArray("a\\001b") << true << QString("a") + QChar(1) + "b";
        QTest::newRow("escape and delete")
            << QByteArray("\\033x\\177") << true << QString(QChar(0x1b)) + "x" + QChar(0x7f);
        QTest::newRow("letter escapes") << QByteArray("\\a\\b\\f\\n\\r\\t\\v") << true << "\a\b\f\n\r\t\v";
        // Octal 303 251 is the byte pair C3 A9, the UTF-8 form of U+00E9, so escapes must become
        // bytes first and be decoded as UTF-8 together.
        QTest::newRow("octal UTF-8 bytes") << QByteArray("caf\\303\\251") << true << QString("caf") + QChar(0xe9);
        QTest::newRow("raw UTF-8") << QByteArray("caf\xc3\xa9") << true << QString("caf") + QChar(0xe9);
        QTest::newRow("octal NUL") << QByteArray("a\\000") << true << QString("a") + QChar(0);
        // Octal 377 is the byte FF, which occurs nowhere in valid UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("a\\377b") << false << QString();
        QTest::newRow("trailing backslash") << QByteArray("a\\") << false << QString();
        QTest::newRow("unknown escape") << QByteArray("a\\qb") << false << QString();
        QTest::newRow("short octal") << QByteArray("a\\01") << false << QString();
        // Octal 400 is 256, one more than a byte holds.
        QTest::newRow("octal past a byte") << QByteArray("a\\400") << false << QString();
        QTest::newRow("non-octal digit") << QByteArray("a\\018") << false << QString();
    }
    void decodesListedNames()
    {
        QFETCH(QByteArray, listed);
        QFETCH(bool, decodable);
        QFETCH(QString, name);
        // A marker value: a refused name must leave the caller's string as it was.
        QString decoded = QStringLiteral("untouched");
        QCOMPARE(ArchiveListing::decodeName(listed, &decoded), decodable);
        QCOMPARE(decoded, decodable ? name : QStringLiteral("untouched"));
    }

    void readsSizesOfTheVerboseListing_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<qint64>("size"); // -1: not understood
        QTest::newRow("file") << QByteArray("-rw-r--r--  0 0      0        4096 Jan  1  1980 app/a.txt")
                              << qint64(4096);
        QTest::newRow("name with blanks and arrows")
            << QByteArray("-rw-r--r--  0 0      0           7 Dec 17 13:19 a b -> c") << qint64(7);
        // 2147483648 is 2^31, one past the largest 32-bit signed integer.
        QTest::newRow("large") << QByteArray("-rw-r--r--  0 1000   1000 2147483648 Jan  1  1980 big.bin")
                               << qint64(2147483648);
        QTest::newRow("link") << QByteArray("lrwxrwxrwx  0 0      0           0 Jan  1  1980 lnk -> /etc") << qint64(0);
        QTest::newRow("missing fields") << QByteArray("-rw-r--r-- 0 0 0 12") << qint64(-1);
        QTest::newRow("size not a number") << QByteArray("-rw-r--r--  0 0      0 12a Jan  1  1980 a") << qint64(-1);
        QTest::newRow("negative") << QByteArray("-rw-r--r--  0 0      0 -5 Jan  1  1980 a") << qint64(-1);
        QTest::newRow("overflow") << QByteArray("-rw-r--r--  0 0 0 99999999999999999999 Jan  1  1980 a") << qint64(-1);
    }
    void readsSizesOfTheVerboseListing()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, size);
        // Stays -1 when the line is refused, which is also the size those rows expect.
        qint64 read = -1;
        QCOMPARE(ArchiveListing::entrySize(line, &read), size >= 0);
        QCOMPARE(read, size);
    }
};

QTEST_GUILESS_MAIN(TestArchiveListing)
#include "tst_archivelisting.moc"

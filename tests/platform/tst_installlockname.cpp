#include <platform/installlockname.h>

#include <QFile>
#include <QTest>

#include <clocale>

class TestInstallLockName : public QObject {
    Q_OBJECT

private slots:
    void vectors()
    {
        QFile file(QStringLiteral(ZENTROVA_SOURCE_DIR "/tests/data/installlock-vectors.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        int count = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const qsizetype tab = line.indexOf('\t');
            QVERIFY(tab >= 0);
            const QString identity = QString::fromUtf8(line.left(tab));
            const QString expected = QString::fromUtf8(line.mid(tab + 1));
            QCOMPARE(QString::fromStdWString(Platform::installLockMutexName(identity.toStdWString())), expected);
            ++count;
        }
        QVERIFY(count >= 8);
    }

    // The name computation is specified with Qt's QString::toLower; the uninstaller has no Qt.
    void lowerCaseMatchesQtForEveryCodePoint()
    {
        for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            const char32_t text[] = { U'a', cp };
            const QString qt = QString::fromUcs4(text, 2).toLower();
            const std::wstring ours = Platform::toLowerFull(std::wstring { L'a', static_cast<wchar_t>(cp) });
            if (qt != QString::fromStdWString(ours))
                QFAIL(
                    qPrintable(QStringLiteral("U+%1 lower-cases differently").arg(uint(cp), 4, 16, QLatin1Char('0'))));
        }
    }

    void localeIndependent()
    {
        std::setlocale(LC_ALL, "C");
        QCOMPARE(Platform::toLowerFull(L"\x130\x10400\xC4"), std::wstring(L"i\x307\x10428\xE4"));
        QCOMPARE(Platform::installLockHash({}), 0x14650FB0739D0383ULL);
    }
};

QTEST_GUILESS_MAIN(TestInstallLockName)
#include "tst_installlockname.moc"

/*
 * Checks that an install identity yields the expected lock name, and that the lower-casing beneath
 * it agrees with Qt and ignores the C locale.
 */
#include "installlockvectors.h"

#include <platform/installlockname.h>

#include <QTest>

#include <clocale>

class TestInstallLockName : public QObject {
    Q_OBJECT

private slots:
    void vectors()
    {
        const auto vectors = readInstallLockVectors();
        // Guards against an empty or shortened list, with which the loop below would pass while
        // checking little or nothing.
        QVERIFY(vectors.size() >= 8);
        for (const auto& [identity, expected] : vectors)
            QCOMPARE(QString::fromStdWString(Platform::installLockMutexName(identity.toStdWString())), expected);
    }

    // The lock name lower-cases as Qt's QString::toLower does; the uninstaller has no Qt, so its own
    // mapping must match Qt's for every code point.
    void lowerCaseMatchesQtForEveryCodePoint()
    {
        for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            // The leading letter exposes a mapping that looks at neighbours, as the final form of
            // Greek sigma (U+03A3) does.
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
        // One character may become two: U+0130 gives i and U+0307.
        QCOMPARE(Platform::toLowerFull(L"\x130\x10400\xC4"), std::wstring(L"i\x307\x10428\xE4"));
        QCOMPARE(Platform::installLockHash({}), 0x14650FB0739D0383ULL);
    }
};

QTEST_GUILESS_MAIN(TestInstallLockName)
#include "tst_installlockname.moc"

#include "sandbox.h"

#include "pathprimitives.h"

#include <platform/fullpath.h>

#include <QDir>
#include <QTest>

using namespace Uninstaller;

namespace {

QString q(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

std::wstring w(const QString& text)
{
    return text.toStdWString();
}

} // namespace

class TestPathPrimitives : public QObject {
    Q_OBJECT

private slots:
    void normalize_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("drive backslashes") << "D:\\Apps\\Tool"
                                           << "D:/Apps/Tool";
        QTest::newRow("dots collapse") << "D:\\Apps\\.\\x\\..\\Tool"
                                       << "D:/Apps/Tool";
        QTest::newRow("trailing separator kept") << "D:\\Apps\\"
                                                 << "D:/Apps/";
        QTest::newRow("drive root") << "D:\\"
                                    << "D:/";
        QTest::newRow("dotdot stops at root") << "D:\\..\\..\\x"
                                              << "D:/x";
        QTest::newRow("posix unchanged") << "/srv/zentrova/app"
                                         << "/srv/zentrova/app";
        QTest::newRow("posix doubled separators") << "/srv//zentrova///app"
                                                  << "/srv/zentrova/app";
        QTest::newRow("long prefix stripped") << "\\\\?\\D:\\x"
                                              << "D:/x";
        QTest::newRow("long unc prefix") << "\\\\?\\UNC\\server\\share\\x"
                                         << "//server/share/x";
        QTest::newRow("unc keeps share") << "\\\\server\\share\\..\\..\\x"
                                         << "//server/share/x";
    }

    void normalize()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(q(NormalizePath(w(input))), expected);
        // Normalizing again changes nothing.
        QCOMPARE(q(NormalizePath(NormalizePath(w(input)))), q(NormalizePath(w(input))));
    }

    void normalizeRelativeAndOverLong()
    {
        const QString current = QDir::currentPath();
        QCOMPARE(q(NormalizePath(L"sub\\file.txt")), current + QStringLiteral("/sub/file.txt"));

        // 260 units or more: the system cannot resolve it, so the text stays (a long-path prefix still goes).
        const QString longPath = QStringLiteral("D:/") + QString(300, QLatin1Char('a')) + QStringLiteral("/./b");
        QCOMPARE(q(NormalizePath(w(longPath))), longPath);
        QCOMPARE(q(NormalizePath(w(QStringLiteral("\\\\?\\") + longPath))), longPath);
        const QString fits = QStringLiteral("D:/") + QString(256, QLatin1Char('a'));
        QCOMPARE(NormalizePath(w(fits)).size(), size_t(259));
    }

    void stripPrefix_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unc") << "\\\\?\\UNC\\server\\share"
                             << "\\\\server\\share";
        QTest::newRow("drive") << "\\\\?\\D:\\x"
                               << "D:\\x";
        QTest::newRow("lower-case unc only loses four") << "\\\\?\\unc\\server"
                                                        << "unc\\server";
        QTest::newRow("host form") << "//?/D:/x"
                                   << "D:/x";
        QTest::newRow("device form stays") << "\\\\.\\pipe\\x"
                                           << "\\\\.\\pipe\\x";
        QTest::newRow("plain") << "D:\\x"
                               << "D:\\x";
    }

    void stripPrefix()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(q(StripNtPathPrefix(w(input))), expected);
    }

    void rejectedPrefixes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("rejected");
        QTest::newRow("unc share") << "\\\\server\\share\\App" << true;
        QTest::newRow("unc host form") << "//server/share/App" << true;
        QTest::newRow("long path") << "\\\\?\\D:\\x" << true;
        QTest::newRow("device") << "\\\\.\\pipe\\x" << true;
        QTest::newRow("object manager") << "\\??\\D:\\x" << true;
        QTest::newRow("globalroot any case") << "D:\\x\\GlobalRoot\\y" << true;
        QTest::newRow("drive path") << "D:\\x" << false;
        QTest::newRow("posix path") << "/srv/x" << false;
    }

    void rejectedPrefixes()
    {
        QFETCH(QString, path);
        QFETCH(bool, rejected);
        QCOMPARE(IsRejectedPrefixPath(w(path)), rejected);
    }

    void compareAndContain_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("equals");
        QTest::addColumn<bool>("startsWith");
        QTest::newRow("case ignored") << "D:\\Apps"
                                      << "d:\\apps" << true << true;
        QTest::newRow("separators ignored") << "D:/Apps/Tool"
                                            << "D:\\Apps\\Tool" << true << true;
        QTest::newRow("trailing separator significant") << "D:\\Apps\\"
                                                        << "D:\\Apps" << false << true;
        QTest::newRow("below") << "D:\\Apps\\Tool"
                               << "D:\\Apps" << false << true;
        QTest::newRow("below root with separator") << "D:\\Apps\\Tool"
                                                   << "D:\\Apps\\" << false << true;
        QTest::newRow("root with separator contains itself") << "D:\\Apps"
                                                             << "D:\\Apps\\" << false << true;
        QTest::newRow("sibling prefix") << "D:\\Apps2"
                                        << "D:\\Apps" << false << false;
        QTest::newRow("drive root below itself") << "D:\\"
                                                 << "D:\\" << true << true;
        QTest::newRow("posix non-ascii case") << "/srv/ÄPFEL/x"
                                              << "/srv/äpfel" << false << true;
        QTest::newRow("empty path") << ""
                                    << "D:\\Apps" << false << false;
        QTest::newRow("empty root") << "D:\\Apps"
                                    << "" << false << false;
    }

    void compareAndContain()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        QFETCH(bool, equals);
        QFETCH(bool, startsWith);
        QCOMPARE(EqualsPath(w(path), w(root)), equals);
        QCOMPARE(StartsWithPath(w(path), w(root)), startsWith);
    }

    void joinAndParent_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("joined");
        QTest::addColumn<QString>("parent");
        QTest::newRow("empty base") << ""
                                    << "Apps"
                                    << "Apps" << QDir::currentPath();
        QTest::newRow("drive root") << "D:\\"
                                    << "Apps"
                                    << "D:\\Apps"
                                    << "D:/";
        QTest::newRow("empty name") << "D:\\x"
                                    << ""
                                    << "D:\\x"
                                    << "D:/";
        QTest::newRow("plain") << "D:/Apps/Tool"
                               << "uninstall.exe"
                               << "D:/Apps/Tool/uninstall.exe"
                               << "D:/Apps/Tool";
        QTest::newRow("host root") << "/"
                                   << "srv"
                                   << "/srv"
                                   << "/";
        QTest::newRow("unc share") << "//server/share"
                                   << "x"
                                   << "//server/share/x"
                                   << "//server/share";
    }

    void joinAndParent()
    {
        QFETCH(QString, base);
        QFETCH(QString, name);
        QFETCH(QString, joined);
        QFETCH(QString, parent);
        QCOMPARE(q(JoinPath(w(base), w(name))), joined);
        QCOMPARE(q(ParentPath(JoinPath(w(base), w(name)))), parent);
    }

    void parentKeepsRootsAndDropsTrailingSeparator()
    {
        QCOMPARE(q(ParentPath(L"D:\\")), QStringLiteral("D:/"));
        QCOMPARE(q(ParentPath(L"/")), QStringLiteral("/"));
        QCOMPARE(q(ParentPath(L"D:\\Apps\\Tool\\")), QStringLiteral("D:/Apps/Tool"));
    }

    void textConversions()
    {
        QCOMPARE(q(TrimWide(L" \t value \r\n")), QStringLiteral("value"));
        QCOMPARE(q(TrimWide(L" \t ")), QString());
        QCOMPARE(q(ToLower(L"ÄBC")), QStringLiteral("äbc"));
        QCOMPARE(QByteArray::fromStdString(ToLowerAscii("ABCdef0")), QByteArray("abcdef0"));
        QCOMPARE(QByteArray::fromStdString(WideToUtf8(L"ä")), QByteArray("\xc3\xa4"));
        QCOMPARE(QByteArray::fromStdString(WideToUtf8(std::wstring(L"ab\0cd", 5))), QByteArray("ab"));
        QVERIFY(WideToUtf8(L"").empty());
    }

    void wellKnownRoots()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        QCOMPARE(q(GetProgramDataBase()), sandbox.path(QStringLiteral("ProgramData")));
        QCOMPARE(q(GetProgramDataRoot()), sandbox.path(QStringLiteral("ProgramData/Zentrova/Zentrova")));
        QCOMPARE(q(GetTempRoot()), sandbox.tempFolder() + QLatin1Char('/'));
        QCOMPARE(q(GetLocalAppDataRoot()), qEnvironmentVariable("LOCALAPPDATA"));
        QCOMPARE(q(GetRoamingAppDataRoot()), qEnvironmentVariable("APPDATA"));
        QCOMPARE(q(GetCommonProgramFilesRoot()), qEnvironmentVariable("CommonProgramFiles"));

        // Without CommonProgramFiles, the ProgramFiles folder itself.
        qunsetenv("CommonProgramFiles");
        QCOMPARE(q(GetCommonProgramFilesRoot()), qEnvironmentVariable("ProgramFiles"));
        // A variable too long for the system's buffer counts as unset.
        qputenv("ProgramData", QByteArray("/") + QByteArray(300, 'p'));
        QCOMPARE(q(GetProgramDataBase()), QStringLiteral("C:/ProgramData"));
        QCOMPARE(q(GetProgramDataRoot()), QStringLiteral("C:/ProgramData/Zentrova/Zentrova"));
    }

    void selfPathIsTheRunningExecutable() { QCOMPARE(q(GetSelfPath()), QCoreApplication::applicationFilePath()); }
};

QTEST_GUILESS_MAIN(TestPathPrimitives)
#include "tst_pathprimitives.moc"

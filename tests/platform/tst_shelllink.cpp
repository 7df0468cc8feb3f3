/*
 * Saves a shortcut through ShellLinkObject, reads it back through a second object, and checks
 * which error code each kind of refusal gives. Fields are filled in data(), written by save() and
 * compared after load(), so the file is the only link between the two objects. Calls return 0 on
 * success and an error code otherwise. The refusal test works on one path whose content changes
 * from step to step, so its steps must keep their order.
 */
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/shelllink.h>

#include <QFile>
#include <QFileInfo>
#include <QTest>

using Platform::ShellLinkObject;

class TestShellLink : public QObject {
    Q_OBJECT

private slots:
    void roundTrip()
    {
        Sandbox sandbox;
        const std::wstring path = sandbox.path(QStringLiteral("Start Menu/Programs/Zentrova.lnk")).toStdWString();
        ShellLinkObject link;
        QCOMPARE(ShellLinkObject::create(&link), 0u);
        link.data().target = L"C:\\Program Files\\Zentrova\\Zentrova.exe";
        // Quotes, an equals sign, both slash styles and an accented letter are used because a
        // stored form could easily alter them; each must come back exactly.
        link.data().arguments = L"--flag \"quoted=1\"";
        link.data().workingDirectory = L"C:/Program Files/Zentrova";
        link.data().description = L"Zentrova \u00e9";
        link.data().iconLocation = link.data().target;
        link.data().iconIndex = 3;
        std::wstring id;
        QCOMPARE(ShellLinkObject::prepareStringValue(L"Zentrova.Zentrova.Vellion", &id), 0u);
        QCOMPARE(link.setAppUserModelId(id), 0u);
        QCOMPARE(link.save(path), 0u); // the shell's folder is made when missing

        // A fresh object, so matching values can only have come from the file.
        ShellLinkObject loaded;
        QCOMPARE(loaded.load(path), 0u);
        QVERIFY(loaded.data().target == link.data().target);
        QVERIFY(loaded.data().arguments == link.data().arguments);
        QVERIFY(loaded.data().workingDirectory == link.data().workingDirectory);
        QVERIFY(loaded.data().description == link.data().description);
        QVERIFY(loaded.data().iconLocation == link.data().iconLocation);
        QCOMPARE(loaded.data().iconIndex, 3);
        QVERIFY(loaded.data().appUserModelId == L"Zentrova.Zentrova.Vellion");
        std::wstring target;
        QCOMPARE(loaded.getPath(&target), 0u);
        QVERIFY(target == link.data().target);
    }

    void refusals()
    {
        Sandbox sandbox;
        const QString path = sandbox.path(QStringLiteral("x.lnk"));
        ShellLinkObject link;
        // Nothing is at the path yet. The next step puts a file there that is not a shortcut,
        // which must give a different code.
        QCOMPARE(link.load(path.toStdWString()), Platform::Error::FileNotFound);
        QVERIFY(Sandbox::writeFile(path, "Target=C:/x\n"));
        QCOMPARE(link.load(path.toStdWString()), Platform::Error::BadFormat);
        link.data().description = L"two\nlines";
        QCOMPARE(link.save(path.toStdWString()), Platform::Error::InvalidParameter);

        // A symbolic link at the path is replaced as itself; its target is left alone.
        const QString elsewhere = sandbox.path(QStringLiteral("elsewhere.txt"));
        QVERIFY(Sandbox::writeFile(elsewhere, "keep"));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(elsewhere, path));
        // The description with a line break would still be refused, so it has to go before this
        // save can succeed.
        link.data().description = L"one line";
        QCOMPARE(link.save(path.toStdWString()), 0u);
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(Sandbox::readFile(elsewhere), QByteArray("keep"));

        // The fault is tied to this path and used up by one call. Code 5 comes back as
        // AccessDenied, and 32 below as SharingViolation.
        Platform::Faults::add("shellLink.save", 5, true, path.toStdWString());
        QCOMPARE(link.save(path.toStdWString()), Platform::Error::AccessDenied);
        Platform::Faults::add("shellLink.load", 32, true, path.toStdWString());
        QCOMPARE(link.load(path.toStdWString()), Platform::Error::SharingViolation);
        // The load fault is spent, so this reads the real file, which also shows that the refused
        // save left it readable.
        QCOMPARE(link.load(path.toStdWString()), 0u);
    }
};

QTEST_GUILESS_MAIN(TestShellLink)
#include "tst_shelllink.moc"

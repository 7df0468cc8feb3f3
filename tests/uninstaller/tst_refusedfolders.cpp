#include "sandbox.h"

#include "refusedfolders.h"

#include <QTest>

using namespace Uninstaller;

// Folders no installation root, updater home or data folder may ever be: whatever a record or marker
// names, none of them is removed or emptied.
class TestRefusedFolders : public QObject {
    Q_OBJECT

private slots:
    void refusedFolders_data()
    {
        QTest::addColumn<QString>("folder"); // "~" stands for the user's profile
        QTest::addColumn<bool>("refused");
        for (const char* name : { "~/Documents", "~/Desktop", "~/Downloads", "~/AppData", "~/AppData/Local",
                 "~/AppData/Roaming", "~", "~/Documents/", "~\\Downloads" })
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        for (const char* name : { "/", "/bin", "/boot", "/etc", "/home", "/lib", "/media", "/mnt", "/opt", "/root",
                 "/sbin", "/srv", "/tmp", "/usr", "/var", "/var/tmp", "/etc/", "/usr//" })
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // Their own sub-folders are ordinary places.
        for (const char* name : { "~/Documents/Zentrova", "~/AppData/Local/Programs", "/opt/Zentrova", "/usr/local",
                 "/etc/zentrova" })
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }

    void refusedFolders()
    {
        QFETCH(QString, folder);
        QFETCH(bool, refused);
        Sandbox sandbox;
        if (folder.startsWith(QLatin1Char('~')))
            folder.replace(0, 1, qEnvironmentVariable("USERPROFILE"));
        QCOMPARE(IsRefusedFolder(folder.toStdWString()), refused);
    }
};

QTEST_GUILESS_MAIN(TestRefusedFolders)
#include "tst_refusedfolders.moc"

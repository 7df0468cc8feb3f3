#include "installlockname.h"
#include "installlockvectors.h"

#include <QTest>

class TestUninstallLockName : public QObject {
    Q_OBJECT

private slots:
    // The updater's vector file: the uninstaller must derive the very same names.
    void updaterVectors()
    {
        const auto vectors = readInstallLockVectors();
        QVERIFY(vectors.size() >= 8);
        for (const auto& [root, expected] : vectors) {
            QCOMPARE(QString::fromStdWString(Uninstaller::InstallLockName(root.toStdWString())), expected);
            // A root given with Windows separators names the same lock.
            QString windowsForm = root;
            windowsForm.replace(QLatin1Char('/'), QLatin1Char('\\'));
            QCOMPARE(QString::fromStdWString(Uninstaller::InstallLockName(windowsForm.toStdWString())), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestUninstallLockName)
#include "tst_uninstalllockname.moc"

#include "installlockname.h"

#include <QFile>
#include <QTest>

class TestUninstallLockName : public QObject {
    Q_OBJECT

private slots:
    // The updater's vector file: the uninstaller must derive the very same names.
    void updaterVectors()
    {
        QFile file(QStringLiteral(ZENTROVA_SOURCE_DIR "/tests/data/installlock-vectors.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        int count = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const qsizetype tab = line.indexOf('\t');
            QVERIFY(tab >= 0);
            const QString root = QString::fromUtf8(line.left(tab));
            const QString expected = QString::fromUtf8(line.mid(tab + 1));
            QCOMPARE(QString::fromStdWString(Uninstaller::InstallLockName(root.toStdWString())), expected);
            // A root given with Windows separators names the same lock.
            QString windowsForm = root;
            windowsForm.replace(QLatin1Char('/'), QLatin1Char('\\'));
            QCOMPARE(QString::fromStdWString(Uninstaller::InstallLockName(windowsForm.toStdWString())), expected);
            ++count;
        }
        QVERIFY(count >= 8);
    }
};

QTEST_GUILESS_MAIN(TestUninstallLockName)
#include "tst_uninstalllockname.moc"

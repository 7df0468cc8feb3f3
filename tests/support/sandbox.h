#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// A fresh machine for one test: a short temporary folder (mkdtemp under /tmp, used at its
// canonical path) that holds the platform state root, the user's home, temp and XDG folders
// and the Windows environment mapped from them. The previous environment comes back when the
// sandbox goes away.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool isValid() const { return !m_root.isEmpty(); }
    QString root() const { return m_root; }
    // A path below the root; "/" separated.
    QString path(const QString& relative) const;
    QString home() const;
    QString tempFolder() const;

    // Writes a file (creating its folders); true on success.
    static bool writeFile(const QString& path, const QByteArray& content);
    static QByteArray readFile(const QString& path);
    // The permission bits as the file system holds them, without following a link; -1 when missing.
    static int fileMode(const QString& path);

private:
    void setVariable(const char* name, const QByteArray& value);
    void unsetVariable(const char* name);

    QString m_root;
    QList<QPair<QByteArray, QByteArray>> m_saved; // name, value ("\0" prefix = was unset)
};

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A small ZIP writer for test archives, hostile ones included: entry names are written exactly
// as given (parent steps, absolute paths, drive letters, backslashes). Entries are stored
// uncompressed with Unix modes; links are Unix symbolic-link entries.
class ZipWriter {
public:
    void addFile(const QByteArray& name, const QByteArray& content, int mode = 0644);
    // name should end with "/"; modified, when given, is the folder's time in seconds since 1970 (UTC).
    void addDirectory(const QByteArray& name, int mode = 0755, qint64 modified = -1);
    // A file stored with the traditional ZIP encryption, which the passphrase undoes.
    void addEncryptedFile(const QByteArray& name, const QByteArray& content, const QByteArray& passphrase);
    void addSymlink(const QByteArray& name, const QByteArray& target);
    // A deflated file: a large, repetitive content takes little room in the archive.
    void addDeflatedFile(const QByteArray& name, const QByteArray& content, int mode = 0644);

    // A stored file whose headers claim another uncompressed size (ZIP64 sizes above 4 GiB), as a hostile
    // archive's listing would.
    void addFileClaimingSize(const QByteArray& name, const QByteArray& content, quint64 claimedSize);

    QByteArray bytes() const;
    bool save(const QString& path) const;

private:
    struct Entry {
        QByteArray name;
        QByteArray content;
        quint32 unixMode = 0;
        QByteArray stored; // the bytes in the archive: the content, or its deflated form
        bool deflated = false;
        bool encrypted = false;
        QByteArray extra {}; // the extra field, the same in both headers
        bool zip64 = false; // both sizes are in the extra field
    };
    QList<Entry> m_entries;
};

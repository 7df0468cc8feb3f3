/*
 * Checks which files count as executable images and how version resources are read and built. The
 * header tests start from a real program, change one field in a copy and hand the bytes to the
 * checkers through an in-memory reader, so each refusal comes from that one change. The resource
 * tests read fixture programs from disk, look values up by block path, and compare a generated
 * resource with a compiled one byte for byte. Damaged copies of a resource then show that lookups
 * stay inside the buffer.
 */
#include "sandbox.h"

#include <platform/executableimage.h>

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include <cstring>
#include <elf.h>

using namespace Platform;

namespace {

QString fixture(const QString& name)
{
    return QStringLiteral(ZENTROVA_PE_FIXTURES "/") + name + QStringLiteral(".exe");
}

// A file that can't be opened gives an empty array, so callers check the size or the first bytes
// before they index into the result.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The reader holds its own copy of the array, so it stays usable after the caller's bytes are
// gone.
ImageReader readerOf(const QByteArray& bytes)
{
    return [bytes](uint64_t offset, void* buffer, size_t count) {
        // Compares count with what is left after offset instead of adding the two, which could
        // wrap for a huge offset. With 1,024 bytes, offset 1,000 and count 26, 24 are left and the
        // read is refused. The first test keeps the subtraction from going below zero.
        if (offset > uint64_t(bytes.size()) || count > uint64_t(bytes.size()) - offset)
            return false;
        std::memcpy(buffer, bytes.constData() + offset, count);
        return true;
    };
}

// Bytes 60 to 63 of the DOS header hold the offset of the PE signature. Needs at least 64 bytes;
// memcpy avoids an unaligned read.
uint32_t peOffset(const QByteArray& bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.constData() + 60, 4);
    return value;
}

// data() detaches the array from any copy sharing its bytes, so patching a copy leaves the
// original row data alone. The caller must make sure that at + 2 is within the array.
void put16(QByteArray* bytes, qsizetype at, uint16_t value)
{
    std::memcpy(bytes->data() + at, &value, 2);
}

void put32(QByteArray* bytes, qsizetype at, uint32_t value)
{
    std::memcpy(bytes->data() + at, &value, 4);
}

// Moves the 26 header bytes the rules read to another offset.
QByteArray withHeaderAt(QByteArray bytes, uint32_t offset)
{
    // Taken as a separate copy before anything is written, since the new place may overlap the old
    // one and peOffset reads the field that is patched last.
    const QByteArray header = bytes.mid(peOffset(bytes), 26);
    if (offset + 26 > uint32_t(bytes.size()))
        bytes.resize(offset + 26, '\0');
    bytes.replace(offset, 26, header.left(qMin<qsizetype>(26, bytes.size() - offset)));
    put32(&bytes, 60, offset);
    return bytes;
}

// A missing value and an empty one both come back as an empty string; found tells them apart. The
// text is converted here because value.bytes points into resource.
QString text(const std::vector<uint8_t>& resource, const wchar_t* block, bool* found = nullptr)
{
    VersionValue value;
    const bool ok = queryVersionValue(resource, block, &value);
    if (found)
        *found = ok;
    return ok ? QString::fromStdWString(versionValueText(value)) : QString();
}

} // namespace

class TestExecutableImage : public QObject {
    Q_OBJECT

private slots:
    void peHeaderRules_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        const QByteArray plain = readAll(fixture(QStringLiteral("plain64")));
        // Stops before peOffset reads from an unreadable fixture, and leaves room for the cuts at
        // 1,023 and 1,024 bytes.
        QVERIFY(plain.size() > 2048);
        const uint32_t pe = peOffset(plain);

        QTest::newRow("real PE32+") << plain << true;
        QTest::newRow("1,023 bytes") << plain.left(1023) << false;
        // The shortest accepted size. The cut removes most of the file, yet it passes, because the
        // checks cover the headers and not the section data.
        QTest::newRow("1,024 bytes") << plain.left(1024) << true;
        QByteArray bytes = plain;
        bytes[1] = 'X';
        QTest::newRow("no MZ") << bytes << false;
        // Offset 63 would overlap the last byte of the 64-byte DOS header; 64 is the first place
        // after it.
        QTest::newRow("header offset 63") << withHeaderAt(plain, 63) << false;
        QTest::newRow("header offset 64") << withHeaderAt(plain, 64) << true;
        // The last place the header fits: offset plus 26 equals the file size exactly.
        QTest::newRow("header 26 bytes before the end") << withHeaderAt(plain, uint32_t(plain.size()) - 26) << true;
        bytes = withHeaderAt(plain, uint32_t(plain.size()) - 26);
        // Only the offset field moves here. withHeaderAt with this offset would grow the array by
        // one byte to make the header fit, and the row would no longer test a header cut short.
        put32(&bytes, 60, uint32_t(plain.size()) - 25);
        QTest::newRow("header 25 bytes before the end") << bytes << false;
        bytes = plain;
        bytes[pe + 1] = 'F';
        QTest::newRow("bad signature") << bytes << false;
        bytes = plain;
        // The signature is four bytes, P, E and two zeros, so a wrong last byte is enough to
        // refuse it.
        bytes[pe + 3] = 1;
        QTest::newRow("signature without zeros") << bytes << false;
        bytes = plain;
        // Offsets count from the signature: machine at 4, section count at 6, optional header size
        // at 20 and magic at 24. The magic ends at 26, which is why 26 bytes are moved above.
        put16(&bytes, pe + 4, 0);
        QTest::newRow("machine 0") << bytes << false;
        for (const uint16_t sections : { 0, 1, 96, 97 }) {
            bytes = plain;
            put16(&bytes, pe + 6, sections);
            QTest::addRow("%d sections", sections) << bytes << (sections >= 1 && sections <= 96);
        }
        for (const uint16_t size : { 95, 96 }) {
            bytes = plain;
            put16(&bytes, pe + 20, size);
            QTest::addRow("optional header %d bytes", size) << bytes << (size == 96);
        }
        // 0x10B marks PE32 and 0x20B PE32+, the two accepted forms; 0x107 is a ROM image.
        for (const uint16_t magic : { 0x107, 0x10B, 0x20B, 0x0 }) {
            bytes = plain;
            put16(&bytes, pe + 24, magic);
            QTest::addRow("magic 0x%x", magic) << bytes << (magic == 0x10B || magic == 0x20B);
        }
        QTest::newRow("empty") << QByteArray() << false;
    }
    void peHeaderRules()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(hasValidPeHeader(uint64_t(bytes.size()), readerOf(bytes)), valid);
        // The general check takes PE and ELF files alike, so it must agree with the PE check on
        // every row, and with the ELF check in hostElfRules.
        QCOMPARE(hasValidExecutableImageHeader(uint64_t(bytes.size()), readerOf(bytes)), valid);
    }

    void hostElfRules_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        // The running test is itself a valid ELF file for this host, so no fixture per
        // architecture is needed.
        const QByteArray self = readAll(QCoreApplication::applicationFilePath());
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // \x7f escape.
        QVERIFY(self.startsWith("\x7f"
                                "ELF"));
        QTest::newRow("this program") << self << true;
        QTest::newRow("1,023 bytes") << self.left(1023) << false;
        QByteArray bytes = self;
        bytes[EI_CLASS] = ELFCLASS32;
        QTest::newRow("32-bit") << bytes << false;
        bytes = self;
        bytes[EI_DATA] = ELFDATA2MSB;
        QTest::newRow("big-endian") << bytes << false;
        bytes = self;
        // In a 64-bit ELF header the type is at 0x10, the machine at 0x12, the program header
        // offset at 0x20 and their count at 0x38.
        put16(&bytes, 0x10, ET_REL);
        QTest::newRow("object file") << bytes << false;
        bytes = self;
        put16(&bytes, 0x10, ET_EXEC);
        QTest::newRow("fixed-address executable") << bytes << true;
        bytes = self;
        // EM_ARM is the 32-bit ARM machine, so it differs from that of any 64-bit host.
        put16(&bytes, 0x12, EM_ARM);
        QTest::newRow("other machine") << bytes << false;
        bytes = self;
        // Writes the low half of an eight-byte offset whose high half is zero in a file this
        // small. The table then starts 8 bytes before the end, too few for one 56-byte entry.
        put32(&bytes, 0x20, uint32_t(self.size()) - 8);
        QTest::newRow("program headers past the end") << bytes << false;
        bytes = self;
        put16(&bytes, 0x38, 0);
        QTest::newRow("no program headers") << bytes << false;
    }
    void hostElfRules()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(hasValidHostElfHeader(uint64_t(bytes.size()), readerOf(bytes)), valid);
        QCOMPARE(hasValidExecutableImageHeader(uint64_t(bytes.size()), readerOf(bytes)), valid);
    }

    void readsWindresVersionResource()
    {
        const std::wstring path = fixture(QStringLiteral("version1234")).toStdWString();
        QVERIFY(versionResourceSize(path) > 0);
        std::vector<uint8_t> resource;
        QCOMPARE(readVersionResource(path, &resource), 0u);
        QCOMPARE(size_t(versionResourceSize(path)), resource.size());

        VersionValue fixed;
        QVERIFY(queryVersionValue(resource, L"\\", &fixed));
        // The root block holds the fixed version information, 13 double words or 52 bytes.
        QCOMPARE(fixed.length, 52u);
        QVERIFY(!fixed.isText);
        const auto* words = reinterpret_cast<const uint16_t*>(fixed.bytes.data());
        QCOMPARE(words[5], uint16_t(1)); // the most significant double word: high word first
        QCOMPARE(words[4], uint16_t(2));
        QCOMPARE(words[7], uint16_t(3));
        QCOMPARE(words[6], uint16_t(4));

        VersionValue translation;
        QVERIFY(queryVersionValue(resource, L"\\VarFileInfo\\Translation", &translation));
        QCOMPARE(translation.length, 4u);
        const auto* pair = reinterpret_cast<const uint16_t*>(translation.bytes.data());
        QCOMPARE(pair[0], uint16_t(0x0409));
        // 1200 is 0x04B0, so language and code page together spell the 040904b0 table name used in
        // the lookups below.
        QCOMPARE(pair[1], uint16_t(1200));

        QCOMPARE(text(resource, L"\\StringFileInfo\\040904b0\\ProductName"), QStringLiteral("Zentrova Desktop"));
        // Block names and keys match whatever their case.
        QCOMPARE(text(resource, L"\\STRINGFILEINFO\\040904B0\\originalfilename"), QStringLiteral("Zentrova.EXE"));
        // Starts as true, so the checks below pass only if text() itself clears it.
        bool found = true;
        QCOMPARE(text(resource, L"\\StringFileInfo\\040904b0\\LegalCopyright", &found), QString());
        QVERIFY(!found);
        // Another language's table isn't replaced by the one that exists.
        QCOMPARE(text(resource, L"\\StringFileInfo\\040704e4\\ProductName", &found), QString());
        QVERIFY(!found);

        QCOMPARE(versionResourceSize(fixture(QStringLiteral("plain64")).toStdWString()), 0u);
        QVERIFY(readVersionResource(fixture(QStringLiteral("plain64")).toStdWString(), &resource) != 0);
        QCOMPARE(versionResourceSize(L"/nonexistent/file.exe"), 0u);
    }

    void generatorMatchesTheResourceCompiler()
    {
        VersionResourceInfo info;
        const uint16_t version[4] = { 7, 0, 65535, 12 };
        std::copy(std::begin(version), std::end(version), info.fileVersion);
        std::copy(std::begin(version), std::end(version), info.productVersion);
        // The order matters, since the result is compared byte for byte. The empty strings cover
        // how a value without text is laid out.
        info.strings = { { L"CompanyName", L"Zentrova" }, { L"FileDescription", L"" },
            { L"FileVersion", L"7.0.65535.12" }, { L"OriginalFilename", L"" },
            { L"ProductName", L"Zentrova Test Helper" }, { L"ProductVersion", L"7.0.65535.12" } };
        std::vector<uint8_t> compiled;
        QCOMPARE(readVersionResource(fixture(QStringLiteral("generated")).toStdWString(), &compiled), 0u);
        const std::vector<uint8_t> generated = buildVersionResource(info);
        // Compared as hex so that a failure prints readable text; padding and length words have to
        // match too.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(generated.data()), qsizetype(generated.size())).toHex(),
            QByteArray(reinterpret_cast<const char*>(compiled.data()), qsizetype(compiled.size())).toHex());
    }

    void helperCarriesItsVersionSection()
    {
        const std::wstring helper = QStringLiteral(ZENTROVA_TEST_HELPER).toStdWString();
        const QByteArray bytes = readAll(QStringLiteral(ZENTROVA_TEST_HELPER));
        QVERIFY(hasValidExecutableImageHeader(uint64_t(bytes.size()), readerOf(bytes)));
        std::vector<uint8_t> resource;
        QCOMPARE(readVersionResource(helper, &resource), 0u);
        QCOMPARE(text(resource, L"\\StringFileInfo\\040904b0\\ProductName"), QStringLiteral("Zentrova Test Helper"));
        bool found = false;
        // Here the value exists and is empty, unlike LegalCopyright in the fixture above, which
        // has the same text but isn't found.
        QCOMPARE(text(resource, L"\\StringFileInfo\\040904b0\\OriginalFilename", &found), QString());
        QVERIFY(found);
    }

    void malformedResourcesAreRefusedSafely()
    {
        std::vector<uint8_t> resource;
        QCOMPARE(readVersionResource(fixture(QStringLiteral("version1234")).toStdWString(), &resource), 0u);
        // Every truncation and every corrupted length word either parses or is refused, never read past.
        for (size_t size = 0; size < resource.size(); ++size) {
            // A vector of exactly this size, so the end of the buffer is the end of the cut and
            // the check below can compare pointers against it.
            const std::vector<uint8_t> cut(resource.begin(), resource.begin() + qsizetype(size));
            VersionValue value;
            if (queryVersionValue(cut, L"\\StringFileInfo\\040904b0\\ProductName", &value))
                QVERIFY(value.bytes.data() + value.bytes.size() <= reinterpret_cast<const char*>(cut.data()) + size);
        }
        for (size_t at = 0; at + 1 < resource.size(); at += 2) {
            // The three words stand for a zero length, one too short for a block's own header, and
            // one past the end of the resource.
            for (const uint16_t word : { 0x0000, 0x0001, 0xFFFF }) {
                std::vector<uint8_t> broken = resource;
                broken[at] = uint8_t(word & 0xFF);
                broken[at + 1] = uint8_t(word >> 8);
                VersionValue value;
                if (queryVersionValue(broken, L"\\StringFileInfo\\040904b0\\OriginalFilename", &value))
                    QVERIFY(value.bytes.data() + value.bytes.size()
                        <= reinterpret_cast<const char*>(broken.data()) + broken.size());
                // The result doesn't matter here, since either outcome is allowed; the call just
                // has to return.
                queryVersionValue(broken, L"\\", &value);
            }
        }
        QVERIFY(!queryVersionValue({}, L"\\", nullptr));
    }
};

QTEST_GUILESS_MAIN(TestExecutableImage)
#include "tst_executableimage.moc"

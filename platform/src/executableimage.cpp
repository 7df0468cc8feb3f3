/*
 * Recognises executable files and finds, reads, queries and builds version resources, both in PE
 * images and in 64-bit little-endian ELF files that carry them in a named section. Reading goes
 * from ImageFile through a locate step, which yields an offset and a size, to a byte vector that
 * queryVersionValue walks block by block and versionValueText turns into text.
 * buildVersionResource writes the block layout that parseBlock reads, so the two must change
 * together. The header checks stand apart: they take a reader callback and open no file
 * themselves.
 */
#include "platform/executableimage.h"

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/filecontent.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

// A version resource's length is a 16-bit field; anything far larger is not one.
constexpr uint64_t kMaxResourceSize = 1u << 20;
// Bounds the number of path components that queryVersionValue follows.
constexpr int kMaxBlockDepth = 16;

// Assembled byte by byte, so the pointer may be unaligned and the host's byte order doesn't
// matter. The caller must have checked that both bytes exist.
uint16_t u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit in an int.
uint32_t u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t u64(const uint8_t* p)
{
    return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32);
}

// EM_NONE stands for an architecture outside this list; hasValidHostElfHeader then rejects every
// file.
uint16_t hostElfMachine()
{
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
    return EM_RISCV;
#elif defined(__powerpc64__)
    return EM_PPC64;
#elif defined(__s390x__)
    return EM_S390;
#else
    return EM_NONE;
#endif
}

// A read-only view of one file through pread, closed on destruction.
class ImageFile {
public:
    // Only a regular file is opened, without blocking: a FIFO or device at the path is refused (5).
    explicit ImageFile(const std::wstring& path, FinalLink finalLink)
    {
        if (const uint32_t code = openFileForReading(path, &m_fd, finalLink); code != Error::Success) {
            m_fd = -1;
            m_error = code;
            return;
        }
        struct stat info { };
        if (::fstat(m_fd, &info) != 0) {
            m_error = errorFromErrno(errno);
            ::close(m_fd);
            // isOpen and the destructor test for a descriptor of 0 or more, so it is reset here to
            // prevent a second close of the same number.
            m_fd = -1;
            return;
        }
        // Taken once; the bounds checks in read keep using this size even if the file changes
        // later.
        m_size = static_cast<uint64_t>(info.st_size);
    }
    ~ImageFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    uint32_t error() const { return m_error; }
    uint64_t size() const { return m_size; }

    // Succeeds only when all count bytes were read. A short pread is continued where it stopped,
    // while an error or an early end of file gives false and may leave the buffer partly filled.
    bool read(uint64_t offset, void* buffer, size_t count) const
    {
        // Offsets and counts come from the file, so offset + count could wrap; comparing count
        // with the remainder can't. With a size of 100 and an offset of 96, a count of 4 passes
        // and 5 fails.
        if (m_fd < 0 || offset > m_size || count > m_size - offset)
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(m_fd, out + done, count - done, static_cast<off_t>(offset + done));
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    ImageReader reader() const
    {
        return [this](uint64_t offset, void* buffer, size_t count) { return read(offset, buffer, count); };
    }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    uint32_t m_error = Error::Success;
};

// Where a version resource's bytes lie in the file.
struct ResourceLocation {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Turns an address in the loaded image into a file position by finding the section that covers it.
// For a section at address 0x3000 with raw data at 0x1200, rva 0x3010 gives 0x1210. The position
// isn't compared with the file size here; that happens when it is read.
bool rvaToOffset(const ImageFile& file, uint64_t sectionTable, uint16_t sections, uint32_t rva, uint64_t* offset)
{
    for (uint16_t i = 0; i < sections; ++i) {
        uint8_t header[40];
        if (!file.read(sectionTable + 40ull * i, header, sizeof header))
            return false;
        const uint32_t virtualSize = u32(header + 8);
        const uint32_t virtualAddress = u32(header + 12);
        const uint32_t rawSize = u32(header + 16);
        const uint32_t rawPointer = u32(header + 20);
        // The larger size counts, because either can be the smaller one: raw data is padded to the
        // file alignment, and a section's tail may exist only in memory.
        const uint32_t extent = virtualSize > rawSize ? virtualSize : rawSize;
        if (rva >= virtualAddress && rva - virtualAddress < extent) {
            *offset = static_cast<uint64_t>(rawPointer) + (rva - virtualAddress);
            return true;
        }
    }
    return false;
}

// One level of the resource tree: the entry with the wanted id, or the first entry when id is
// negative. Returns its OffsetToData field.
bool findResourceEntry(const ImageFile& file, uint64_t directory, long id, uint32_t* offsetToData)
{
    uint8_t header[16];
    if (!file.read(directory, header, sizeof header))
        return false;
    // Entries with a name come first and entries with a number follow in the same array, so the
    // loop covers the sum of both counts.
    const uint32_t count = static_cast<uint32_t>(u16(header + 12)) + u16(header + 14);
    // Two 16-bit counts could claim up to 131070 entries; the cap bounds the work.
    for (uint32_t i = 0; i < count && i < 4096; ++i) {
        uint8_t entry[8];
        if (!file.read(directory + 16 + 8ull * i, entry, sizeof entry))
            return false;
        const uint32_t name = u32(entry);
        // The high bit marks an entry identified by a string, which can't match a numeric id. A
        // negative id accepts either kind.
        if (id < 0 || (!(name & 0x80000000u) && name == static_cast<uint32_t>(id))) {
            *offsetToData = u32(entry + 4);
            return true;
        }
    }
    return false;
}

// Descends from the DOS header to the PE header, the data directories, the section table and three
// levels of the resource tree. A read outside the file or an unexpected value gives false, and
// locateVersionResource then tries ELF.
bool locatePeVersionResource(const ImageFile& file, ResourceLocation* location)
{
    uint8_t dos[64];
    if (!file.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const uint32_t peOffset = u32(dos + 60);
    uint8_t coff[24];
    if (!file.read(peOffset, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0)
        return false;
    const uint16_t sections = u16(coff + 6);
    const uint16_t optionalSize = u16(coff + 20);
    // The 64-bit sum can't wrap, however large the peOffset found in the file is.
    const uint64_t optional = peOffset + 24ull;
    uint8_t magicBytes[2];
    if (!file.read(optional, magicBytes, 2))
        return false;
    const uint16_t magic = u16(magicBytes);
    // The number of data directories is stored at 108 in a PE32+ optional header (0x20B) and at 92
    // in a PE32 one (0x10B). Zero marks any other magic as unsupported.
    const uint64_t countField = magic == 0x20B ? 108 : magic == 0x10B ? 92 : 0;
    if (countField == 0)
        return false;
    uint8_t countBytes[4];
    // The resource directory has index 2, so at least three must be declared and must lie within
    // the optional header: PE32 needs 92 + 4 + 24 = 120 bytes, PE32+ needs 136.
    if (!file.read(optional + countField, countBytes, 4) || u32(countBytes) <= 2
        || countField + 4 + 3 * 8 > optionalSize)
        return false;
    uint8_t directory[8];
    if (!file.read(optional + countField + 4 + 2 * 8, directory, sizeof directory))
        return false;
    const uint32_t resourceRva = u32(directory);
    if (resourceRva == 0)
        return false;
    // Section headers follow the optional header, whose length is the one stored in the file.
    const uint64_t sectionTable = optional + optionalSize;
    uint64_t resourceBase = 0;
    if (!rvaToOffset(file, sectionTable, sections, resourceRva, &resourceBase))
        return false;

    // Type RT_VERSION (16), then the VS_VERSION_INFO name (1) or the first, then the first language.
    uint32_t data = 0;
    // A set high bit means that the offset leads to another directory, a clear one that it leads
    // to a data entry. The first two levels must have it set and the third must not. Without that
    // bit, the offset counts from resourceBase.
    if (!findResourceEntry(file, resourceBase, 16, &data) || !(data & 0x80000000u))
        return false;
    const uint64_t names = resourceBase + (data & 0x7FFFFFFFu);
    if (!findResourceEntry(file, names, 1, &data) && !findResourceEntry(file, names, -1, &data))
        return false;
    if (!(data & 0x80000000u))
        return false;
    if (!findResourceEntry(file, resourceBase + (data & 0x7FFFFFFFu), -1, &data) || (data & 0x80000000u))
        return false;
    uint8_t entry[16];
    if (!file.read(resourceBase + data, entry, sizeof entry))
        return false;
    const uint32_t size = u32(entry + 4);
    // Unlike the offsets inside the tree, the data entry's address is relative to the image, so it
    // goes through the section table again.
    if (size == 0 || !rvaToOffset(file, sectionTable, sections, u32(entry), &location->offset))
        return false;
    location->size = size;
    return true;
}

// Looks for a section called kVersionSectionName. The class and byte-order tests matter because
// the field offsets below are those of ELF64 and the integer readers are little-endian.
bool locateElfVersionSection(const ImageFile& file, ResourceLocation* location)
{
    uint8_t header[64];
    if (!file.read(0, header, sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0
        || header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB)
        return false;
    const uint64_t sectionTable = u64(header + 0x28);
    const uint16_t entrySize = u16(header + 0x3A);
    const uint16_t count = u16(header + 0x3C);
    const uint16_t namesIndex = u16(header + 0x3E);
    // An entry size above 64 is accepted and used as the stride, though only 64 bytes of each
    // entry are read. The index test also rejects a count of zero.
    if (entrySize < 64 || namesIndex >= count)
        return false;
    auto section = [&](uint16_t index, uint8_t* out) {
        return file.read(sectionTable + static_cast<uint64_t>(entrySize) * index, out, 64);
    };
    uint8_t names[64];
    if (!section(namesIndex, names))
        return false;
    const uint64_t namesOffset = u64(names + 0x18);
    const uint64_t namesSize = u64(names + 0x20);
    const std::string wanted = kVersionSectionName;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t entry[64];
        if (!section(i, entry))
            return false;
        const uint32_t nameOffset = u32(entry);
        // A section without file content, or whose name starts too near the end of the name table,
        // is skipped instead of ending the search. The subtraction can't wrap, since nameOffset is
        // below namesSize by then.
        if (u32(entry + 4) == SHT_NOBITS || nameOffset >= namesSize || namesSize - nameOffset < wanted.size() + 1)
            continue;
        // One byte more than the wanted name is read to check the terminator, so a longer name
        // with the same beginning doesn't match.
        std::string name(wanted.size() + 1, '\0');
        if (!file.read(namesOffset + nameOffset, name.data(), name.size()))
            return false;
        if (name.compare(0, wanted.size(), wanted) == 0 && name.back() == '\0') {
            location->offset = u64(entry + 0x18);
            location->size = u64(entry + 0x20);
            // The first match decides: if that section is empty, no later one is tried.
            return location->size > 0;
        }
    }
    return false;
}

// The size limit covers both formats. It bounds the buffer in readVersionResource to 1 MiB and
// keeps the 32-bit cast in versionResourceSize lossless.
bool locateVersionResource(const ImageFile& file, ResourceLocation* location)
{
    if (!file.isOpen())
        return false;
    const bool found = locatePeVersionResource(file, location) || locateElfVersionSection(file, location);
    return found && location->size <= kMaxResourceSize;
}

// One VS_VERSIONINFO block inside [begin, end) of the resource.
struct Block {
    // Positions count from the start of the whole resource, not of the block, so nested blocks
    // need no conversion.
    size_t begin = 0;
    size_t end = 0;
    std::u16string key;
    size_t valueBegin = 0;
    // As stored: UTF-16 units for text, bytes for binary data.
    uint16_t valueLength = 0;
    bool isText = false;
    size_t childrenBegin = 0;
};

size_t align4(size_t offset)
{
    return (offset + 3) & ~size_t(3);
}

// Reads one block's header and key and works out where its value and children lie, without
// descending. The limit must not exceed data.size(), as no other bound is checked. After a failure
// the block may be partly filled.
bool parseBlock(const std::vector<uint8_t>& data, size_t begin, size_t limit, Block* block)
{
    if (begin + 6 > limit)
        return false;
    const uint16_t length = u16(data.data() + begin);
    // The minimum of 6 covers the header and also guarantees that the sibling loop in
    // queryVersionValue moves forward.
    if (length < 6 || begin + length > limit)
        return false;
    block->begin = begin;
    block->end = begin + length;
    block->valueLength = u16(data.data() + begin + 2);
    block->isText = u16(data.data() + begin + 4) == 1;
    block->key.clear();
    size_t position = begin + 6;
    for (;;) {
        // The key's terminator must lie inside the block, or the parse fails.
        if (position + 2 > block->end)
            return false;
        const char16_t unit = u16(data.data() + position);
        position += 2;
        if (unit == 0)
            break;
        block->key.push_back(unit);
    }
    block->valueBegin = std::min(align4(position), block->end);
    const size_t valueBytes = block->isText ? size_t(block->valueLength) * 2 : block->valueLength;
    // For a text block at 0 with key "A" and a value length of 2, the key ends at 10, the value
    // starts at 12 and the children at 16. Both starts are clamped, because the padding may lie
    // beyond the block's end.
    block->childrenBegin = std::min(align4(block->valueBegin + valueBytes), block->end);
    return true;
}

// Folds single UTF-16 units; outside ASCII the result depends on the current C locale.
char16_t foldCase(char16_t unit)
{
    return static_cast<char16_t>(towlower(static_cast<wint_t>(unit)));
}

bool keyEquals(const std::u16string& key, std::wstring_view wanted)
{
    if (key.size() != wanted.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (foldCase(key[i]) != foldCase(static_cast<char16_t>(wanted[i])))
            return false;
    return true;
}

// UTF-16LE bytes of a text, as the resource compiler stores it.
void appendText(std::vector<uint8_t>* out, std::wstring_view text)
{
    auto unit = [out](uint32_t value) {
        out->push_back(static_cast<uint8_t>(value & 0xFF));
        out->push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    };
    for (wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        // A code point from 0x10000 up needs two units: 0x1F600 leaves 0xF600 after the
        // subtraction and becomes 0xD83D, 0xDE00.
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    // Written even for an empty text, since parseBlock needs it to find the end of a key.
    unit(0);
}

void put16(std::vector<uint8_t>* out, size_t at, uint32_t value)
{
    (*out)[at] = static_cast<uint8_t>(value & 0xFF);
    (*out)[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

void append32(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

// Alignment counts from the start of the vector, which agrees with align4 as long as the resource
// starts at index 0.
void padTo4(std::vector<uint8_t>* out)
{
    while (out->size() % 4)
        out->push_back(0);
}

// Writes one block: header, key, value, then the children written by addChildren; the length
// field covers everything up to the last child, without trailing padding.
template<typename Children>
void writeBlock(std::vector<uint8_t>* out, std::wstring_view key, const std::vector<uint8_t>& value,
    uint16_t valueLength, bool isText, Children addChildren)
{
    // Padding is added before the block, so it counts towards the parent's length and not towards
    // the previous sibling's.
    padTo4(out);
    const size_t begin = out->size();
    // The length isn't known until the children are written, so its two bytes stay zero until the
    // last step.
    out->resize(begin + 6, 0);
    put16(out, begin + 2, valueLength);
    put16(out, begin + 4, isText ? 1 : 0);
    appendText(out, key);
    if (!value.empty()) {
        padTo4(out);
        out->insert(out->end(), value.begin(), value.end());
    }
    addChildren();
    // The field has 16 bits, so a block together with its children must stay below 65536 bytes.
    put16(out, begin, static_cast<uint32_t>(out->size() - begin));
}

} // namespace

// Looks at header fields only, so true means that the file has the form of a PE image, not that it
// can run. An empty reader gives false.
bool hasValidPeHeader(uint64_t fileSize, const ImageReader& read)
{
    uint8_t dos[64];
    if (fileSize < 1024 || !read || !read(0, dos, sizeof dos))
        return false;
    if (dos[0] != 0x4D || dos[1] != 0x5A)
        return false;
    const uint32_t peOffset = u32(dos + 60);
    // The minimum file size keeps this subtraction from wrapping. The 26 bytes are the signature,
    // the 20-byte COFF header and the magic.
    if (peOffset < 64 || peOffset > fileSize - 26)
        return false;
    uint8_t header[26];
    if (!read(peOffset, header, sizeof header))
        return false;
    if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0)
        return false;
    const uint16_t machine = u16(header + 4);
    const uint16_t sections = u16(header + 6);
    const uint16_t optionalSize = u16(header + 20);
    const uint16_t magic = u16(header + 24);
    return machine != 0 && sections >= 1 && sections <= 96 && optionalSize >= 96 && (magic == 0x10B || magic == 0x20B);
}

bool hasValidHostElfHeader(uint64_t fileSize, const ImageReader& read)
{
    uint8_t header[64];
    if (fileSize < 1024 || !read || !read(0, header, sizeof header))
        return false;
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0 || header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB)
        return false;
    const uint16_t type = u16(header + 0x10);
    const uint16_t machine = u16(header + 0x12);
    // Position-independent executables have type ET_DYN, so it must be accepted; shared libraries
    // pass for the same reason.
    if ((type != ET_EXEC && type != ET_DYN) || machine == EM_NONE || machine != hostElfMachine())
        return false;
    const uint64_t programHeaders = u64(header + 0x20);
    const uint16_t entrySize = u16(header + 0x36);
    const uint16_t count = u16(header + 0x38);
    if (count == 0 || entrySize < sizeof(Elf64_Phdr) || programHeaders < sizeof header || programHeaders > fileSize)
        return false;
    // programHeaders is at most fileSize by now, so the subtraction can't wrap, and the product of
    // two 16-bit numbers fits easily.
    return static_cast<uint64_t>(entrySize) * count <= fileSize - programHeaders;
}

bool hasValidExecutableImageHeader(uint64_t fileSize, const ImageReader& read)
{
    if (hasValidPeHeader(fileSize, read))
        return true;
#if defined(__linux__)
    return hasValidHostElfHeader(fileSize, read);
#else
    return false;
#endif
}

// Zero covers a file that can't be opened as well as one without version data; readVersionResource
// tells them apart.
uint32_t versionResourceSize(const std::wstring& path, FinalLink finalLink)
{
    const ImageFile file(path, finalLink);
    ResourceLocation location;
    return locateVersionResource(file, &location) ? static_cast<uint32_t>(location.size) : 0;
}

uint32_t readVersionResource(const std::wstring& path, std::vector<uint8_t>* resource, FinalLink finalLink)
{
    // Taken before the file is opened, so a fault can be injected even for a path that doesn't
    // exist.
    if (const uint32_t fault = Faults::take("file.readVersionResource", path))
        return fault;
    const ImageFile file(path, finalLink);
    if (!file.isOpen())
        return file.error();
    ResourceLocation location;
    if (!locateVersionResource(file, &location))
        return 1813; // ERROR_RESOURCE_TYPE_NOT_FOUND
    std::vector<uint8_t> bytes(location.size);
    // The located range may reach past the end of a truncated file, which shows only in this read.
    if (!file.read(location.offset, bytes.data(), bytes.size()))
        return Error::HandleEof;
    // A null resource is allowed and just tests that the data can be read. On failure the caller's
    // vector is left untouched.
    if (resource)
        *resource = std::move(bytes);
    return Error::Success;
}

// Follows a path such as \StringFileInfo\040904b0\FileVersion, one component per level, ignoring
// case. An empty path or a lone separator selects the root block's value; the root's own key isn't
// compared.
bool queryVersionValue(const std::vector<uint8_t>& resource, std::wstring_view subBlock, VersionValue* value)
{
    Block block;
    if (!parseBlock(resource, 0, resource.size(), &block))
        return false;
    size_t start = 0;
    int depth = 0;
    while (start < subBlock.size()) {
        if (subBlock[start] == L'\\' || subBlock[start] == L'/') {
            ++start;
            continue;
        }
        size_t stop = start;
        while (stop < subBlock.size() && subBlock[stop] != L'\\' && subBlock[stop] != L'/')
            ++stop;
        const std::wstring_view wanted = subBlock.substr(start, stop - start);
        start = stop;
        if (++depth > kMaxBlockDepth)
            return false;
        bool found = false;
        Block child;
        // Siblings start at the next multiple of four after the previous child. Each must fit
        // inside its parent, so a malformed child fails the query even if a later sibling would
        // match.
        for (size_t position = block.childrenBegin; position < block.end; position = align4(child.end)) {
            if (!parseBlock(resource, position, block.end, &child))
                return false;
            if (keyEquals(child.key, wanted)) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
        block = child;
    }
    // A block that exists without a value gives false, just like a missing one.
    if (block.valueLength == 0)
        return false;
    // Text runs to the block's end whatever its stored length says, and versionValueText cuts it
    // at the first zero unit. Binary data is limited to its stored length.
    const size_t valueEnd = block.isText ? block.end : std::min(block.end, block.valueBegin + block.valueLength);
    if (block.valueBegin >= valueEnd)
        return false;
    if (value) {
        // The view points into resource, so it is valid only while that vector lives and isn't
        // modified.
        value->bytes = std::string_view(
            reinterpret_cast<const char*>(resource.data()) + block.valueBegin, valueEnd - block.valueBegin);
        value->length = block.valueLength;
        value->isText = block.isText;
    }
    return true;
}

std::wstring versionValueText(const VersionValue& value)
{
    std::u16string units;
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.bytes.data());
    for (size_t i = 0; i + 1 < value.bytes.size(); i += 2) {
        const char16_t unit = u16(bytes + i);
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    std::wstring text;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        // A surrogate pair becomes one character: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. An unpaired half is passed on as it is.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00
            && units[i + 1] < 0xE000) {
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            ++i;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return text;
}

// Nests the blocks through callbacks, so a parent's length is filled in after its children are
// complete.
std::vector<uint8_t> buildVersionResource(const VersionResourceInfo& info)
{
    std::vector<uint8_t> fixed;
    // The fixed part begins with its signature and structure version and comes to 13 values of
    // four bytes, 52 in all.
    append32(&fixed, 0xFEEF04BD);
    append32(&fixed, 0x00010000);
    // Two 16-bit parts share one value with the more significant first, so 1.2 gives 0x00010002.
    append32(&fixed, (uint32_t(info.fileVersion[0]) << 16) | info.fileVersion[1]);
    append32(&fixed, (uint32_t(info.fileVersion[2]) << 16) | info.fileVersion[3]);
    append32(&fixed, (uint32_t(info.productVersion[0]) << 16) | info.productVersion[1]);
    append32(&fixed, (uint32_t(info.productVersion[2]) << 16) | info.productVersion[3]);
    append32(&fixed, info.fileFlagsMask);
    append32(&fixed, info.fileFlags);
    append32(&fixed, info.fileOs);
    append32(&fixed, info.fileType);
    append32(&fixed, info.fileSubtype);
    append32(&fixed, 0);
    append32(&fixed, 0);

    // Eight hex digits and the terminator: language 0x0409 with code page 0x04B0 gives "040904b0".
    wchar_t tableKey[9];
    std::swprintf(tableKey, 9, L"%04x%04x", info.language, info.codePage);

    std::vector<uint8_t> out;
    writeBlock(&out, L"VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), false, [&] {
        writeBlock(&out, L"StringFileInfo", {}, 0, true, [&] {
            writeBlock(&out, tableKey, {}, 0, true, [&] {
                for (const auto& [name, text] : info.strings) {
                    std::vector<uint8_t> value;
                    appendText(&value, text);
                    // A text length counts UTF-16 units with the terminator, so "1.0" is stored
                    // with length 4.
                    writeBlock(&out, name, value, static_cast<uint16_t>(value.size() / 2), true, [] {});
                }
            });
        });
        if (info.withTranslation) {
            writeBlock(&out, L"VarFileInfo", {}, 0, true, [&] {
                std::vector<uint8_t> translation;
                translation.push_back(static_cast<uint8_t>(info.language & 0xFF));
                translation.push_back(static_cast<uint8_t>(info.language >> 8));
                translation.push_back(static_cast<uint8_t>(info.codePage & 0xFF));
                translation.push_back(static_cast<uint8_t>(info.codePage >> 8));
                // This block is binary, so its length of 4 counts bytes: the language, then the
                // code page.
                writeBlock(&out, L"Translation", translation, 4, false, [] {});
            });
        }
    });
    return out;
}

} // namespace Platform

#pragma once

#include "platform/filecontent.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Executable images and their version resources. The PE rules and the VS_VERSIONINFO layout
// are the Windows ones, read from the file's bytes on any host. On a Linux host an ELF
// executable of the host is an executable image too; its VS_VERSIONINFO bytes live in the
// section kVersionSectionName.
namespace Platform {

constexpr const char* kVersionSectionName = ".zv_version";

// Reads exactly count bytes at offset; false when fewer are available or seeking fails.
using ImageReader = std::function<bool(uint64_t offset, void* buffer, size_t count)>;

// The PE header rules: at least 1,024 bytes; "MZ"; a PE header offset from 64 to size - 26;
// "PE\0\0"; a machine; 1 to 96 sections; an optional header of at least 96 bytes whose magic
// is 0x10B or 0x20B. Reads 64 bytes, then 26.
bool hasValidPeHeader(uint64_t fileSize, const ImageReader& read);

// An ELF executable of this host: at least 1,024 bytes, "\x7fELF", 64-bit little-endian, type
// EXEC or DYN, the host's machine, program headers inside the file. Reads 64 bytes.
bool hasValidHostElfHeader(uint64_t fileSize, const ImageReader& read);

// PE, or on a Linux host the host's ELF.
bool hasValidExecutableImageHeader(uint64_t fileSize, const ImageReader& read);

// GetFileVersionInfoSizeW: the size of the file's version resource, 0 when it has none or the
// file cannot be read. Only a regular file is read (openFileForReading): never a FIFO or device.
uint32_t versionResourceSize(const std::wstring& path, FinalLink finalLink = FinalLink::Follow);

// GetFileVersionInfoW: the version resource's bytes. Fault table: "file.readVersionResource",
// target the path.
uint32_t readVersionResource(
    const std::wstring& path, std::vector<uint8_t>* resource, FinalLink finalLink = FinalLink::Follow);

// One value found by queryVersionValue: its bytes up to the end of its block, and the length
// VerQueryValueW reports (characters for text, bytes for binary values).
struct VersionValue {
    std::string_view bytes;
    uint32_t length = 0;
    bool isText = false;
};

// VerQueryValueW on a version resource: "\" is the fixed file information, other sub-blocks
// are "\"-separated block keys ("\VarFileInfo\Translation", "\StringFileInfo\040904b0\Name"),
// matched without regard to case. False when the block is missing or the bytes are malformed.
bool queryVersionValue(const std::vector<uint8_t>& resource, std::wstring_view subBlock, VersionValue* value);

// A text value: UTF-16LE up to its NUL or the end of its bytes.
std::wstring versionValueText(const VersionValue& value);

// What a VERSIONINFO resource states; buildVersionResource lays it out as the resource
// compiler does.
struct VersionResourceInfo {
    uint16_t fileVersion[4] = { 0, 0, 0, 0 };
    uint16_t productVersion[4] = { 0, 0, 0, 0 };
    uint32_t fileFlagsMask = 0x3F;
    uint32_t fileFlags = 0;
    uint32_t fileOs = 0x40004; // VOS_NT_WINDOWS32
    uint32_t fileType = 1; // VFT_APP
    uint32_t fileSubtype = 0;
    uint16_t language = 0x0409;
    uint16_t codePage = 1200;
    std::vector<std::pair<std::wstring, std::wstring>> strings; // in order
    bool withTranslation = true;
};

std::vector<uint8_t> buildVersionResource(const VersionResourceInfo& info);

} // namespace Platform

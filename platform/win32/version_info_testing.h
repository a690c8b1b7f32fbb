// Builds version blocks and files that carry them, for tests: one root with the fixed file
// information, "\StringFileInfo\040904b0\FileVersion" and "\VarFileInfo\Translation".
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/version_info.h"

namespace plat::testing {

// Works from the inside out: a block's length includes its children, so these are built first and
// passed in as finished bytes.
class VersionBlockWriter {
public:
    // A block with `key`, a binary (type 0) or text (type 1) value and the given children.
    static std::vector<std::uint8_t> Block(const std::u16string& key, const std::vector<std::uint8_t>& value,
                                           bool text, const std::vector<std::vector<std::uint8_t>>& children) {
        // Room for the three header words, which are filled in last, when the total size is known.
        std::vector<std::uint8_t> out(6, 0);
        for (char16_t c : key) Put16(&out, c);
        Put16(&out, 0);
        // Padding counts from this block's start. It stays right inside a parent, because children
        // are inserted at multiples of four.
        Pad(&out);
        out.insert(out.end(), value.begin(), value.end());
        Pad(&out);
        for (const auto& child : children) {
            out.insert(out.end(), child.begin(), child.end());
            Pad(&out);
        }
        // A text value counts UTF-16 units: 30 bytes give 15.
        const std::size_t valueLength = text ? value.size() / 2 : value.size();
        // The field has 16 bits, so a block must stay below 65536 bytes.
        Set16(&out, 0, static_cast<std::uint16_t>(out.size()));
        Set16(&out, 2, static_cast<std::uint16_t>(valueLength));
        Set16(&out, 4, text ? 1 : 0);
        return out;
    }

    static std::vector<std::uint8_t> Text(const std::u16string& text) {
        std::vector<std::uint8_t> out;
        for (char16_t c : text) Put16(&out, c);
        // The terminator belongs to the value and is counted in its length.
        Put16(&out, 0);
        return out;
    }

    // The standard block for file version ms.ls (and the same product version).
    static std::vector<std::uint8_t> Standard(DWORD ms, DWORD ls, const std::u16string& fileVersion) {
        VS_FIXEDFILEINFO fixed{};
        fixed.dwSignature = VS_FFI_SIGNATURE;
        fixed.dwStrucVersion = 0x10000;
        fixed.dwFileVersionMS = fixed.dwProductVersionMS = ms;
        fixed.dwFileVersionLS = fixed.dwProductVersionLS = ls;
        // The struct's bytes are copied as they lie in memory, which gives the little-endian
        // layout on a little-endian host.
        std::vector<std::uint8_t> fixedBytes(sizeof fixed);
        std::memcpy(fixedBytes.data(), &fixed, sizeof fixed);
        // The words 0x0409 and 0x04B0, low byte first; together they spell the key "040904b0" used
        // below.
        const std::vector<std::uint8_t> translation = {0x09, 0x04, 0xB0, 0x04};
        return Block(u"VS_VERSION_INFO", fixedBytes, false,
                     {Block(u"StringFileInfo", {}, true,
                            {Block(u"040904b0", {}, true, {Block(u"FileVersion", Text(fileVersion), true, {})})}),
                      Block(u"VarFileInfo", {}, true, {Block(u"Translation", translation, false, {})})});
    }

    // `block` followed by the trailer.
    static std::vector<std::uint8_t> WithTrailer(const std::vector<std::uint8_t>& block) {
        std::vector<std::uint8_t> out = block;
        const auto n = static_cast<std::uint32_t>(block.size());
        // Low byte first: a size of 0x0234 is written as 34 02 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        // Going through std::string leaves out the literal's terminating zero, so exactly eight
        // bytes follow the length.
        for (char c : std::string("VLMVINFO")) out.push_back(static_cast<std::uint8_t>(c));
        return out;
    }

    // Writes `prefix` bytes of content, then the block and its trailer, to the host path.
    static void WriteFile(const std::string& host, const std::vector<std::uint8_t>& block,
                          const std::string& prefix = "\x7f" "ELF content") {
        std::ofstream file(host, std::ios::binary);
        // Content before the block means that a reader has to find it from the end of the file.
        file << prefix;
        const std::vector<std::uint8_t> tail = WithTrailer(block);
        file.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }

private:
    static void Put16(std::vector<std::uint8_t>* out, char16_t c) {
        out->push_back(static_cast<std::uint8_t>(c & 0xFF));
        out->push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // Overwrites two bytes that must already exist.
    static void Set16(std::vector<std::uint8_t>* out, std::size_t at, std::uint16_t v) {
        (*out)[at] = static_cast<std::uint8_t>(v & 0xFF);
        (*out)[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    static void Pad(std::vector<std::uint8_t>* out) {
        while (out->size() % 4 != 0) out->push_back(0);
    }
};

}  // namespace plat::testing

/*
 * Tests the lookup of version blocks in files and the walk through a block's children. The tests
 * write host files whose blocks and trailers come from VersionBlockWriter, then ask for the size,
 * fetch the bytes and query values in them, as a caller of the API does. Blocks damaged at chosen
 * offsets go to the checking functions straight from memory, without a file.
 */
#include "platform/win32/version_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/version_info_testing.h"

namespace {

using plat::testing::VersionBlockWriter;

class VersionInfo : public plat::testing::TempDirTest {
protected:
    // Widens byte by byte, which is right for ASCII paths.
    std::u16string Path(const std::string& name) const {
        const std::string host = Host(name);
        return std::u16string(host.begin(), host.end());
    }
};

TEST_F(VersionInfo, FileWithABlockAnswersItsValues) {
    VersionBlockWriter::WriteFile(Host("d3d8.dll"), VersionBlockWriter::Standard(0x00050001, 0x0A280371, u"5.01.2600.0881"));
    // Starts at 7 so that the later check for 0 proves the write.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(Path("d3d8.dll").c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(Path("d3d8.dll").c_str(), 0, size, data.data()));

    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), u"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00050001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x0A280371u);

    ASSERT_TRUE(VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(length, 4u);
    // The case differs from the stored "StringFileInfo" and "040904b0", which shows that keys
    // match regardless of it.
    ASSERT_TRUE(VerQueryValueW(data.data(), u"\\stringfileinfo\\040904B0\\FileVersion", &value, &length));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"5.01.2600.0881");
    EXPECT_EQ(length, 15u);  // characters with the terminator

    // A missing name, a missing top-level block, and a block that exists but has no value of its
    // own.
    for (const char16_t* missing : {u"\\StringFileInfo\\040904b0\\ProductName", u"\\Nothing", u"\\StringFileInfo"}) {
        EXPECT_FALSE(VerQueryValueW(data.data(), missing, &value, &length)) << std::string(missing, missing + 5);
    }
}

TEST_F(VersionInfo, FilesWithoutABlock) {
    std::ofstream(Host("plain.dll")) << "no version information here at all";
    // Three bytes, fewer than the 12-byte trailer needs.
    std::ofstream(Host("short")) << "abc";
    // The tag without a block that fits.
    std::ofstream(Host("lying"), std::ios::binary) << std::string("\xFF\xFF\x00\x00VLMVINFO", 12);
    // The length in "lying" is 65535, which passes the upper limit, but no byte precedes the
    // trailer, so it fails against the file size.
    for (const char* name : {"plain.dll", "short", "lying"}) {
        DWORD handle = 7;
        EXPECT_EQ(GetFileVersionInfoSizeW(Path(name).c_str(), &handle), 0u) << name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND)) << name;
        std::uint8_t buffer[64];
        EXPECT_FALSE(GetFileVersionInfoW(Path(name).c_str(), 0, sizeof buffer, buffer)) << name;
    }
    EXPECT_EQ(GetFileVersionInfoSizeW(Path("absent.dll").c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // The null buffer is refused before the file is looked at.
    EXPECT_FALSE(GetFileVersionInfoW(Path("plain.dll").c_str(), 0, 4, nullptr));
}

TEST_F(VersionInfo, MalformedBlocksAreRefused) {
    const std::vector<std::uint8_t> good = VersionBlockWriter::Standard(0x00040008, 0x00000190, u"4.08.0000.0400");
    std::size_t offset = 0, length = 0;
    const std::vector<std::uint8_t> file = VersionBlockWriter::WithTrailer(good);
    ASSERT_TRUE(plat::FindVersionBlock(file.data(), file.size(), &offset, &length));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, good.size());

    // Each corruption in turn: a child longer than its parent, a key without its terminator,
    // a value beyond the block, an unknown type, a root length that disagrees with the trailer.
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    // The root's header and key take 38 bytes, padded to 40, and the fixed information takes 52
    // more, so the first child starts at 92, or 0x5C. Its length becomes 4095, far past the root's
    // end.
    const Case cases[] = {
        {"root length", 0, {0x10, 0x00}},
        {"value length", 2, {0xFF, 0x7F}},
        {"type", 4, {0x05, 0x00}},
        {"first child length", 0x5C, {0xFF, 0x0F}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
        const std::vector<std::uint8_t> badFile = VersionBlockWriter::WithTrailer(bad);
        EXPECT_FALSE(plat::FindVersionBlock(badFile.data(), badFile.size(), &offset, &length)) << c.what;
        LPVOID value = nullptr;
        UINT units = 0;
        // The case at offset 0 skips the query: it is about the disagreement with the trailer,
        // which VerQueryValueW does not see.
        EXPECT_FALSE(c.at != 0 && VerQueryValueW(bad.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &units))
            << c.what;
    }
    // A key that runs to the end of its block.
    std::vector<std::uint8_t> unterminated = VersionBlockWriter::Block(u"KEY", {}, false, {});
    unterminated.resize(10);  // the header and "KE", no terminator
    // The length must match the shortened data, so that the missing terminator is what gets the
    // block refused.
    unterminated[0] = 10;
    EXPECT_FALSE(plat::VersionBlockValid(unterminated.data(), unterminated.size()));
    LPVOID value = nullptr;
    UINT units = 0;
    EXPECT_FALSE(VerQueryValueW(unterminated.data(), u"\\", &value, &units));
    EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &value, &units));
}

}  // namespace

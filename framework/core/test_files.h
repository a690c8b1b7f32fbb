// Test support of the core tests that read files back: the whole content of an ICoFile and the
// text of a log file. Header-only; uses GoogleTest assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/include/velmora/file.h"
#include "platform/win32/wstr.h"

namespace velmora::testing {

// The whole content of `file` as bytes.
inline std::string FileBytes(ICoFile* file) {
    ULONGLONG size = 0;
    EXPECT_EQ(file->GetSize(&size), S_OK);
    if (size == 0) return "";
    const BYTE* data = file->LoadData(0, static_cast<DWORD>(size));
    EXPECT_NE(data, nullptr);
    if (data == nullptr) return "";
    std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    file->UnloadData();
    return out;
}

// The lines of a log file's bytes (UTF-16LE after its mark, lines ending CR LF) as UTF-8.
inline std::vector<std::string> LogLines(const std::string& bytes) {
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text += static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | static_cast<BYTE>(bytes[i + 1]) << 8);
    }
    const std::string all = plat::ToUtf8(text);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(all.substr(start, end - start));
    }
    return lines;
}

}  // namespace velmora::testing

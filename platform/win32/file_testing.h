// Test support for the file, path and find tests: a fixture that makes its own temporary
// directory (mkdtemp) and removes it, with helpers that name places in it as Windows paths and
// as host paths, and read or write host files directly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

namespace plat::testing {

inline std::u16string W(const std::string& utf8) { return FromUtf8(utf8); }

inline void WriteHostFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool HostExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Runs each test in a fresh temporary directory. Host(rel) names a place in it for the host;
// Win(rel) names the same place with '\' separators after the directory, as callers write it.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora_file_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = std::filesystem::canonical(tmpl).string();  // as getcwd would spell it
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Host(const std::string& rel = "") const { return rel.empty() ? dir_ : dir_ + "/" + rel; }
    std::u16string Win(const std::string& rel = "") const {
        std::u16string out = W(dir_);
        if (!rel.empty()) out += u'\\' + W(rel);
        for (size_t i = W(dir_).size(); i < out.size(); ++i) {
            if (out[i] == u'/') out[i] = u'\\';
        }
        return out;
    }

    HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition = OPEN_EXISTING,
                DWORD share = FILE_SHARE_READ) {
        return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    std::string dir_;
};

}  // namespace plat::testing

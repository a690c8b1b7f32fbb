/*
 * Checks the decoding of text files in two ways: as a pure function on byte strings, and as a full
 * load through the framework's file, memory and log services. The load tests mostly write a host
 * file into a temporary directory, load it by its framework path, then compare the memory file's
 * bytes and the log, which is closed before it is read back. One test puts a stub in place of the
 * file system, to keep hold of the source block and to choose how the open fails. The ANSI code
 * page comes from a setting override, so the tests that set it use the fixture, whose teardown
 * clears it.
 */
#include "framework/base/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/published.h"
#include "framework/core/report.h"
#include "framework/core/test_files.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;
using velmora::DecodedText;
using velmora::DecodeText;
using velmora::LoadTextFile;
using velmora::testing::FileBytes;

// Takes integers so that a case can hold 0 bytes and values above 0x7F, which a plain string
// literal would end at or need escapes for.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

// The span only views the string's buffer: `bytes` must outlive it and stay unchanged while it is
// in use.
std::span<const BYTE> Span(const std::string& bytes) {
    return {reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()};
}

class TextFileTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The framework is created before its published services are fetched. A failed assertion
        // leaves SetUp at once, so OpenLog is not reached with a null service.
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        services_ = velmora::Published();
        ASSERT_NE(services_.fileSystem, nullptr);
        ASSERT_NE(services_.memory, nullptr);
        ASSERT_NE(services_.log, nullptr);
        OpenLog();
        // Without date and time a log line is the same on every run, so the tests can compare it
        // whole.
        services_.log->EnableDate(false);
        services_.log->EnableTime(false);
    }
    void TearDown() override {
        // Cleared here so that a code page set by one test, even one that failed halfway, does not
        // reach the next.
        plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
        framework_.Reset();
        TempDirTest::TearDown();
    }

    // The framework path of the host file `name` in the test's directory.
    std::u16string PathOf(const std::string& name) const { return u"com:" + plat::FromUtf8(Host(name)); }

    // Opens a new log file of its own in the test's directory.
    void OpenLog() {
        // The index goes up first, so the names run log1.txt, log2.txt and so on, and each log
        // starts without the lines of the one before.
        logName_ = "log" + std::to_string(++logIndex_) + ".txt";
        ASSERT_EQ(services_.log->Create(PathOf(logName_).c_str()), S_OK);
    }

    // The lines of the log file so far (UTF-8); the log is closed.
    std::string TakeLog() {
        // Closed first, so that the file is complete when it is read. A test that wants to log
        // again after this has to call OpenLog.
        EXPECT_EQ(static_cast<velmora::CCoReport*>(services_.log)->Close(), S_OK);
        const std::string bytes = plat::testing::ReadHostFile(Host(logName_));
        std::u16string text;
        // Starts at 2 to step over the byte-order mark and takes whole pairs only; a file of fewer
        // than 4 bytes gives an empty string.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            // Low byte first: 2D 4E gives 0x2D | 0x4E << 8 = 0x4E2D. The casts to BYTE keep a char
            // above 0x7F from being sign-extended and setting the high bits.
            text += static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | static_cast<BYTE>(bytes[i + 1]) << 8);
        }
        return plat::ToUtf8(text);
    }

    ComPtr<IVelmora> framework_;
    velmora::PublishedServices services_;
    // The log opened last, which is the one TakeLog reads.
    std::string logName_;
    int logIndex_ = 0;
};

TEST_F(TextFileTest, EveryEncodingLoadsAsUtf16WithOneZeroCharacter) {
    // The case "mark alone 936" shows the 4-byte minimum of the UTF-8 mark: EF BB BF is only 3
    // bytes, so it is read as code page 936, where EF BB is one character (U+9518) and BF is a
    // lead byte cut off at offset 2. That gives one U+FFFD and a warning.
    struct Case {
        const char* name;
        const char* codePage;  // the ANSI code page in effect
        std::string file;
        // Includes the final 0 character. For FE FF 4E 2D 00 41 the mark is dropped and each pair
        // swapped, giving 2D 4E 41 00, and then 00 00 ends the text.
        std::string text;     // the memory file's bytes
        // Offsets count from the start of the file, mark included: in EF BB BF 41 FF 42 C3 the bad
        // bytes are FF at 4 and C3 at 6, hence 2 bytes, the first at 4. A U+FFFD properly encoded
        // in the file is text and must give no warning.
        std::string warning;  // the part of the warning line after the path, "" for none
    } cases[] = {
        {"FF FE A", "936", Bytes({0xFF, 0xFE, 0x41, 0x00}), Bytes({0x41, 0, 0, 0}), ""},
        {"FE FF A", "936", Bytes({0xFE, 0xFF, 0x00, 0x41}), Bytes({0x41, 0, 0, 0}), ""},
        {"FE FF two units", "936", Bytes({0xFE, 0xFF, 0x4E, 0x2D, 0x00, 0x41}), Bytes({0x2D, 0x4E, 0x41, 0, 0, 0}), ""},
        {"FF FE alone", "936", Bytes({0xFF, 0xFE}), Bytes({0, 0}), ""},
        {"UTF-8 mark A", "936", Bytes({0xEF, 0xBB, 0xBF, 0x41}), Bytes({0x41, 0, 0, 0}), ""},
        {"mark alone 1252", "1252", Bytes({0xEF, 0xBB, 0xBF}), Bytes({0xEF, 0, 0xBB, 0, 0xBF, 0, 0, 0}), ""},
        {"mark alone 936", "936", Bytes({0xEF, 0xBB, 0xBF}), Bytes({0x18, 0x95, 0xFD, 0xFF, 0, 0}),
         ": 1 byte(s) that are not text in its encoding replaced, the first at offset 2"},
        {"CP936 without mark", "936", Bytes({0xD6, 0xD0, 0xCE, 0xC4}), Bytes({0x2D, 0x4E, 0x87, 0x65, 0, 0}), ""},
        {"UTF-8 with mark", "936", Bytes({0xEF, 0xBB, 0xBF, 0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}),
         Bytes({0x2D, 0x4E, 0x87, 0x65, 0, 0}), ""},
        {"invalid UTF-8", "936", Bytes({0xEF, 0xBB, 0xBF, 0x41, 0xFF, 0x42, 0xC3}),
         Bytes({0x41, 0, 0xFD, 0xFF, 0x42, 0, 0xFD, 0xFF, 0, 0}),
         ": 2 byte(s) that are not text in its encoding replaced, the first at offset 4"},
        {"odd FF FE", "936", Bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}), Bytes({0x41, 0, 0, 0}),
         ": 1 byte(s) that are not text in its encoding replaced, the first at offset 4"},
        {"odd FE FF", "936", Bytes({0xFE, 0xFF, 0x00, 0x41, 0x00}), Bytes({0x41, 0, 0, 0}),
         ": 1 byte(s) that are not text in its encoding replaced, the first at offset 4"},
        {"cut double-byte end", "936", Bytes({0x41, 0xD6}), Bytes({0x41, 0, 0xFD, 0xFF, 0, 0}),
         ": 1 byte(s) that are not text in its encoding replaced, the first at offset 1"},
        {"U+FFFD itself is text", "65001", Bytes({0xEF, 0xBF, 0xBD}), Bytes({0xFD, 0xFF, 0, 0}), ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", c.codePage);
        const std::string name = "t" + std::to_string(index++) + ".txt";
        plat::testing::WriteHostFile(Host(name), c.file);
        // `index` has already been raised, so it is 1 in the first pass, which uses the log SetUp
        // opened. Later passes need a new one because TakeLog closed the last.
        if (index > 1) OpenLog();
        ComPtr<ICoFile> out;
        ASSERT_EQ(LoadTextFile(services_.fileSystem, services_.memory, PathOf(name).c_str(),
                               out.ReleaseAndGetAddressOf()),
                  S_OK);
        ASSERT_TRUE(out);
        EXPECT_EQ(FileBytes(out.Get()), c.text);
        EXPECT_EQ(plat::testing::ReadHostFile(Host(name)), c.file) << "the file on disk is never changed";
        const std::string log = TakeLog();
        if (c.warning.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // Equality with the whole log also proves that the load wrote one line and nothing
            // else.
            EXPECT_EQ(log, "WARNING: text file " + plat::ToUtf8(PathOf(name)) + c.warning + "\r\n");
        }
    }
}

TEST_F(TextFileTest, ShortMissingAndNullInputsFail) {
    plat::testing::WriteHostFile(Host("one.txt"), "A");
    plat::testing::WriteHostFile(Host("empty.txt"), "");
    struct Case {
        const char* name;
        std::u16string path;
        HRESULT result;
    } cases[] = {
        {"one byte", PathOf("one.txt"), E_FAIL},
        {"empty", PathOf("empty.txt"), E_FAIL},
        {"missing", PathOf("missing.txt"), E_FAIL},  // the file system's own answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null start value shows that the loader itself clears *out; it is only compared,
        // not dereferenced.
        ICoFile* out = reinterpret_cast<ICoFile*>(1);
        EXPECT_EQ(LoadTextFile(services_.fileSystem, services_.memory, c.path.c_str(), &out), c.result);
        EXPECT_EQ(out, nullptr);
    }
    ICoFile* out = reinterpret_cast<ICoFile*>(1);
    EXPECT_EQ(LoadTextFile(nullptr, services_.memory, PathOf("one.txt").c_str(), &out), E_POINTER);
    EXPECT_EQ(out, nullptr);
    // With no place to store a result the call must still return an error rather than write
    // through the null pointer.
    EXPECT_EQ(LoadTextFile(services_.fileSystem, services_.memory, PathOf("one.txt").c_str(), nullptr), E_POINTER);
    // Read after all the calls above, so it covers each of them: a load that fails reports through
    // its result and leaves the log empty.
    EXPECT_EQ(TakeLog(), "");
}

// A file system that hands out one memory file for every path, so the test sees the very block
// the loader gets from LoadData, and fails its open or its size on request.
struct OneFileSystem : ICoFileSystem {
    // Not owned: the test keeps its own reference for as long as the stub is used.
    ICoFile* file = nullptr;
    HRESULT openResult = S_OK;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The stub lives on the test's stack, so references are not counted and Release destroys
    // nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** out, const WCHAR*, DWORD access, DWORD disposition) override {
        *out = nullptr;
        EXPECT_EQ(access, GENERIC_READ);
        EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_EXISTING));
        // Leaves before the AddRef, so a failed open hands out no reference and *out stays null.
        if (FAILED(openResult)) return openResult;
        // This reference belongs to the caller, which has to release it; the test's own one is
        // untouched.
        file->AddRef();
        *out = file;
        return S_OK;
    }
    // From here on nothing is served: each method answers E_NOTIMPL or FALSE, so a loader that
    // came to depend on more than OpenFile would get a refusal here.
    HRESULT STDMETHODCALLTYPE AddSearchPath(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Mount(const WCHAR*, ICoStorage*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Copy(const WCHAR*, const WCHAR*, ICoCopyProgress*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind**, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMount(ICoStorage**, const WCHAR*) override { return E_NOTIMPL; }
    BOOL STDMETHODCALLTYPE Exists(const WCHAR*) override { return FALSE; }
    BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR*) override { return FALSE; }
    HRESULT STDMETHODCALLTYPE RemoveSearchPath(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unmount(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SaveFile(const WCHAR*, ICoFile*) override { return E_NOTIMPL; }
};

TEST_F(TextFileTest, BigEndianTextIsSwappedIntoTheCopyAndTheLoadedBlockIsGivenBack) {
    // Two units after the mark, U+0041 and U+4E2D. Both change when their bytes are swapped, so a
    // swap done in the source's own buffer would show in the comparison below.
    const std::string bytes = Bytes({0xFE, 0xFF, 0x00, 0x41, 0x4E, 0x2D});
    ComPtr<ICoFile> source;
    ASSERT_EQ(services_.memory->CreateMemFile(source.ReleaseAndGetAddressOf(), 0), S_OK);
    ASSERT_EQ(source->Write(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr), S_OK);
    OneFileSystem files;
    files.file = source.Get();

    ComPtr<ICoFile> out;
    ASSERT_EQ(LoadTextFile(&files, services_.memory, u"any", out.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(FileBytes(out.Get()), Bytes({0x41, 0x00, 0x2D, 0x4E, 0, 0}));
    // A memory file's LoadData is its own buffer: unchanged, and free again for the next caller.
    EXPECT_EQ(FileBytes(source.Get()), bytes);

    // A code other than E_FAIL, so that the open's own failure can be told from one the loader
    // makes up.
    files.openResult = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    ICoFile* failed = reinterpret_cast<ICoFile*>(1);
    EXPECT_EQ(LoadTextFile(&files, services_.memory, u"any", &failed), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
        << "the open's failure is passed on as it is";
    EXPECT_EQ(failed, nullptr);
}

// Needs no fixture: the code page is passed in as a number, so neither the framework nor the
// setting takes part.
TEST(DecodeText, CountsWhatItReplacesAndRefusesWhatGivesNoText) {
    struct Case {
        const char* name;
        std::string bytes;
        UINT codePage;
        HRESULT result;
        std::u16string text;
        // Counts input bytes. In EF BB BF C0 AF 41 the overlong pair is two bad bytes, each giving
        // its own U+FFFD, so this is 2 and `first` is 3.
        size_t replaced;
        size_t first;
    } cases[] = {
        {"ascii", "ab", 1252, S_OK, u"ab", 0, 0},
        {"one byte", "a", 1252, E_FAIL, u"", 0, 0},
        {"nothing", "", 936, E_FAIL, u"", 0, 0},
        {"unsupported code page", "ab", 437, E_FAIL, u"", 0, 0},
        {"UTF-16LE with a lone surrogate", Bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}), 936, S_OK,
         std::u16string{0xD800, u'A'}, 0, 0},
        {"overlong UTF-8", Bytes({0xEF, 0xBB, 0xBF, 0xC0, 0xAF, 0x41}), 936, S_OK, u"\uFFFD\uFFFDA", 2, 3},
        {"UTF-8 as the ANSI page", Bytes({0xE4, 0xB8, 0xAD, 0x80}), 65001, S_OK, u"\u4E2D\uFFFD", 1, 3},
        {"CP936 mixed", Bytes({0x41, 0xFF, 0xD6, 0xD0}), 936, S_OK, u"A\uFFFD\u4E2D", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedText decoded = DecodeText(Span(c.bytes), c.codePage);
        EXPECT_EQ(decoded.result, c.result);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.replacedBytes, c.replaced);
        // The offset has a meaning only when something was replaced; the 0 in the other cases is
        // filler and is not compared.
        if (c.replaced > 0) {
            EXPECT_EQ(decoded.firstReplaced, c.first);
        }
    }
}

// UTF-8 text is widened in blocks of ASCII: a character or a bad byte at every place around a
// block's edge must decode as it does on its own, with replaced bytes counted from the file start.
TEST(DecodeText, Utf8DecodesTheSameAtEveryPlaceAroundAsciiBlocks) {
    struct Piece {
        const char* name;
        std::vector<unsigned char> bytes;
        std::u16string text;
        // Bytes, not U+FFFD characters: the cut sequence E4 B8 becomes a single U+FFFD but counts
        // 2, while the encoded surrogate ED A0 80 becomes three and counts 3.
        size_t replaced;
    } pieces[] = {
        {"two-byte character", {0xC3, 0xA9}, u"\u00E9", 0},
        {"three-byte characters", {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}, u"\u4E2D\u6587", 0},
        {"four-byte character", {0xF0, 0x9F, 0x98, 0x80}, std::u16string{0xD83D, 0xDE00}, 0},
        {"lone trail byte", {0x80}, u"\uFFFD", 1},
        {"sequence cut by ASCII", {0xE4, 0xB8}, u"\uFFFD", 2},
        {"surrogate encoded", {0xED, 0xA0, 0x80}, u"\uFFFD\uFFFD\uFFFD", 3},
    };
    for (const Piece& piece : pieces) {
        // Lengths 0 to 34 put the piece before, across and after multiples of 8, 16 and 32,
        // whether counted from the file start or from the end of the mark.
        for (size_t before = 0; before <= 34; ++before) {
            // Without the tail the piece ends the input, so a cut sequence is cut by the end. With
            // it, 21 ASCII bytes follow, and the decoder has to pick up again at the right place.
            for (const bool tail : {false, true}) {
                SCOPED_TRACE(std::string(piece.name) + " after " + std::to_string(before) + (tail ? ", tail" : ""));
                // With no letters, no tail and the lone trail byte the input is exactly 4 bytes,
                // the fewest for which the mark counts.
                std::string bytes = "\xEF\xBB\xBF";
                std::u16string expected;
                for (size_t i = 0; i < before; ++i) {
                    // Running through the alphabet makes a dropped, doubled or shifted character
                    // visible, which a row of equal letters would hide.
                    bytes += static_cast<char>('a' + i % 26);
                    expected += static_cast<char16_t>('a' + i % 26);
                }
                bytes.append(piece.bytes.begin(), piece.bytes.end());
                expected += piece.text;
                if (tail) {
                    bytes += "<tail text of twenty>";
                    expected += u"<tail text of twenty>";
                }
                // Because of the mark, 1252 must have no effect; if it were used, the mark's bytes
                // would turn up as characters in the text.
                const DecodedText decoded = DecodeText(Span(bytes), 1252);
                EXPECT_EQ(decoded.result, S_OK);
                EXPECT_EQ(decoded.text, expected);
                EXPECT_EQ(decoded.replacedBytes, piece.replaced);
                if (piece.replaced > 0) {
                    // 3 bytes of mark and then the letters: with 16 letters the first bad byte is
                    // at offset 19.
                    EXPECT_EQ(decoded.firstReplaced, 3 + before);
                }
            }
        }
    }
}

// The same two bytes are two characters in 1252 and one in 936, so the text shows which page was
// used. The second override must take effect on the very next call, so a page remembered from the
// first CP_ACP call would fail here.
TEST_F(TextFileTest, AnsiCodePageComesFromTheSetting) {
    const std::string bytes = Bytes({0xD6, 0xD0});
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "1252");
    EXPECT_EQ(DecodeText(Span(bytes), CP_ACP).text, u"\u00D6\u00D0");
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    EXPECT_EQ(DecodeText(Span(bytes), CP_ACP).text, u"\u4E2D");
}

}  // namespace

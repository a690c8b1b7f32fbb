/*
 * Checks the crash handler by calling its filter directly with made-up exception records, so no
 * real fault is raised. Each run leaves three things to inspect: the platform's record of the last
 * modal dialog, the log captured from stderr and the dump file in a temporary directory. Because
 * the handler's state is process-wide, the fixture resets it before and after each test. A second
 * group writes small version resources to files and reads their FileVersion text back.
 */
#include "framework/core/seh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "framework/core/module.h"
#include "platform/media/minidump_testing.h"
#include "platform/win32/dialog_template.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/modal_dialog.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/version_info_testing.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

// The marker for a missing control differs from an empty text, so a test that expects "" fails
// when the control does not exist at all.
std::string DialogText(int id) {
    const plat::ModalDialogRecord& r = plat::LastModalDialog();
    for (size_t i = 0; i < r.controlCount; ++i)
        if (r.controlIds[i] == id) return plat::ToUtf8(r.texts[i]);
    return "<no control " + std::to_string(id) + ">";
}

// Reads 16 bytes, the number FillCrashDialog shows, in the same unspaced upper-case form.
std::string Hex16(const BYTE* bytes) {
    std::string out;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// Matches Text::Hex with 8 digits: shorter addresses are padded and longer ones printed in full.
std::string AddressText(uintptr_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(address));
    return text;
}

int g_previousCalls = 0;
EXCEPTION_POINTERS* g_previousSaw = nullptr;
// Its answer differs from the EXCEPTION_EXECUTE_HANDLER the crash filter gives by itself, so a
// test can tell which of the two decided.
LONG WINAPI SearchingFilter(EXCEPTION_POINTERS* exception) {
    ++g_previousCalls;
    g_previousSaw = exception;
    return EXCEPTION_CONTINUE_SEARCH;
}

// The record, context and pointers are members so that they outlive the filter call and their
// addresses can be compared afterwards.
class CrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier test may have left in the globals before this test's own path is
        // set.
        ResetCrashHandlerForTesting();
        plat::ResetBuiltinModules();
        // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
        // pointer to the literal.
        char pattern[] = "/tmp/seh_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        dump_ = dir_ + "/crash.dmp";
        ASSERT_EQ(seh_.SetDumpFile(plat::FromUtf8(dump_).c_str()), S_OK);
        // The dialog's texts are prepared when the handler is enabled.
        ASSERT_EQ(seh_.Enable(true), S_OK);
        // Switched off again so that each test starts with no filter installed, while the prepared
        // texts and the loaded writer remain.
        ASSERT_EQ(seh_.Enable(false), S_OK);
    }
    // Runs even after a failed assertion in the test body, so a filter that was left installed
    // does not reach the next test.
    void TearDown() override {
        ResetCrashHandlerForTesting();
        plat::ResetBuiltinModules();
        std::filesystem::remove_all(dir_);
    }

    // Runs the filter over a made-up record; its answer. The dialog's log is kept in log_.
    LONG Filter(DWORD code, uintptr_t address, std::initializer_list<ULONG_PTR> parameters) {
        // Clearing also puts NumberParameters back to 0, which the loop below uses as its running
        // index. A record holds at most 15 parameters.
        record_ = EXCEPTION_RECORD{};
        record_.ExceptionCode = code;
        record_.ExceptionAddress = reinterpret_cast<PVOID>(address);
        for (ULONG_PTR p : parameters) record_.ExceptionInformation[record_.NumberParameters++] = p;
        plat::CaptureContext(&context_);
        // The context is captured from the live thread; only the instruction pointer is changed,
        // to agree with the record's address.
        context_.Rip = address;
        pointers_ = EXCEPTION_POINTERS{&record_, &context_};
        ::testing::internal::CaptureStderr();
        // A plain call on the test's own thread: the answer comes back here instead of deciding
        // the fate of the process.
        const LONG answer = CrashExceptionFilter(&pointers_);
        log_ = ::testing::internal::GetCapturedStderr();
        return answer;
    }

    CCoSEH seh_{nullptr};
    std::string dir_;
    std::string dump_;
    std::string log_;
    EXCEPTION_RECORD record_{};
    CONTEXT context_{};
    EXCEPTION_POINTERS pointers_{};
};

// The last three cases have no name; 0xC0000194 differs from a listed code by 0x100 and shows that
// the whole code is compared.
TEST(GetExceptionName, EveryNameOfTheTableAndTheUnknownOne) {
    const struct {
        DWORD code;
        const char* name;
    } cases[] = {
        {0x40010005, "DBG CONTROL C"},        {0x80000002, "DATATYPE MISALIGNMENT"}, {0x80000003, "BREAKPOINT"},
        {0x80000004, "SINGLE STEP"},          {0xC0000005, "ACCESS VIOLATION"},      {0xC0000006, "IN PAGE ERROR"},
        {0xC000001D, "ILLEGAL INSTRUCTION"},  {0xC0000025, "NONCONTINUABLE EXCEPTION"},
        {0xC0000026, "INVALID DISPOSITION"},  {0xC000008C, "ARRAY BOUNDS EXCEEDED"},
        {0xC000008D, "FLT DENORMAL OPERAND"}, {0xC000008E, "FLT DIVIDE BY ZERO"},    {0xC000008F, "FLT INEXACT RESULT"},
        {0xC0000090, "FLT INVALID OPERATION"}, {0xC0000091, "FLT OVERFLOW"},         {0xC0000092, "FLT STACK CHECK"},
        {0xC0000093, "FLT UNDERFLOW"},        {0xC0000094, "INT DIVIDE BY ZERO"},    {0xC0000095, "INT OVERFLOW"},
        {0xC0000096, "PRIV INSTRUCTION"},     {0xC00000FD, "STACK OVERFLOW"},
        {0x40000015, "<unkown exception>"},   {0, "<unkown exception>"},             {0xC0000094 + 0x100, "<unkown exception>"},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::ToUtf8(GetExceptionName(c.code)), c.name) << std::hex << c.code;
}

TEST_F(CrashHandlerTest, EnableTwiceThenDisableBringsBackWhatWasThere) {
    struct sigaction before;
    sigaction(SIGSEGV, nullptr, &before);
    // SetUnhandledExceptionFilter returns the filter it replaces, so the null also proves that
    // SetUp left none behind.
    ASSERT_EQ(SetUnhandledExceptionFilter(SearchingFilter), nullptr);
    EXPECT_EQ(seh_.Enable(true), S_OK);
    EXPECT_EQ(seh_.Enable(true), S_OK);
    // Sets the filter that is already there, which reads the current one without changing it.
    EXPECT_EQ(SetUnhandledExceptionFilter(CrashExceptionFilter), CrashExceptionFilter);
    EXPECT_EQ(seh_.Enable(false), S_OK);
    // Had the second Enable(true) saved the crash filter as its own predecessor, that filter would
    // come back here instead of SearchingFilter.
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), SearchingFilter);
    struct sigaction after;
    sigaction(SIGSEGV, nullptr, &after);
    // With all filters gone, the signal's handler and flags are as they were at the start.
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
    // Disabling again removes nothing that is not ours.
    ASSERT_EQ(SetUnhandledExceptionFilter(SearchingFilter), nullptr);
    EXPECT_EQ(seh_.Enable(false), S_OK);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), SearchingFilter);
}

TEST_F(CrashHandlerTest, WithoutTheDumpWriterNothingIsInstalled) {
    // Library switched off.
    ResetCrashHandlerForTesting();
    // The reset just before matters: SetUp has already loaded the library, and a loaded one would
    // not be looked up again.
    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dbghelp", false));
    // A new object is needed, because seh_ has already done its lookup in SetUp and its Enable
    // would not try again.
    CCoSEH off(nullptr);
    EXPECT_EQ(off.Enable(true), E_FAIL);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
    EXPECT_EQ(off.LoadDumpWriter(), E_FAIL);

    // A library without the entry: E_FAIL each time, looked up once.
    ResetCrashHandlerForTesting();
    // Makes the library available again, so that this time loading succeeds and only the entry is
    // lacking.
    plat::ResetBuiltinModules();
    ASSERT_TRUE(plat::SetBuiltinExportEnabled("dbghelp", "MiniDumpWriteDump", false));
    const int lookups = plat::BuiltinExportLookups("dbghelp");
    CCoSEH lacking(nullptr);
    EXPECT_EQ(lacking.LoadDumpWriter(), E_FAIL);
    EXPECT_EQ(lacking.LoadDumpWriter(), E_FAIL);
    EXPECT_EQ(lacking.Enable(true), E_FAIL);
    // Three calls, one lookup: the first leaves the library handle set, and both LoadDumpWriter
    // and Enable skip the lookup when it is.
    EXPECT_EQ(plat::BuiltinExportLookups("dbghelp"), lookups + 1);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

TEST_F(CrashHandlerTest, DivideByZeroAtAReadableAddress) {
    static BYTE code[64];
    // A rising pattern makes a wrong offset visible: from code + 8 the 16 bytes are A8 to B7.
    for (size_t i = 0; i < sizeof code; ++i) code[i] = static_cast<BYTE>(0xA0 + i);
    const auto address = reinterpret_cast<uintptr_t>(code + 8);
    // No filter was installed before, so the crash filter's own answer is returned.
    EXPECT_EQ(Filter(0xC0000094, address, {}), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(DialogText(1012), "C0000094  INT DIVIDE BY ZERO");
    EXPECT_EQ(DialogText(1013), AddressText(address) + " : " + Hex16(code + 8));
    EXPECT_NE(log_.find("crash dialog 1012: C0000094  INT DIVIDE BY ZERO\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("crash dialog: answered OK\n"), std::string::npos) << log_;
    const plat::testing::Dump dump = plat::testing::ReadDumpFile(dump_);
    EXPECT_TRUE(dump.errors.empty());
    EXPECT_TRUE(dump.hasException);
    // In the dump the exception code is the signal number, and the original code is kept in the
    // flags.
    EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGFPE));
    EXPECT_EQ(dump.exceptionFlags, 0xC0000094u);
    EXPECT_EQ(dump.exceptionThread, static_cast<uint32_t>(gettid()));
    struct stat st;
    ASSERT_EQ(stat(dump_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashHandlerTest, AccessViolationTexts) {
    // The kind 8 shows that any value other than zero reads as writing, and its address that more
    // than eight digits are printed in full.
    const struct {
        ULONG_PTR kind, address;
        const char* text;
    } cases[] = {
        {1, 0x1234, "C0000005  (ACCESS VIOLATION, Writing Address: 00001234)"},
        {0, 0, "C0000005  (ACCESS VIOLATION, Reading Address: 00000000)"},
        {8, 0x7F12345678AB, "C0000005  (ACCESS VIOLATION, Writing Address: 7F12345678AB)"},
    };
    for (const auto& c : cases) {
        // Address 0x10 is not mapped, so neither the module nor the code bytes can be found.
        Filter(0xC0000005, 0x10, {c.kind, c.address});
        EXPECT_EQ(DialogText(1012), c.text);
        // The address cannot be read: every byte shows as "??", and the dump is still there.
        EXPECT_EQ(DialogText(1013), "00000010 : " + std::string(32, '?'));
        EXPECT_EQ(DialogText(1005), "");
        EXPECT_TRUE(plat::testing::ReadDumpFile(dump_).errors.empty());
    }
}

TEST_F(CrashHandlerTest, ThePreviousFilterAnswers) {
    ASSERT_EQ(SetUnhandledExceptionFilter(SearchingFilter), nullptr);
    // Enable records SearchingFilter as the predecessor, and the crash filter must then call it
    // once and return its answer.
    ASSERT_EQ(seh_.Enable(true), S_OK);
    g_previousCalls = 0;
    EXPECT_EQ(Filter(0xC000001D, 0x10, {}), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(g_previousCalls, 1);
    // The predecessor gets the very same pointer, not a copy of the structures.
    EXPECT_EQ(g_previousSaw, &pointers_);
    ASSERT_EQ(seh_.Enable(false), S_OK);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), SearchingFilter);
}

// A null pointer must pass through the dump, the dialog and the answer without being read.
TEST_F(CrashHandlerTest, WithoutExceptionInformation) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CrashExceptionFilter(nullptr), EXCEPTION_EXECUTE_HANDLER);
    ::testing::internal::GetCapturedStderr();
    for (int id : {1005, 1009, 1010, 1011, 1012, 1013}) EXPECT_EQ(DialogText(id), "") << id;
    const plat::testing::Dump dump = plat::testing::ReadDumpFile(dump_);
    EXPECT_TRUE(dump.errors.empty());
    EXPECT_FALSE(dump.Has(6));
    ASSERT_EQ(dump.threads.size(), 1u);
}

TEST_F(CrashHandlerTest, TheProgramsOwnTexts) {
    Filter(0xC0000094, 0x10, {});
    // Resolved independently of GetModuleFileNameW, so the test does not compare the program's
    // path with itself.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(DialogText(1004), std::filesystem::path(self).filename().string());
    // The test program carries no version information, which gives the empty text.
    EXPECT_EQ(DialogText(1006), "");
    struct stat st;
    ASSERT_EQ(stat(self.c_str(), &st), 0);
    struct tm local;
    localtime_r(&st.st_mtime, &local);
    char date[64];
    std::snprintf(date, sizeof date, "%02d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min);
    EXPECT_EQ(DialogText(1007), date);
    EXPECT_EQ(DialogText(1008), std::to_string(static_cast<uint32_t>(st.st_size)) + " bytes");
    // The faulting module of an address in this program is the program.
    Filter(0xC0000094, reinterpret_cast<uintptr_t>(&DialogText), {});
    // Here the module is found through the memory map, yet must lead to the same name and size as
    // the prepared program texts.
    EXPECT_EQ(DialogText(1005), DialogText(1004));
    EXPECT_EQ(DialogText(1011), DialogText(1008));
}

TEST_F(CrashHandlerTest, DumpPaths) {
    // No path: the dialog, no file.
    for (const WCHAR* none : {static_cast<const WCHAR*>(nullptr), u""}) {
        // Removed first, so that a file found after the run could only come from that run.
        std::filesystem::remove(dump_);
        ASSERT_EQ(seh_.SetDumpFile(none), S_OK);
        EXPECT_STREQ(CrashDumpHostPath(), "");
        Filter(0xC0000094, 0x10, {});
        EXPECT_NE(log_.find("crash dialog: answered OK"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dump_));
    }
    // Too long: refused, the path before kept.
    ASSERT_EQ(seh_.SetDumpFile(plat::FromUtf8(dump_).c_str()), S_OK);
    // The two lengths around the limit: MAX_PATH units are refused and the earlier path stays, one
    // unit fewer is accepted.
    EXPECT_EQ(seh_.SetDumpFile(std::u16string(MAX_PATH, u'a').c_str()), E_INVALIDARG);
    EXPECT_EQ(CrashDumpHostPath(), dump_);
    EXPECT_EQ(seh_.SetDumpFile(std::u16string(MAX_PATH - 1, u'a').c_str()), S_OK);
    EXPECT_EQ(CrashDumpHostPath(), std::string(MAX_PATH - 1, 'a'));
    // A relative path stays relative: the current directory of the crash decides.
    EXPECT_EQ(seh_.SetDumpFile(u"sub\\x.dmp"), S_OK);
    EXPECT_STREQ(CrashDumpHostPath(), "sub/x.dmp");
}

TEST_F(CrashHandlerTest, LinksAreNotFollowedAndWiderModesNarrowed) {
    const std::string target = dir_ + "/target";
    { std::ofstream(target) << "keep"; }
    // A link in place of the dump makes the open fail; the dialog must still appear, and the link
    // and its target stay untouched.
    ASSERT_EQ(symlink(target.c_str(), dump_.c_str()), 0);
    Filter(0xC0000094, 0x10, {});
    EXPECT_NE(log_.find("crash dialog: answered OK"), std::string::npos);
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dump_));

    std::filesystem::remove(dump_);
    { std::ofstream(dump_) << "old"; }
    // Set explicitly, because the mode of a file just created depends on the umask.
    ASSERT_EQ(chmod(dump_.c_str(), 0644), 0);
    Filter(0xC0000094, 0x10, {});
    struct stat st;
    ASSERT_EQ(stat(dump_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The dump parses without errors, so nothing of the old content is left in front of it.
    EXPECT_TRUE(plat::testing::ReadDumpFile(dump_).errors.empty());
}

TEST_F(CrashHandlerTest, TheDialogIsCentredWithItsIconsAndSize) {
    Filter(0xC0000094, 0x10, {});
    const plat::ModalDialogRecord& r = plat::LastModalDialog();
    RECT desktop;
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &desktop));
    const SIZE base = plat::DialogBaseUnits(8);
    // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
    // base height, and the added 2 and 4 round to the nearest pixel. With base units of 6 by 13,
    // for example, 290 by 154 units become 435 by 250 pixels.
    const LONG width = (290 * base.cx + 2) / 4, height = (154 * base.cy + 4) / 8;
    EXPECT_EQ(r.rect.right - r.rect.left, width);
    EXPECT_EQ(r.rect.bottom - r.rect.top, height);
    // Halves are truncated separately, as in CenterDialog, so that odd sizes agree to the pixel.
    EXPECT_EQ(r.rect.left, (desktop.left + desktop.right) / 2 - width / 2);
    EXPECT_EQ(r.rect.top, (desktop.top + desktop.bottom) / 2 - height / 2);
    EXPECT_NE(r.bigIcon, nullptr);
    // Both sizes are sent the one icon handle that was loaded.
    EXPECT_EQ(r.smallIcon, r.bigIcon);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.instance, VelmoraModule().Instance());
}

}  // namespace
}  // namespace velmora

namespace {

using plat::testing::VersionBlockWriter;

class FileVersionText : public plat::testing::TempDirTest {};

TEST_F(FileVersionText, TheFirstTranslationsFileVersion) {
    VersionBlockWriter::WriteFile(Host("game.exe"), VersionBlockWriter::Standard(0x00010002, 0x00030004, u"1.2.3.4 beta"));
    // Starts with a stray letter, so a function that wrote nothing would be noticed.
    WCHAR text[32] = {u'x'};
    velmora::GetFileVersionText(Host("game.exe").c_str(), text, 32);
    EXPECT_EQ(std::u16string(text), u"1.2.3.4 beta");
    // Cut to the capacity, terminated.
    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    velmora::GetFileVersionText(Host("game.exe").c_str(), small, 4);
    EXPECT_EQ(std::u16string(small), u"1.2");

    // Without a translation the table of code page 1252 is read.
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    std::vector<std::uint8_t> fixedBytes(sizeof fixed);
    std::memcpy(fixedBytes.data(), &fixed, sizeof fixed);
    // Builds a resource by hand with one string table named `key` and no translation entry, so the
    // reader has to fall back to its default key.
    const auto table = [&](const std::u16string& key) {
        return VersionBlockWriter::Block(
            u"VS_VERSION_INFO", fixedBytes, false,
            {VersionBlockWriter::Block(u"StringFileInfo", {}, true,
                                       {VersionBlockWriter::Block(key, {}, true,
                                                                  {VersionBlockWriter::Block(u"FileVersion", VersionBlockWriter::Text(u"7.0"), true, {})})})});
    };
    VersionBlockWriter::WriteFile(Host("old.dll"), table(u"000004e4"));
    velmora::GetFileVersionText(Host("old.dll").c_str(), text, 32);
    EXPECT_EQ(std::u16string(text), u"7.0");
    // The text exists, but under a key that only a translation entry would lead to, so the result
    // is empty.
    VersionBlockWriter::WriteFile(Host("other.dll"), table(u"040904b0"));
    velmora::GetFileVersionText(Host("other.dll").c_str(), text, 32);
    EXPECT_EQ(std::u16string(text), u"");

    // A wrong signature, a plain file and a missing one give the empty text.
    fixed.dwSignature = 0x12345678;
    std::memcpy(fixedBytes.data(), &fixed, sizeof fixed);
    VersionBlockWriter::WriteFile(Host("bad.dll"), table(u"000004e4"));
    std::ofstream(Host("plain.dll")) << "plain";
    for (const char* name : {"bad.dll", "plain.dll", "absent.dll"}) {
        // Refilled for each file, so that an empty result is written anew and not left over from
        // the file before.
        text[0] = u'x';
        velmora::GetFileVersionText(Host(name).c_str(), text, 32);
        EXPECT_EQ(std::u16string(text), u"") << name;
    }
}

}  // namespace

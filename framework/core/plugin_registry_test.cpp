/*
 * Tests how the framework registers, loads, creates from and unloads plug-in libraries, and how it
 * logs those steps. Switches and counters shared with the test plug-ins live in the registry: a
 * test writes a switch, drives the framework, then reads back what the plug-in counted, which
 * works even after the library has been unmapped. A fixture gives each of its tests a temporary
 * directory, a framework object and a log file, and checks afterwards that the library's lock
 * count is back where it started. Switches must be written before the call whose plug-in code they
 * are to steer. Unloading is timed on a manual clock, so no test waits for real time. The last two
 * tests need no fixture: they check the GUID order and the library's own registration object.
 */
#include "framework/core/plugin_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/co_register.h"
#include "framework/core/module.h"
#include "framework/core/testplugin/test_plugin.h"
#include "framework/include/velmora/clsid.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/clock.h"
#include "platform/win32/module.h"
#include "platform/win32/registry.h"
#include "platform/win32/resource.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;
using velmora::CompareGuid;
namespace fs = std::filesystem;
namespace tp = testplugin;

// Registry subkeys of the plug-ins under test; SetUp turns test mode on for each, so a new test
// plug-in needs its key listed here.
const char* const kPluginKeys[] = {"tp_codec", "tp_second", "tp_no_unload", "tp_unresolved"};

std::u16string W(const std::string& s) { return plat::FromUtf8(s); }

std::u16string KeyOf(const char* plugin) { return std::u16string(tp::kRegistryRoot) + u"\\" + W(plugin); }

// Creates the plug-in's key when it is missing and opens it otherwise, so order among the calls
// does not matter. A failed ASSERT returns from this helper only; the calling test goes on with
// the failure recorded.
void SetValue(const char* plugin, const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KeyOf(plugin).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void SetText(const char* plugin, const WCHAR* name, const std::u16string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KeyOf(plugin).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // REG_SZ data is counted in bytes and includes the terminator: a text of 2 units is stored as
    // (2 + 1) * 2 = 6 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// A missing key or value reads as 0, so a counter that a plug-in has not written yet compares
// equal to zero, as for a library that was never loaded.
DWORD Value(const char* plugin, const WCHAR* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyOf(plugin).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        value = 0;
    RegCloseKey(key);
    return value;
}

// GetModuleHandleW takes no reference on the library, so asking does not itself keep it mapped.
bool Mapped(const std::string& path) { return GetModuleHandleW(W(path).c_str()) != nullptr; }

// The text of the library's numbered message `id`, as UTF-8.
std::string MessageText(UINT id) {
    const WCHAR* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself instead of
    // copying it. That text need not end in a null, so the string is built from the returned
    // length.
    const int length = LoadStringW(velmora::VelmoraModule().Instance(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? plat::ToUtf8(std::u16string(text, size_t(length))) : std::string();
}

// Counts matches that do not overlap, as the search resumes behind each hit: "aa" is found twice
// in "aaaa". `part` must not be empty, since the search would then stay at the same place and
// never end.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A plain cast without QueryInterface: it holds only for objects whose registered interface
// derives from ITestObject, because creation hands out that interface typed as IUnknown.
ITestObject* AsTest(IUnknown* object) { return static_cast<ITestObject*>(object); }

// A framework object with its log in a temporary directory of the test's own, and the test
// plug-ins switched to test mode with fresh counters. Plug-ins are copied into the directory,
// so each test loads files of its own that no earlier test has mapped.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the framework object exists, so that TearDown can compare against a count
        // free of this test's own objects.
        baseline_ = velmora::VelmoraModule().LockCount();
        char tmpl[] = "/tmp/plugin_registry_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Clears switches and counters left by an interrupted run; this has to come before the
        // test mode values are written, or it would delete them too.
        RegDeleteTreeW(HKEY_CURRENT_USER, tp::kRegistryRoot);
        for (const char* key : kPluginKeys) SetValue(key, tp::kTestMode, 1);
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        // The log is taken from the framework itself, so the tests read the same log that the
        // framework's own lines go to.
        ASSERT_EQ(framework_->QueryInterface(IID_ICoReport, reinterpret_cast<void**>(log_.ReleaseAndGetAddressOf())),
                  S_OK);
        logPath_ = dir_ + "/log.txt";
        ASSERT_EQ(log_->Create(W("com:" + logPath_).c_str()), S_OK);
    }

    // Both references are dropped before the lock count is compared, or they would count as leaks
    // themselves. The real clock is put back because the manual one is process-wide state that
    // would reach the next test.
    void TearDown() override {
        log_.Reset();
        framework_.Reset();
        if (plat::ClockIsManual()) plat::ClockSetManual(false);
        RegDeleteTreeW(HKEY_CURRENT_USER, tp::kRegistryRoot);
        fs::remove_all(dir_);
        EXPECT_EQ(velmora::VelmoraModule().LockCount(), baseline_);
    }

    // Copies the built plug-in `built` to `relative` under the test's directory; its full path.
    std::string Place(const char* built, const std::string& relative) {
        // `relative` must not begin with a slash: joining an absolute path would replace the
        // temporary directory instead of extending it.
        const fs::path to = fs::path(dir_) / relative;
        fs::create_directories(to.parent_path());
        fs::copy_file(built, to, fs::copy_options::overwrite_existing);
        return to.string();
    }

    // Everything the log has written so far (UTF-8): reopening the file writes what is queued.
    std::string Log() {
        // Create closes the current file first, which stops the writer and writes the queued
        // lines, and then opens the same file for appending. Earlier lines therefore stay, and a
        // later call returns the earlier text plus what was added.
        EXPECT_EQ(log_->Create(W("com:" + logPath_).c_str()), S_OK);
        std::ifstream file(logPath_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::u16string text;
        // Starts at 2 to skip the byte-order mark and joins byte pairs low byte first: FF FE 41 00
        // gives the single unit 0x0041. The BYTE casts keep bytes from 0x80 up from being
        // sign-extended into the other half.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(char16_t(BYTE(bytes[i]) | BYTE(bytes[i + 1]) << 8));
        return plat::ToUtf8(text);
    }

    HRESULT Register(const std::string& pattern) { return framework_->RegisterPlugins(W(pattern).c_str()); }

    // Asks for rising indexes until one is refused, which relies on the entries being numbered
    // from 0 without gaps.
    size_t ModuleCount() {
        CoModuleInfo info{};
        size_t count = 0;
        while (framework_->GetModuleInfo(&info, UINT(count)) == S_OK) ++count;
        return count;
    }

    // Passes the grace period on the manual clock and sweeps, so retired loads are taken back.
    void SweepAfterGrace() {
        if (!plat::ClockIsManual()) plat::ClockSetManual(true);
        ASSERT_TRUE(plat::ClockAdvance(velmora::kUnloadGracePeriod));
        framework_->FreeUnusedModules();
    }

    LONG baseline_ = 0;
    std::string dir_;
    std::string logPath_;
    ComPtr<IVelmora> framework_;
    ComPtr<ICoReport> log_;
};

// These three build the log texts to search for. The full quoted path keeps lines about one copy
// of a plug-in from being counted for another.
std::string Registered(const std::string& path) { return "Plugin: \"" + path + "\" Registered!"; }
// The search is case-sensitive, so "Loaded!" does not also match inside "Unloaded!".
std::string Loaded(const std::string& path) { return "Plugin: \"" + path + "\" Loaded!"; }
std::string Unloaded(const std::string& path) { return "Plugin: \"" + path + "\" Unloaded!"; }

// --- Registration --------------------------------------------------------------------------------

TEST_F(Registry, FolderWithACodecPluginAndOtherFilesRegistersOneModule) {
    const std::string codec = Place(TP_CODEC_PATH, "plugins/codec.so");
    // The temporary stream is destroyed at the end of this statement, so the text is on disk and
    // the file closed before the folder is registered.
    std::ofstream(dir_ + "/plugins/readme.txt") << "not a library\n";
    Place(TP_SECOND_PATH, "plugins/.hidden.so");
    // A directory whose name would pass for a library: the name alone must not be enough to
    // register it.
    fs::create_directories(dir_ + "/plugins/folder.so");

    EXPECT_EQ(Register(dir_ + "/plugins/*"), S_OK);
    ASSERT_EQ(ModuleCount(), 1u);
    CoModuleInfo info{};
    ASSERT_EQ(framework_->GetModuleInfo(&info, 0), S_OK);
    EXPECT_EQ(std::u16string(info.description), u"Velmora test plug-in");
    EXPECT_EQ(std::u16string(info.product), u"tp_codec");
    // ASSERT rather than EXPECT, because the next line builds a string from the pointer and must
    // not run on null.
    ASSERT_NE(info.copyright, nullptr) << "a null string is copied as empty text";
    EXPECT_EQ(std::u16string(info.copyright), u"");
    EXPECT_EQ(std::u16string(info.company), u"Test company");
    EXPECT_EQ(std::u16string(info.version), u"1.0");
    EXPECT_EQ(std::u16string(info.author), u"Test author");
    EXPECT_EQ(info.moduleId, tp::ModuleId(1));
    EXPECT_EQ(framework_->GetModuleInfo(&info, 1), E_NOINTERFACE);

    // The codec was made once, attached and initialised while the registration held the
    // library, and released again: the library is not mapped afterwards.
    EXPECT_EQ(Value("tp_codec", tp::kCodecsMade), 1u);
    EXPECT_EQ(Value("tp_codec", tp::kAttached), 1u);
    EXPECT_EQ(Value("tp_second", tp::kLoads), 0u) << "the hidden file is skipped";
    EXPECT_FALSE(Mapped(codec));

    // Another registration does not dispatch the first module again.
    const std::string second = Place(TP_SECOND_PATH, "other/second.so");
    // The first module's count has to stay at 1 while the new one goes from 0 to 1, so a codec is
    // made only by the registration that brought its module in.
    EXPECT_EQ(Register(second), S_OK);
    EXPECT_EQ(Value("tp_codec", tp::kCodecsMade), 1u);
    EXPECT_EQ(Value("tp_second", tp::kCodecsMade), 1u);

    const std::string log = Log();
    EXPECT_EQ(CountOf(log, Registered(codec)), 1u) << log;
    EXPECT_EQ(CountOf(log, Registered(second)), 1u) << log;
    EXPECT_EQ(CountOf(log, "Loaded!"), 0u) << "codecs are made on the registration's load";
    EXPECT_EQ(CountOf(log, "readme"), 0u) << log;
    EXPECT_EQ(CountOf(log, "hidden"), 0u) << log;
    EXPECT_EQ(CountOf(log, "folder"), 0u) << log;
}

TEST_F(Registry, TheFrameworkLibrarysOwnFileLeavesNoEntryAndNothingLogged) {
    EXPECT_EQ(Register(VELMORA_LIBRARY_PATH), E_NOINTERFACE);
    EXPECT_EQ(ModuleCount(), 0u);
    // Log skips the byte-order mark, so a log without lines reads as an empty string.
    EXPECT_EQ(Log(), "");
}

// Separates two failures: a well-formed pattern without a match gives E_NOINTERFACE, also when its
// folder does not exist, while an empty pattern or one of 300 characters (a slash and 299 letters)
// gives E_INVALIDARG.
TEST_F(Registry, PatternsThatMatchNothingOrCannotBeFormed) {
    fs::create_directories(dir_ + "/empty");
    struct Case {
        std::u16string pattern;
        HRESULT expected;
    } cases[] = {
        {W(dir_ + "/empty/*.so"), E_NOINTERFACE},
        {W(dir_ + "/missing/*.so"), E_NOINTERFACE},
        {W(dir_ + "/empty/none.so"), E_NOINTERFACE},
        {u"/" + std::u16string(299, u'x'), E_INVALIDARG},
        {u"", E_INVALIDARG},
    };
    for (const Case& c : cases) EXPECT_EQ(framework_->RegisterPlugins(c.pattern.c_str()), c.expected) << plat::ToUtf8(c.pattern);
    // Checked outside the table because a u16string cannot hold a null pointer.
    EXPECT_EQ(framework_->RegisterPlugins(nullptr), E_INVALIDARG);
    EXPECT_EQ(ModuleCount(), 0u);
}

TEST_F(Registry, FilesThatRegisterNothingLeaveNoEntryAndOneWarning) {
    // The raw resource text is what gets searched for, so these two messages must hold no format
    // fields that would be filled in before logging.
    const std::string m404 = MessageText(velmora::kMsgPluginLoadFailed);
    const std::string m409 = MessageText(velmora::kMsgPluginInfoFailed);
    // An empty text here would send CountOf into an endless search, hence ASSERT before the table
    // runs.
    ASSERT_FALSE(m404.empty());
    ASSERT_FALSE(m409.empty());
    struct Case {
        const char* name;
        const char* built;
        const char* plugin;     // whose switch is set
        // Null leaves the plug-in at its defaults, for libraries that fail by the way they are
        // built rather than by a switch.
        const WCHAR* switchName;
        DWORD switchValue;
        // Whether one of the library's numbered messages is expected as a second line beside the
        // warning.
        bool report404, report409;
        const char* reason;     // part of the warning line
    } cases[] = {
        {"no_unload.so", TP_NO_UNLOAD_PATH, "tp_no_unload", nullptr, 0, true, false, "no DllCanUnloadNow export"},
        {"refusing.so", TP_CODEC_PATH, "tp_codec", tp::kRefuseRegistration, 1, true, false,
         "registration object cannot be made (0x80040111)"},
        {"info_fails.so", TP_CODEC_PATH, "tp_codec", tp::kGetInfo, 1, false, false, "GetInfo failed (0x80070005)"},
        {"info_throws.so", TP_CODEC_PATH, "tp_codec", tp::kGetInfo, 2, false, true, "raised an exception"},
        {"unresolved.so", TP_UNRESOLVED_PATH, "tp_unresolved", nullptr, 0, false, false,
         "velmora_test_symbol_nothing_defines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three rows use the same plug-in. Without this wipe the refusal switch of one row would
        // still be set in the next, which would then fail for the wrong reason. The wipe takes
        // test mode along, so it is set again right after.
        RegDeleteTreeW(HKEY_CURRENT_USER, KeyOf(c.plugin).c_str());
        SetValue(c.plugin, tp::kTestMode, 1);
        if (c.switchName != nullptr) SetValue(c.plugin, c.switchName, c.switchValue);
        const std::string before = Log();
        const std::string path = Place(c.built, c.name);

        EXPECT_EQ(Register(path), E_NOINTERFACE);
        EXPECT_EQ(ModuleCount(), 0u);
        EXPECT_FALSE(Mapped(path));
        // Reopening the log appends, so the earlier text is an exact prefix and cutting it off
        // leaves the lines of this row alone.
        const std::string added = Log().substr(before.size());
        EXPECT_EQ(CountOf(added, "WARNING: Plugin: \"" + path + "\" not registered: "), 1u) << added;
        EXPECT_EQ(CountOf(added, c.reason), 1u) << added;
        EXPECT_EQ(CountOf(added, m404), c.report404 ? 1u : 0u) << added;
        EXPECT_EQ(CountOf(added, m409), c.report409 ? 1u : 0u) << added;
        // Counts lines by their endings: a row without a numbered message adds 1 line, a row with
        // one adds 2. Anything else logged for the file would raise the count.
        EXPECT_EQ(CountOf(added, "\r\n"), 1u + (c.report404 || c.report409 ? 1u : 0u)) << added;
    }
}

TEST_F(Registry, ClassListThatNeverEndsStopsAtTheCap) {
    SetValue("tp_codec", tp::kEndlessClasses, 1);
    const std::string path = Place(TP_CODEC_PATH, "endless.so");
    EXPECT_EQ(Register(path), S_OK);
    // The plug-in never reports the end of its list, so the framework has to stop by itself after
    // kMaxClassIndex calls.
    EXPECT_EQ(Value("tp_codec", tp::kGetClassCalls), DWORD(velmora::kMaxClassIndex));
    // The repeated pairs are held once each.
    IID iid{};
    const GUID module = tp::ModuleId(1);
    // The last valid index is kClassCount - 1 and the one after it is refused, which shows that
    // the repeats added no entries.
    EXPECT_EQ(framework_->GetClassEntry(&module, tp::kClassCount - 1, &iid), S_OK);
    EXPECT_EQ(framework_->GetClassEntry(&module, tp::kClassCount, &iid), E_NOINTERFACE);
}

// Registration does not merge by path or module id: the second pass adds its own entry and makes
// its own codec.
TEST_F(Registry, TheSameFileTwiceMakesTwoEntries) {
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    EXPECT_EQ(Register(path), S_OK);
    EXPECT_EQ(Register(path), S_OK);
    EXPECT_EQ(ModuleCount(), 2u);
    EXPECT_EQ(Value("tp_codec", tp::kCodecsMade), 2u);
}

// --- Loading and unloading -------------------------------------------------------------------------

TEST_F(Registry, LibrariesLoadOnFirstCreationAndUnloadAfterTheGracePeriod) {
    // Set before anything is loaded, so that from here on only ClockAdvance moves time and the
    // period's edges can be hit exactly.
    plat::ClockSetManual(true);
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    ASSERT_EQ(Register(path), S_OK);
    EXPECT_FALSE(Mapped(path));
    // This one load is the registration's own mapping, already given back; the first creation
    // brings the count to 2.
    EXPECT_EQ(Value("tp_codec", tp::kLoads), 1u);

    IUnknown* first = nullptr;
    ASSERT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kAlpha), &first), S_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(AsTest(first)->Value(), 100 + tp::kAlpha) << "the interface registered with the pair";
    EXPECT_TRUE(Mapped(path));
    IUnknown* second = nullptr;
    ASSERT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kBeta), &second), S_OK);
    EXPECT_EQ(AsTest(second)->Value(), 100 + tp::kBeta);
    std::string log = Log();
    EXPECT_EQ(CountOf(log, Loaded(path)), 1u) << log;
    EXPECT_EQ(Value("tp_codec", tp::kLoads), 2u);

    // While an object lives, sweeps keep the library.
    first->Release();
    framework_->FreeUnusedModules();
    EXPECT_EQ(CountOf(Log(), Unloaded(path)), 0u);
    second->Release();
    // Retires the library: the log says "Unloaded!" at once, while the file stays mapped until the
    // period has passed.
    framework_->FreeUnusedModules();
    EXPECT_EQ(CountOf(Log(), Unloaded(path)), 1u);

    // The mapping stays for the grace period; a creation in between reuses it.
    EXPECT_TRUE(Mapped(path));
    ASSERT_TRUE(plat::ClockAdvance(velmora::kUnloadGracePeriod / 2));
    ASSERT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kAlpha), &first), S_OK);
    // The log counts loads as the framework sees them and rises to 2, while the plug-in's own
    // counter stays at 2 because the mapping was reused and its load code did not run again.
    EXPECT_EQ(CountOf(Log(), Loaded(path)), 2u);
    EXPECT_EQ(Value("tp_codec", tp::kLoads), 2u) << "the same mapping";
    first->Release();
    framework_->FreeUnusedModules();
    // With a period of 10 units, the first retirement is at 0 and the second at 5. The sweeps then
    // run at 10, 14 and 15, where the second retirement is 5, 9 and 10 units old, and only the
    // last one unmaps. The halves add up to the full period only if it is even.
    ASSERT_TRUE(plat::ClockAdvance(velmora::kUnloadGracePeriod / 2));
    framework_->FreeUnusedModules();
    EXPECT_TRUE(Mapped(path)) << "the second retirement is younger than the grace period";
    ASSERT_TRUE(plat::ClockAdvance(velmora::kUnloadGracePeriod / 2 - 1));
    framework_->FreeUnusedModules();
    EXPECT_TRUE(Mapped(path));
    ASSERT_TRUE(plat::ClockAdvance(1));
    framework_->FreeUnusedModules();
    EXPECT_FALSE(Mapped(path));

    // After a real unmapping a creation maps the file afresh, so this time the plug-in's counter
    // rises along with the log's.
    ASSERT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kAlpha), &first), S_OK);
    EXPECT_EQ(Value("tp_codec", tp::kLoads), 3u);
    log = Log();
    EXPECT_EQ(CountOf(log, Loaded(path)), 3u) << log;
    EXPECT_EQ(CountOf(log, Unloaded(path)), 2u) << log;
    first->Release();
    framework_->FreeUnusedModules();
    SweepAfterGrace();
    EXPECT_FALSE(Mapped(path));
}

TEST_F(Registry, ABusyModuleStaysLoadedUntilItsDllCanUnloadNowAgrees) {
    plat::ClockSetManual(true);
    // Has to be set before Register, since the codec is made during registration.
    SetValue("tp_codec", tp::kHoldCodec, 1);
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    ASSERT_EQ(Register(path), S_OK);
    EXPECT_TRUE(Mapped(path)) << "the codec still holds its library at the end of registration";
    SweepAfterGrace();
    EXPECT_TRUE(Mapped(path));
    EXPECT_EQ(CountOf(Log(), Unloaded(path)), 0u);

    // Held busy by the answer alone, after the codec's lock is given back.
    SetValue("tp_codec", tp::kBusy, 1);
    // Only looks the library up, so the handle adds no reference that could keep it mapped and
    // spoil the last check.
    HMODULE library = GetModuleHandleW(W(path).c_str());
    ASSERT_NE(library, nullptr);
    // The cast goes through void (*)() because a direct cast between unlike function types draws a
    // compiler warning.
    auto release = reinterpret_cast<tp::ReleaseHoldFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, tp::kReleaseHoldExport)));
    ASSERT_NE(release, nullptr);
    release();
    SweepAfterGrace();
    EXPECT_TRUE(Mapped(path));

    // Once the plug-in stops answering busy, the next sweep retires it, and the period runs from
    // that sweep.
    SetValue("tp_codec", tp::kBusy, 0);
    framework_->FreeUnusedModules();
    EXPECT_EQ(CountOf(Log(), Unloaded(path)), 1u);
    SweepAfterGrace();
    EXPECT_FALSE(Mapped(path));
}

// --- Lookups ------------------------------------------------------------------------------------

TEST_F(Registry, CreateInterfaceTriesTheNewestClassFirstAndFallsBack) {
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    ASSERT_EQ(Register(path), S_OK);
    // Two classes offer the same interface. With neither failing, kDual1 answers; if its
    // Initialize fails, kDual0 does; if both fail, the caller gets E_FAIL and a null pointer.
    struct Case {
        DWORD failInit0, failInit1;
        HRESULT expected;
        int value;
    } cases[] = {
        {0, 0, S_OK, 100 + tp::kDual1},
        {0, 1, S_OK, 100 + tp::kDual0},
        {1, 1, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SetValue("tp_codec", tp::kFailInit0, c.failInit0);
        SetValue("tp_codec", tp::kFailInit1, c.failInit1);
        // Starts as a non-null value, so a null afterwards proves that the call itself cleared it.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(framework_->CreateInterface(tp::IID_TestDual, &out), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(static_cast<ITestObject*>(out)->Value(), c.value);
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    void* out = reinterpret_cast<void*>(1);
    // No registered pair offers this interface, which gives E_NOINTERFACE, unlike the E_FAIL of
    // classes that were found but failed.
    EXPECT_EQ(framework_->CreateInterface(IID_ICoRegister, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Registry, CreationFailuresHandOutNothingAndLeaveNoObject) {
    plat::ClockSetManual(true);
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    ASSERT_EQ(Register(path), S_OK);

    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    const CLSID unknown = tp::ClassId(9, tp::kAlpha);
    EXPECT_EQ(framework_->CreateInstance(unknown, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(Mapped(path)) << "no pair matched, nothing loaded";

    // Initialize failing: E_FAIL, and the object is gone (the library can unload).
    SetValue("tp_codec", tp::kFailInit1, 1);
    const DWORD made = Value("tp_codec", tp::kConstructed);
    object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kDual1), &object), E_FAIL);
    EXPECT_EQ(object, nullptr);
    // One more construction shows that the class was reached and its object built before
    // Initialize failed, not turned away earlier.
    EXPECT_EQ(Value("tp_codec", tp::kConstructed), made + 1);
    framework_->FreeUnusedModules();
    EXPECT_EQ(CountOf(Log(), Unloaded(path)), 1u) << "no object of the library is left";

    // A throwing factory: message 410 and the exception's failure.
    object = reinterpret_cast<IUnknown*>(1);
    // The exception must not cross into the caller: it comes back as an HRESULT, with the output
    // cleared.
    EXPECT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kThrowing), &object), E_OUTOFMEMORY);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CountOf(Log(), MessageText(velmora::kMsgPluginCreateFailed)), 1u);

    // Attach is called (its failure ignored) before the object is handed out.
    const DWORD attached = Value("tp_codec", tp::kAttached);
    ASSERT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kGamma), &object), S_OK);
    EXPECT_EQ(Value("tp_codec", tp::kAttached), attached + 1);
    EXPECT_EQ(Value("tp_codec", tp::kInitNotAttached), 0u) << "Attach comes before Initialize";
    object->Release();
}

TEST_F(Registry, ClassEntriesAreInterfaceIdsInGuidOrder) {
    ASSERT_EQ(Register(Place(TP_CODEC_PATH, "codec.so")), S_OK);
    // Sorted by GUID, not in the order the plug-in lists its classes. IID_TestDual stands twice
    // because two classes share it and each pair keeps its own entry.
    const GUID expected[] = {tp::IID_TestAlpha, tp::IID_TestBeta,     IID_ICoImagePlugin,    tp::IID_TestGamma,
                             tp::IID_TestDual,  tp::IID_TestDual,     tp::IID_TestThrowing,  tp::IID_TestReentrant};
    const GUID module = tp::ModuleId(1);
    for (UINT i = 0; i < std::size(expected); ++i) {
        // Reset on each pass, so a call that left it untouched could not pass with the previous
        // id.
        IID iid{};
        ASSERT_EQ(framework_->GetClassEntry(&module, i, &iid), S_OK) << i;
        EXPECT_EQ(iid, expected[i]) << i;
    }
    IID iid{};
    EXPECT_EQ(framework_->GetClassEntry(&module, UINT(std::size(expected)), &iid), E_NOINTERFACE);
    EXPECT_EQ(framework_->GetClassEntry(nullptr, 0, &iid), E_NOINTERFACE);
    const GUID other = tp::ModuleId(7);
    EXPECT_EQ(framework_->GetClassEntry(&other, 0, &iid), E_NOINTERFACE);
    EXPECT_EQ(framework_->GetClassEntry(&VelmoraModuleId, 0, &iid), E_NOINTERFACE) << "the library keeps no entry";
}

TEST_F(Registry, ModuleInfoStringsStayValidAcrossRegistrationsAndSweeps) {
    ASSERT_EQ(Register(Place(TP_CODEC_PATH, "codec.so")), S_OK);
    CoModuleInfo info{};
    ASSERT_EQ(framework_->GetModuleInfo(&info, 0), S_OK);
    // `info` was filled before this loop and is read after it. The ten registrations, creations
    // and sweeps give the framework reason to grow its tables and drop libraries, and the string
    // pointers must survive both.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Register(Place(TP_SECOND_PATH, "more/second" + std::to_string(i) + ".so")), S_OK);
        IUnknown* object = nullptr;
        ASSERT_EQ(framework_->CreateInstance(tp::ClassId(2, tp::kAlpha), &object), S_OK);
        object->Release();
        framework_->FreeUnusedModules();
    }
    EXPECT_EQ(std::u16string(info.product), u"tp_codec");
    EXPECT_EQ(std::u16string(info.description), u"Velmora test plug-in");
    CoModuleInfo again{};
    ASSERT_EQ(framework_->GetModuleInfo(&again, 0), S_OK);
    // Compares the pointers, not the texts: both calls must hand out the same stored string.
    EXPECT_EQ(again.product, info.product) << "the same copy";
    EXPECT_EQ(ModuleCount(), 11u);
}

// --- Re-entrancy and threads -----------------------------------------------------------------------

TEST_F(Registry, PluginCodeMayCallBackIntoTheFramework) {
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    const std::string second = Place(TP_SECOND_PATH, "second/second.so");
    // Tells the plug-in which files to register from inside its callback; it matches only the
    // second plug-in, so the nested call does not register the caller again.
    SetText("tp_codec", tp::kReentrantPattern, W(dir_ + "/second/*.so"));
    ASSERT_EQ(Register(path), S_OK);

    IUnknown* object = nullptr;
    ASSERT_EQ(framework_->CreateInstance(tp::ClassId(1, tp::kReentrant), &object), S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(AsTest(object)->Value(), 100 + tp::kReentrant);
    // The plug-in leaves the results of its nested calls in the registry, as it has no other way
    // to hand them to the test.
    EXPECT_EQ(Value("tp_codec", tp::kReentrantCreate), DWORD(S_OK));
    EXPECT_EQ(Value("tp_codec", tp::kReentrantFree), DWORD(S_OK));
    EXPECT_EQ(Value("tp_codec", tp::kReentrantRegister), DWORD(S_OK));
    EXPECT_TRUE(Mapped(path)) << "the sweep inside Attach left the calling library alone";
    EXPECT_EQ(ModuleCount(), 2u);
    EXPECT_EQ(CountOf(Log(), Registered(second)), 1u);
    object->Release();
}

// A codec's Attach runs while its module registers and dispatches: the nested registration
// dispatches only the new module, and the outer walk finishes.
TEST_F(Registry, ACodecCallingBackDuringItsOwnRegistration) {
    const std::string path = Place(TP_CODEC_PATH, "codec.so");
    Place(TP_SECOND_PATH, "second/second.so");
    SetValue("tp_codec", tp::kCodecCallsBack, 1);
    SetText("tp_codec", tp::kReentrantPattern, W(dir_ + "/second/*.so"));

    EXPECT_EQ(Register(path), S_OK);
    EXPECT_EQ(Value("tp_codec", tp::kReentrantCreate), DWORD(S_OK)) << "its own class, on the registration's load";
    EXPECT_EQ(Value("tp_codec", tp::kReentrantFree), DWORD(S_OK));
    EXPECT_EQ(Value("tp_codec", tp::kReentrantRegister), DWORD(S_OK));
    // One codec each: the nested registration did not dispatch the outer module again, and the
    // outer walk did not repeat the nested one.
    EXPECT_EQ(Value("tp_codec", tp::kCodecsMade), 1u);
    EXPECT_EQ(Value("tp_second", tp::kCodecsMade), 1u);
    EXPECT_EQ(ModuleCount(), 2u);
    EXPECT_EQ(Value("tp_codec", tp::kInitNotAttached), 0u);
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "Loaded!"), 0u) << log;
}

TEST_F(Registry, ThreadsCreateReleaseAndSweepWhileAFolderRegisters) {
    ASSERT_EQ(Register(Place(TP_CODEC_PATH, "codec.so")), S_OK);
    ASSERT_EQ(Register(Place(TP_SECOND_PATH, "second.so")), S_OK);
    for (int i = 0; i < 4; ++i) Place(TP_SECOND_PATH, "folder/copy" + std::to_string(i) + ".so");
    // Taken after both registrations, so the codecs they made are left out of the differences at
    // the end.
    const DWORD codecBefore = Value("tp_codec", tp::kConstructed);
    const DWORD secondBefore = Value("tp_second", tp::kConstructed);

    constexpr int kThreads = 8, kRounds = 150;
    std::atomic<int> made[2] = {0, 0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads use the first plug-in and odd ones the second, 4 threads each, so each
            // library is created from and released by several threads at once.
            const int variant = 1 + t % 2;
            for (int round = 0; round < kRounds; ++round) {
                IUnknown* object = nullptr;
                const int cls = round % 2 ? tp::kAlpha : tp::kGamma;
                if (framework_->CreateInstance(tp::ClassId(variant, cls), &object) == S_OK) {
                    if (AsTest(object)->Value() != 100 * variant + cls) ++wrong;
                    ++made[variant - 1];
                    object->Release();
                }
                // Sweeps run while other threads are creating, so a library may be retired just as
                // another thread needs it; the creation must still succeed.
                if (round % 5 == 0) framework_->FreeUnusedModules();
            }
        });
    }
    // A plain variable is enough: one thread writes it, and it is read only after that thread has
    // been joined.
    HRESULT folder = E_FAIL;
    std::thread registrar([&] { folder = Register(dir_ + "/folder/*.so"); });
    for (std::thread& thread : threads) thread.join();
    registrar.join();

    EXPECT_EQ(folder, S_OK);
    EXPECT_EQ(wrong.load(), 0);
    // 4 threads times 150 rounds makes 600 objects for each plug-in, so a single failed creation
    // shows.
    EXPECT_EQ(made[0].load(), kThreads / 2 * kRounds);
    EXPECT_EQ(made[1].load(), kThreads / 2 * kRounds);
    // The two modules registered up front plus the 4 copies in the folder.
    EXPECT_EQ(ModuleCount(), 6u);
    // Every construction was one the threads got, besides the codecs of the folder's copies.
    EXPECT_EQ(Value("tp_codec", tp::kConstructed) - codecBefore, DWORD(made[0].load()));
    EXPECT_EQ(Value("tp_second", tp::kConstructed) - secondBefore, DWORD(made[1].load() + 4));
}

// --- Orders and the library's own registration object -------------------------------------------

TEST(CompareGuid, OrdersByTheLastWordFirst) {
    // All other bytes of `low` are 0xFF, yet it sorts before `high`, whose last word alone is
    // larger. The first word decides only when the later ones are equal.
    const GUID low = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}};
    const GUID high = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
    const GUID firstWordSmall = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};
    const GUID firstWordLarge = {0x00000002, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};
    // Byte 12 is the lowest byte of the last word: 0x02 there is below 0x01 in byte 15.
    const GUID lastWordLowByte = {0, 0, 0, {0, 0, 0, 0, 0x02, 0, 0, 0}};
    // The first rows chain the library's own interface ids (image, media, register, music), and
    // the fourth compares the two ends the other way round.
    struct Case {
        GUID a, b;
        int sign;
    } cases[] = {
        {IID_ICoImagePlugin, IID_ICoMediaPlugin, -1},
        {IID_ICoMediaPlugin, IID_ICoRegister, -1},
        {IID_ICoRegister, IID_ICoMusicPlugin, -1},
        {IID_ICoMusicPlugin, IID_ICoImagePlugin, 1},
        {low, high, -1},
        {firstWordSmall, firstWordLarge, -1},
        {firstWordLarge, firstWordSmall, 1},
        {lastWordLowByte, high, -1},
        {IID_ICoRegister, IID_ICoRegister, 0},
    };
    for (const Case& c : cases) {
        const int result = CompareGuid(c.a, c.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1 first: a result of 5
        // gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
}

TEST(CoRegister, TheLibrarysRegistrationObjectListsNoClass) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_CoRegister, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    ComPtr<IUnknown> outer;
    ComPtr<ICoRegister> registrar;
    IUnknown* refused = reinterpret_cast<IUnknown*>(1);
    // The outer is just some non-null address, not a real object, so the refusal has to come
    // before any call is made through it.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&outer), IID_IUnknown,
                                      reinterpret_cast<void**>(&refused)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICoRegister, reinterpret_cast<void**>(registrar.ReleaseAndGetAddressOf())),
              S_OK);
    CLSID clsid{};
    IID iid{};
    // The class list is empty, so the first index already ends it, and a negative index is refused
    // the same way.
    for (int index : {0, 1, -1}) EXPECT_EQ(registrar->GetClass(&clsid, &iid, index), E_NOINTERFACE);
    EXPECT_EQ(*registrar->GetId(), VelmoraModuleId);
    CoPluginInfo info{};
    ASSERT_EQ(registrar->GetInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.description), u"Velmora Plugins Management");
    EXPECT_EQ(std::u16string(info.product), u"Velmora");
    EXPECT_EQ(std::u16string(info.version), u"3.2.0.0");
    EXPECT_EQ(std::u16string(info.copyright), u"Copyright (C) The Velmora Project");
    EXPECT_EQ(std::u16string(info.company), u"The Velmora Project");
    EXPECT_EQ(std::u16string(info.author), u"The Velmora developers");
}

}  // namespace

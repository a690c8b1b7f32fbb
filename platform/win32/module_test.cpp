/*
 * Loads a small test library through the Windows module calls and checks handles, load counts,
 * exports, file names and error codes. The typical path is LoadLibraryW, then GetProcAddress or a
 * look-up by name or address, then FreeLibrary. The module table belongs to the whole process, so
 * tests that load the library give back their loads; one left over would break the later checks
 * that it is gone. Failures are read from GetLastError right after the call, before another call
 * can change it.
 */
#include "platform/win32/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/wstr.h"

namespace {

// Must be an absolute, normalized path ending in ".so": it is compared as it stands with the name
// GetModuleFileNameW reports, and one test cuts off its last three characters.
const std::string kTestLib = TESTLIB_PATH;

// The result is a temporary, so W(...).c_str() is valid just until the end of the full expression;
// keep the string in a variable to use the pointer longer.
std::u16string W(const std::string& s) { return plat::FromUtf8(s); }

// Gives an empty string both on failure (0) and when the path is cut, since a cut path returns the
// buffer size, 4096.
std::string FileNameOf(HMODULE module) {
    WCHAR buf[4096];
    const DWORD n = GetModuleFileNameW(module, buf, 4096);
    return n == 0 || n >= 4096 ? std::string() : plat::ToUtf8(std::u16string(buf, n));
}

using AddFn = int (*)(int, int);
using CountFn = int (*)();

// Goes through void (*)() because compilers accept that type as a neutral step between unlike
// function types. A failed look-up stays null, so check the result before calling it unless the
// export is known to exist.
template <typename F>
F Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Asks by name without counting a load, so it can be used between frees without disturbing the
// count. When the answer is no, the last error is ERROR_MOD_NOT_FOUND.
bool IsLoaded(const std::string& path) { return GetModuleHandleW(W(path).c_str()) != nullptr; }

// A function of the test program itself, for address look-ups.
int ProgramFunction() { return 7; }

TEST(Module, LoadsLibraryByPathAndCallsIntoIt) {
    HMODULE lib = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(lib, nullptr) << "error " << GetLastError();
    AddFn add = Lookup<AddFn>(lib, "TestLibAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    CountFn constructed = Lookup<CountFn>(lib, "TestLibConstructed");
    ASSERT_NE(constructed, nullptr);
    EXPECT_EQ(constructed(), 1);
    EXPECT_EQ(FileNameOf(lib), kTestLib);
    EXPECT_TRUE(FreeLibrary(lib));
}

// Both loads share one table entry: the count goes 1, 2, then back to 1 at the first free and to 0
// at the second, which unloads the library.
TEST(Module, RepeatedLoadsShareOneModuleAndTheLastFreeUnloads) {
    HMODULE first = LoadLibraryW(W(kTestLib).c_str());
    HMODULE second = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GetModuleHandleW(W(kTestLib).c_str()), first);

    EXPECT_TRUE(FreeLibrary(first));
    ASSERT_TRUE(IsLoaded(kTestLib)) << "one load is still counted";
    EXPECT_EQ(Lookup<AddFn>(first, "TestLibAdd")(1, 1), 2);

    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(IsLoaded(kTestLib));
    // This error was left by the look-up inside IsLoaded, so no other module call may come between
    // the two lines.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    // A fresh load runs the library's constructor on fresh data.
    HMODULE again = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Lookup<CountFn>(again, "TestLibConstructed")(), 1);
    EXPECT_TRUE(FreeLibrary(again));
}

// The count runs 1 after the load, still 1 after the uncounted look-up, 2 after the counted one,
// then 1 and 0 through the two frees, though both handles have the same value.
TEST(Module, AddressLookupFindsTheHoldingLibraryAndCountsUnlessAsked) {
    HMODULE lib = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(lib, nullptr);
    // With the FROM_ADDRESS flag the name parameter carries an address, hence the cast of a
    // function pointer to a string type.
    const auto add = reinterpret_cast<LPCWSTR>(Lookup<AddFn>(lib, "TestLibAdd"));

    HMODULE found = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, add, &found));
    EXPECT_EQ(found, lib);

    // Without UNCHANGED_REFCOUNT the look-up holds a load of its own.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, add, &found));
    EXPECT_EQ(found, lib);
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_TRUE(IsLoaded(kTestLib));
    EXPECT_TRUE(FreeLibrary(found));
    EXPECT_FALSE(IsLoaded(kTestLib));
}

TEST(Module, MainProgramByNullAndByAddress) {
    HMODULE main = GetModuleHandleW(nullptr);
    ASSERT_NE(main, nullptr);
    HMODULE byAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&ProgramFunction), &byAddress));
    EXPECT_EQ(byAddress, main);

    // These checks need the real program path; an override left behind by
    // SetMainProgramPathForTesting would make the comparison with /proc/self/exe fail.
    const std::string path = FileNameOf(nullptr);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Ties the test to the name of its executable: renaming the program breaks this line and the
    // bare-name look-up below.
    EXPECT_EQ(std::filesystem::path(path).filename(), "win32_test");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
    EXPECT_EQ(FileNameOf(main), path);
    EXPECT_EQ(GetModuleHandleW(u"WIN32_TEST"), main) << "bare names match without regard to case";
    EXPECT_TRUE(FreeLibrary(main)) << "the program is never unloaded, freeing it is harmless";
}

// The platform library was not loaded through LoadLibraryW, so it is found in the dynamic loader's
// own list, and GetProcAddress opens a short-lived handle to search it.
TEST(Module, LibrariesLinkedWithTheProgramAreFoundByName) {
    HMODULE plat = GetModuleHandleW(u"libwinplat.so");
    ASSERT_NE(plat, nullptr);
    EXPECT_EQ(std::filesystem::path(FileNameOf(plat)).filename(), "libwinplat.so");
    EXPECT_NE(GetProcAddress(plat, "LoadLibraryW"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"libwinplat"), plat) << "\".so\" is tried for a name without extension";
}

// A path that does not fit returns the buffer size, not the length needed. For a path of 40 units,
// size 41 returns 40 and holds it whole, while size 40 also returns 40 but copies 39 units and the
// terminator; the last error tells the two apart.
TEST(Module, FileNameTruncatesAndTerminatesAsWindowsDoes) {
    const std::u16string full = W(kTestLib);
    HMODULE lib = LoadLibraryW(full.c_str());
    ASSERT_NE(lib, nullptr);
    const DWORD len = static_cast<DWORD>(full.size());
    struct Case {
        DWORD size;
        DWORD expected;
        DWORD copied;
        bool fits;
    } cases[] = {
        {len + 10, len, len, true}, {len + 1, len, len, true}, {len, len, len - 1, false},
        {2, 2, 1, false},           {1, 1, 0, false},
    };
    for (const Case& c : cases) {
        // The buffer is larger than the largest size passed (len + 10), so the '#' after the
        // terminator can be read in every case and shows that nothing was written past it.
        std::vector<WCHAR> buf(len + 16, u'#');
        // Cleared first because a call that succeeds is expected to leave the last error alone.
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(lib, buf.data(), c.size), c.expected) << "size " << c.size;
        EXPECT_EQ(std::u16string(buf.data(), c.copied), full.substr(0, c.copied)) << "size " << c.size;
        EXPECT_EQ(buf[c.copied], 0) << "size " << c.size;
        EXPECT_EQ(buf[c.copied + 1], u'#') << "nothing beyond the terminator, size " << c.size;
        EXPECT_EQ(GetLastError(), c.fits ? 0u : DWORD(ERROR_INSUFFICIENT_BUFFER)) << "size " << c.size;
    }
    // Size 0 leaves no room even for a terminator, so the call returns 0 and must not touch the
    // pointer.
    WCHAR untouched = u'#';
    EXPECT_EQ(GetModuleFileNameW(lib, &untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(untouched, u'#');
    EXPECT_TRUE(FreeLibrary(lib));
}

// Separators are turned into '/', a last component without a dot is tried again with ".so", and a
// trailing dot is removed. The spellings therefore reach one file and one handle, and the loads
// made on the way are freed at once.
TEST(Module, NameFormsReachTheSameLibrary) {
    HMODULE lib = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(lib, nullptr);
    std::string backslashed = kTestLib;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    // Works while the file name has no other dot; with one left in it, ".so" would not be tried.
    const std::string noExtension = kTestLib.substr(0, kTestLib.size() - 3);  // without ".so"
    const std::string trailingDot = kTestLib + ".";
    for (const std::string& name : {backslashed, noExtension, trailingDot}) {
        HMODULE again = LoadLibraryW(W(name).c_str());
        EXPECT_EQ(again, lib) << name;
        if (again) FreeLibrary(again);
    }
    HMODULE ansi = LoadLibraryA(kTestLib.c_str());
    EXPECT_EQ(ansi, lib);
    if (ansi) FreeLibrary(ansi);
    const std::string base = std::filesystem::path(kTestLib).filename();
    std::string upper = base;
    // The cast keeps toupper defined for bytes above 127, which a signed char would pass as
    // negative numbers.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Ignoring case applies to look-ups among loaded modules, so the upper-case name is not tried
    // with LoadLibraryW, which hands the name to dlopen as written.
    EXPECT_EQ(GetModuleHandleW(W(upper).c_str()), lib);
    EXPECT_TRUE(FreeLibrary(lib));
}

// A temporary directory of the fixture's own, removed afterwards.
class ModuleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed, because mkdtemp replaces the X's in place with the name it
        // created.
        char tmpl[] = "/tmp/module_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(ModuleFiles, LoadFailuresReportTheirCodes) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the load is tried.
    std::ofstream(dir_ + "/notalib.so") << "this is text, not a shared library\n";
    std::filesystem::create_directory(dir_ + "/adir.so");
    struct Case {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {W(dir_ + "/missing.so"), ERROR_MOD_NOT_FOUND},
        {W(dir_ + "/notalib.so"), ERROR_MOD_NOT_FOUND},
        {W(dir_ + "/adir.so"), ERROR_MOD_NOT_FOUND},
        {W(dir_ + "/missing"), ERROR_MOD_NOT_FOUND},
        {u"no_such_library_anywhere.so", ERROR_MOD_NOT_FOUND},
        {u"plugin.dll", ERROR_MOD_NOT_FOUND},
        {u"", ERROR_INVALID_PARAMETER},
    };
    // A missing file, a text file and a directory share one code; just the empty name, refused
    // before any search, has another. "plugin.dll" fails because it is not renamed to a ".so"
    // file.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr) << plat::ToUtf8(c.name);
        EXPECT_EQ(GetLastError(), c.error) << plat::ToUtf8(c.name);
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // 0x2 lies outside the one accepted flag, so the call fails before looking for the library,
    // although the path is good.
    EXPECT_EQ(LoadLibraryExW(W(kTestLib).c_str(), nullptr, 0x2), nullptr) << "unsupported flag";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    HMODULE altered = LoadLibraryExW(W(kTestLib).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(altered, nullptr);
    if (altered) FreeLibrary(altered);
}

// The expected parts come from the dynamic loader's messages, except "invalid", which is the
// platform's own text for a refused name. For "/missing" two names are tried, and the reason kept
// is that of the name as given, without ".so".
TEST_F(ModuleFiles, LastLoadErrorNamesTheLoadersReasonOnThisThread) {
    std::ofstream(dir_ + "/notalib.so") << "this is text, not a shared library\n";
    struct Case {
        std::u16string name;
        const char* reasonPart;
    } cases[] = {
        {W(dir_ + "/missing.so"), "No such file"},
        {W(dir_ + "/notalib.so"), "notalib.so"},
        {W(dir_ + "/missing"), "missing"},
        {u"", "invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
        EXPECT_NE(plat::LastLoadError().find(c.reasonPart), std::string::npos)
            << plat::ToUtf8(c.name) << ": " << plat::LastLoadError();
    }
    // A success leaves the text of the last failure; another thread has its own.
    const std::string before = plat::LastLoadError();
    HMODULE lib = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(lib, nullptr);
    FreeLibrary(lib);
    EXPECT_EQ(plat::LastLoadError(), before);
    std::string other = "unset";
    // The text is held per thread, so a new thread starts with an empty one. Starting from "unset"
    // shows that the thread really stored its answer, and join makes it ready to read.
    std::thread([&] { other = plat::LastLoadError(); }).join();
    EXPECT_EQ(other, "");
}

// dlsym also finds malloc and LoadLibraryW through the library's dependencies; they are refused
// because their addresses lie in another module than the one asked.
TEST(Module, ProcLookupSeesOnlyTheLibrarysOwnExports) {
    HMODULE lib = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(lib, nullptr);
    // Missing, reached only through a dependency (the C library, the platform library), ordinal.
    for (const char* name : {"NoSuchFunction", "malloc", "LoadLibraryW"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(lib, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND)) << name;
    }
    // A value up to 0xFFFF counts as an ordinal and is refused before it could be read as a string
    // pointer.
    EXPECT_EQ(GetProcAddress(lib, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(1))), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(lib));
}

TEST(Module, UnknownHandlesAreRefused) {
    int local = 0;
    const HMODULE bogus = reinterpret_cast<HMODULE>(&local);  // stack memory holds no library
    WCHAR buf[16];
    EXPECT_FALSE(FreeLibrary(bogus));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetProcAddress(bogus, "TestLibAdd"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetModuleFileNameW(bogus, buf, 16), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // Starts out non-null, so the check below proves that a failed call clears it.
    HMODULE out = bogus;
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&local), &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(Module, HandleExRefusesBadArguments) {
    HMODULE out = nullptr;
    // Pinning needs a counted load, so it conflicts with UNCHANGED_REFCOUNT; 0x8 is not a known
    // flag.
    const DWORD bad[] = {GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, 0x8};
    for (DWORD flags : bad) {
        EXPECT_FALSE(GetModuleHandleExW(flags, nullptr, &out)) << flags;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << flags;
    }
    EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetModuleHandleExW(0, u"not_loaded_anywhere.so", &out));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

// Four threads make 200 load and free pairs each, 800 in all. If a single count were lost or
// added, the library would be gone too early or would still be loaded after the last free.
TEST(Module, ConcurrentLoadsAndFreesKeepTheCount) {
    // This load keeps the count at 1 or more while the threads run. Without it the library could
    // be unloaded between two loads and come back at another address, and the comparison with held
    // would fail.
    HMODULE held = LoadLibraryW(W(kTestLib).c_str());
    ASSERT_NE(held, nullptr);
    std::vector<std::thread> threads;
    // One slot for each thread, so they need no lock; the slots are read after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                HMODULE h = LoadLibraryW(W(kTestLib).c_str());
                if (h != held || !FreeLibrary(h)) ++mismatches[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    EXPECT_TRUE(IsLoaded(kTestLib));
    EXPECT_TRUE(FreeLibrary(held));
    EXPECT_FALSE(IsLoaded(kTestLib));
}

}  // namespace

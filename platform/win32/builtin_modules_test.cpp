/*
 * Exercises the switchable built-in modules through the calls a program would use: load by name,
 * look up a function, call it and free the module. Switches are set directly or through setting
 * overrides, which count only when the defaults are read, at the first use of the switches or in
 * ResetBuiltinModules. Switches and load counts belong to the whole process. The fixtures restore
 * the switches after each test, but a reset keeps the counts, so a test has to free what it
 * loaded.
 */
#include "platform/win32/builtin_modules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/settings.h"
#include "platform/win32/thread.h"

namespace {

class BuiltinModules : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a module that a test switched off does not stay off for
    // the next one.
    void TearDown() override { plat::ResetBuiltinModules(); }
};

// Undoes the cast with which the export table stores its functions, again by way of void (*)(). F
// must be the function's real type, since calling through another is undefined; a null answer
// stays null.
template <typename F>
F Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

TEST_F(BuiltinModules, Kernel32IsOnAndItsExportsAreTheRealFunctions) {
    EXPECT_TRUE(plat::IsBuiltinModuleEnabled("kernel32.dll"));
    HMODULE k32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(k32, nullptr);
    auto pid = Lookup<DWORD (*)()>(k32, "GetCurrentProcessId");
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pid(), static_cast<DWORD>(getpid()));
    auto qpc = Lookup<BOOL (*)(LARGE_INTEGER*)>(k32, "QueryPerformanceCounter");
    ASSERT_NE(qpc, nullptr);
    LARGE_INTEGER before{}, now{};
    // Read directly first, so the looked-up function cannot give a smaller value if both read the
    // same counter.
    QueryPerformanceCounter(&before);
    EXPECT_TRUE(qpc(&now));
    EXPECT_GE(now.QuadPart, before.QuadPart);
    auto tid = Lookup<DWORD (*)()>(k32, "GetCurrentThreadId");
    ASSERT_NE(tid, nullptr);
    EXPECT_EQ(tid(), GetCurrentThreadId());
    EXPECT_NE(GetProcAddress(k32, "GetTickCount"), nullptr);

    SetLastError(0);
    // Begins with the name of a real export, so a lookup that compared only the beginning would
    // wrongly find it.
    EXPECT_EQ(GetProcAddress(k32, "GetLogicalProcessorInformationButMissing"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(k32, "gettickcount"), nullptr) << "export names are exact";
    EXPECT_TRUE(FreeLibrary(k32));
}

TEST_F(BuiltinModules, NameFormsAllReachTheSameModule) {
    HMODULE k32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(k32, nullptr);
    // Each form reduces to the key "kernel32": the part up to the last slash or backslash is
    // dropped, A-Z are folded and one trailing ".dll" is cut off.
    for (const char16_t* name : {u"KERNEL32.DLL", u"kernel32", u"Kernel32.Dll", u"C:\\Windows\\System32\\kernel32.dll",
                                 u"/opt/whatever/kernel32.dll"}) {
        // Each successful load adds to the count, although the handle is the same, and so needs
        // its own FreeLibrary.
        HMODULE again = LoadLibraryW(name);
        EXPECT_EQ(again, k32);
        if (again) {
            EXPECT_TRUE(FreeLibrary(again));
        }
    }
    EXPECT_EQ(GetModuleHandleW(u"KERNEL32"), k32);
    EXPECT_TRUE(FreeLibrary(k32));
    // Other names are host libraries, not the built-in module.
    for (const char16_t* name : {u"kernel32.so", u"kernel32.dll.so", u"kernel"}) EXPECT_EQ(LoadLibraryW(name), nullptr);
}

TEST_F(BuiltinModules, SwitchedOffModuleIsAbsentUntilSwitchedOn) {
    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("KERNEL32", false));
    EXPECT_FALSE(plat::IsBuiltinModuleEnabled("kernel32.dll"));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    // Being always loaded counts only while the module is switched on. A load still counted from
    // an earlier test would keep it loaded in spite of the switch.
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("kernel32.dll", true));
    HMODULE k32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(k32, nullptr);
    auto ticks = Lookup<DWORD (*)()>(k32, "GetTickCount");
    ASSERT_NE(ticks, nullptr);
    // A manual clock stands still between calls, so the tick counts below can be compared exactly.
    plat::ClockSetManual(true);
    // Moves the clock on by 5,000 ms at 10,000 counter steps each, which is why the counter is
    // divided by 10,000 below.
    ASSERT_TRUE(plat::ClockAdvance(5'000 * 10'000));
    EXPECT_EQ(ticks(), static_cast<DWORD>(plat::ClockCounter() / 10'000));
    EXPECT_EQ(ticks(), GetTickCount());
    plat::ClockSetManual(false);
    EXPECT_TRUE(FreeLibrary(k32));
}

TEST_F(BuiltinModules, SwitchingOffKeepsModulesAlreadyLoaded) {
    HMODULE k32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(k32, nullptr);
    // Only new loads are refused: neither BuiltinModuleExport nor ReleaseBuiltinModule looks at
    // the switch, so the load already counted stays usable.
    plat::SetBuiltinModuleEnabled("kernel32.dll", false);
    EXPECT_NE(GetProcAddress(k32, "GetTickCount"), nullptr);
    EXPECT_TRUE(FreeLibrary(k32));
    plat::ResetBuiltinModules();
    EXPECT_TRUE(plat::IsBuiltinModuleEnabled("kernel32.dll")) << "reset restores the default";
}

TEST_F(BuiltinModules, LoadsAreCounted) {
    HMODULE a = LoadLibraryW(u"kernel32.dll");
    HMODULE b = LoadLibraryW(u"kernel32");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    HMODULE c = nullptr;
    // With flags 0 this call counts a load, unlike GetModuleHandleW, so there are three to take
    // back.
    ASSERT_TRUE(GetModuleHandleExW(0, u"kernel32.dll", &c));
    EXPECT_EQ(c, a);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_TRUE(FreeLibrary(c));
    SetLastError(0);
    // The count is 0 by now and ReleaseBuiltinModule never takes it lower. The handle is still
    // valid below, because it is the address of a constant table entry.
    EXPECT_FALSE(FreeLibrary(a)) << "no load left to take back";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), a) << "kernel32 stays loaded";
}

TEST_F(BuiltinModules, UnknownNamesAreNoBuiltinModules) {
    EXPECT_FALSE(plat::SetBuiltinModuleEnabled("nosuch.dll", true));
    EXPECT_FALSE(plat::IsBuiltinModuleEnabled("nosuch.dll"));
    // A null name finds no module, so the answer is false, as for an unknown name.
    EXPECT_FALSE(plat::SetBuiltinModuleEnabled(nullptr, true));
    EXPECT_FALSE(plat::IsBuiltinModuleEnabled(""));
}

TEST_F(BuiltinModules, FileNameIsThePlatformLibrary) {
    HMODULE k32 = GetModuleHandleW(u"kernel32.dll");
    ASSERT_NE(k32, nullptr);
    WCHAR a[1024], b[1024];
    const DWORD n = GetModuleFileNameW(k32, a, 1024);
    ASSERT_GT(n, 0u);
    // The module is a table entry without a file of its own, so it reports the path of the library
    // that holds it.
    ASSERT_EQ(GetModuleFileNameW(GetModuleHandleW(u"libwinplat.so"), b, 1024), n);
    EXPECT_EQ(std::u16string(a, n), std::u16string(b, n));
}

}  // namespace

namespace {

// The sound and diagnostic modules: their switches' defaults and what switching them gives.
class MediaModules : public BuiltinModules {
protected:
    // The overrides must go before the base class resets the switches, because the reset reads the
    // settings. The other way round, an overridden default would carry over into the next test.
    void TearDown() override {
        for (const char* name : {"VELMORA_SOUND_DEVICE", "VELMORA_MODULE_DSOUND", "VELMORA_MODULE_DXDIAGN"})
            plat::ClearSettingOverride(name);
        BuiltinModules::TearDown();
    }
};

TEST_F(MediaModules, SoundModuleFollowsTheSoundDeviceUnlessItsOwnSettingSaysOtherwise) {
    struct Case {
        const char* device;  // VELMORA_SOUND_DEVICE, null: unset
        const char* module;  // VELMORA_MODULE_DSOUND, null: unset
        bool on;
    };
    // The module's own setting wins when it is "on" or "off"; otherwise the sound device decides.
    // So "none" with "on" gives on, while "none" with "maybe" falls through to the device and
    // gives off.
    const Case cases[] = {
        {nullptr, nullptr, false}, {"none", nullptr, false}, {"record", nullptr, true},
        {"record", "off", false},  {"none", "on", true},     {"none", "maybe", false},
    };
    for (const Case& c : cases) {
        // An unset device is read from the environment: that case only runs where it is unset.
        if (!c.device && std::getenv("VELMORA_SOUND_DEVICE")) continue;
        // Drops the device of the case before, so that a null device really means unset.
        plat::ClearSettingOverride("VELMORA_SOUND_DEVICE");
        if (c.device) plat::SetSettingOverride("VELMORA_SOUND_DEVICE", c.device);
        // An unset module switch: a value that is neither "on" nor "off" leaves the default too,
        // whatever the environment says.
        plat::SetSettingOverride("VELMORA_MODULE_DSOUND", c.module ? c.module : "default");
        // The switches keep the defaults they were given earlier, so new overrides have no effect
        // until this reads them again.
        plat::ResetBuiltinModules();
        EXPECT_EQ(plat::IsBuiltinModuleEnabled("dsound.dll"), c.on)
            << (c.device ? c.device : "-") << " / " << (c.module ? c.module : "-");
        HMODULE m = LoadLibraryW(u"dsound.dll");
        EXPECT_EQ(m != nullptr, c.on);
        if (m) {
            EXPECT_NE(GetProcAddress(m, "DirectSoundCreate8"), nullptr);
            EXPECT_TRUE(FreeLibrary(m));
        }
    }
}

TEST_F(MediaModules, DiagnosticModuleIsOffUnlessSwitchedOn) {
    plat::SetSettingOverride("VELMORA_MODULE_DXDIAGN", "default");  // neither on nor off, whatever the environment
    plat::ResetBuiltinModules();
    EXPECT_FALSE(plat::IsBuiltinModuleEnabled("dxdiagn.dll"));
    EXPECT_EQ(LoadLibraryW(u"dxdiagn.dll"), nullptr);
    plat::SetSettingOverride("VELMORA_MODULE_DXDIAGN", "on");
    plat::ResetBuiltinModules();
    EXPECT_TRUE(plat::IsBuiltinModuleEnabled("dxdiagn.dll"));
    HMODULE m = LoadLibraryW(u"dxdiagn.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GetProcAddress(m, "DllGetClassObject"), nullptr);
    EXPECT_TRUE(FreeLibrary(m));
    // Writes the switch itself, while the setting still says "on" and would win again at the next
    // reset.
    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dxdiagn", false)) << "the call still wins over the setting";
    EXPECT_EQ(LoadLibraryW(u"dxdiagn.dll"), nullptr);
}

}  // namespace

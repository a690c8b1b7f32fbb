#include "platform/com/init.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/library.h"
#include "platform/win32/errors.h"
#include "platform/win32/module.h"

namespace {

// Each test runs its initialisations on a thread of its own, which starts uninitialised.
template <class F>
void OnFreshThread(F f) {
    std::thread t(f);
    t.join();
}

TEST(ComInit, CountsPerThreadAndAnswersAsWindows) {
    OnFreshThread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        OnFreshThread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "another thread"; });
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "one initialisation is still open";
        CoUninitialize();
        CoUninitialize();
        // All taken back: the next one is the first again, in either model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
        CoUninitialize();  // one too many changes nothing
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    });
}

TEST(ComInit, RefusesBadArguments) {
    OnFreshThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "refused calls counted nothing";
        CoUninitialize();
    });
}

TEST(ComInit, OleInitializeIncludesCom) {
    OnFreshThread([] {
        EXPECT_EQ(OleInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        OleUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(OleInitialize(nullptr), RPC_E_CHANGED_MODE);
        OleUninitialize();  // no OleInitialize open: nothing happens
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    });
}

TEST(CoLoadLibrary, LoadsAndFreesThroughTheModuleLoader) {
    // The stand-in kernel32 is a built-in module and always there.
    HINSTANCE kernel = CoLoadLibrary(const_cast<LPOLESTR>(u"kernel32.dll"), TRUE);
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetLastError"), nullptr);
    CoFreeLibrary(kernel);

    // zlib is a host library that nothing in this program links.
    HINSTANCE zlib = CoLoadLibrary(const_cast<LPOLESTR>(u"libz.so.1"), FALSE);
    ASSERT_NE(zlib, nullptr);
    EXPECT_NE(GetProcAddress(zlib, "crc32"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"libz.so.1"), zlib);
    CoFreeLibrary(zlib);
    EXPECT_EQ(GetModuleHandleW(u"libz.so.1"), nullptr) << "the last load was taken back";

    SetLastError(0);
    EXPECT_EQ(CoLoadLibrary(const_cast<LPOLESTR>(u"no-such-plugin.so"), TRUE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    CoFreeLibrary(nullptr);
}

}  // namespace

// libvelmora.so as a host program sees it: loaded by its path, its exports found by name. This
// program links only the platform library, never the framework's static library: a process with
// both copies would start the script engine from both, which the engine cannot do.
#include <gtest/gtest.h>

#include <string>

#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/module.h"
#include "platform/win32/resource.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;

// --- The shared library itself ------------------------------------------------------------------

// libvelmora.so loaded by its path, with its exports looked up by name.
class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = LoadLibraryW(plat::FromUtf8(VELMORA_LIBRARY_PATH).c_str());
        ASSERT_NE(library_, nullptr);
        create_ = Export<LPFNVELMORACREATE>("VelmoraCreate");
        canUnload_ = Export<LPFNCANUNLOADNOW>("DllCanUnloadNow");
        ASSERT_NE(create_, nullptr);
        ASSERT_NE(canUnload_, nullptr);
    }
    void TearDown() override {
        if (library_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(library_));
        }
    }

    template <class F>
    F Export(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library_, name)));
    }

    HMODULE library_ = nullptr;
    LPFNVELMORACREATE create_ = nullptr;
    LPFNCANUNLOADNOW canUnload_ = nullptr;
};

TEST_F(SharedLibrary, CanUnloadOnlyWhileNoFrameworkObjectLives) {
    EXPECT_EQ(canUnload_(), S_OK);
    IVelmora* first = nullptr;
    IVelmora* second = nullptr;
    ASSERT_EQ(create_(&first), S_OK);
    EXPECT_EQ(canUnload_(), S_FALSE);
    ASSERT_EQ(create_(&second), S_OK);
    first->Release();
    EXPECT_EQ(canUnload_(), S_FALSE);
    second->Release();
    EXPECT_EQ(canUnload_(), S_OK);

    for (int i = 0; i < 20; ++i) {
        IVelmora* framework = nullptr;
        ASSERT_EQ(create_(&framework), S_OK);
        ComPtr<ICoMemory> memory;
        ASSERT_EQ(framework->QueryInterface(IID_ICoMemory, reinterpret_cast<void**>(memory.ReleaseAndGetAddressOf())),
                  S_OK);
        void* block = memory->Alloc(64);
        EXPECT_EQ(memory->GetSize(block), 64u);
        memory->Free(block);
        framework->Release();
        // The service is still held here, so the library is still in use.
        EXPECT_EQ(canUnload_(), S_FALSE);
        memory.Reset();
        EXPECT_EQ(canUnload_(), S_OK);
    }
}

TEST_F(SharedLibrary, HomeDirectoryIsTheLibrarysDirectory) {
    IVelmora* framework = nullptr;
    ASSERT_EQ(create_(&framework), S_OK);
    std::string expected = VELMORA_LIBRARY_PATH;
    expected.erase(expected.find_last_of('/') + 1);
    EXPECT_EQ(plat::ToUtf8(framework->GetStartupPath()), expected);
    framework->Release();
}

TEST_F(SharedLibrary, StringTableIsTheLibrarysOwn) {
    // The table is handed over by the library's first use.
    ASSERT_EQ(canUnload_(), S_OK);
    WCHAR text[128];
    ASSERT_GT(LoadStringW(library_, 100, text, 128), 0);
    EXPECT_EQ(std::u16string(text), u"Velmora");
    ASSERT_GT(LoadStringW(library_, 412, text, 128), 0);
    EXPECT_EQ(std::u16string(text), u"创建ICoMemory接口失败！");
}

}  // namespace

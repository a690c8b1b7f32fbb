/*
 * Checks creation by class id end to end, using the diagnostic module as the one real server. The
 * fixture pins that module's setting and resets the module table around each test, because the
 * tests flip process-wide switches. The first test walks one sequence of switch changes, so its
 * steps depend on their order: off, on, export off, export back, off again. The second test
 * bypasses the table and calls the module's class-object entry directly.
 */
#include "platform/com/create_instance.h"

#include <gtest/gtest.h>

#include "platform/com/com_ptr.h"
#include "platform/media/dxdiag.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/settings.h"

namespace {

using plat::com::ComPtr;

class CreateInstance : public ::testing::Test {
protected:
    // The diagnostic module at its default switch, whatever the environment says.
    void SetUp() override {
        plat::SetSettingOverride("VELMORA_MODULE_DXDIAGN", "default");
        plat::ResetBuiltinModules();
    }
    // Drops the override before resetting, so that neither it nor the switches a test flipped
    // carry over to later tests.
    void TearDown() override {
        plat::ClearSettingOverride("VELMORA_MODULE_DXDIAGN");
        plat::ResetBuiltinModules();
    }
};

// An id that is expected to match no class, for the "not registered" answers.
constexpr GUID kUnknownClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(CreateInstance, BuiltInClassesComeFromSwitchedOnModulesOnly) {
    // A non-null start value, so the null check below proves that the call itself cleared the
    // pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, IID_IDxDiagProvider, &out),
              REGDB_E_CLASSNOTREG)
        << "the diagnostic module is off by default";
    EXPECT_EQ(out, nullptr);

    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dxdiagn.dll", true));
    ComPtr<IDxDiagProvider> provider;
    ASSERT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, IID_IDxDiagProvider,
                               reinterpret_cast<void**>(provider.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_NE(provider, nullptr);
    // Asks for the plain IUnknown face as well; this object later serves as the outer object in
    // the table below.
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())),
              S_OK);

    struct Case {
        const char* what;
        const GUID* clsid;
        IUnknown* outer;
        DWORD context;
        const GUID* iid;
        HRESULT expected;
    };
    // Each row breaks one condition of a call that would otherwise succeed. IID_IClassFactory is a
    // face of the factory, not of the object it makes, so that request reaches the object and is
    // refused there. The outer object only needs to be non-null to be refused.
    const Case cases[] = {
        {"unknown class", &kUnknownClass, nullptr, CLSCTX_ALL, &IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"out-of-process only", &CLSID_DxDiagProvider, nullptr, CLSCTX_LOCAL_SERVER, &IID_IDxDiagProvider,
         REGDB_E_CLASSNOTREG},
        {"interface not answered", &CLSID_DxDiagProvider, nullptr, CLSCTX_ALL, &IID_IClassFactory, E_NOINTERFACE},
        {"outer object", &CLSID_DxDiagProvider, unknown.Get(), CLSCTX_ALL, &IID_IUnknown, CLASS_E_NOAGGREGATION},
    };
    for (const Case& c : cases) {
        // Refilled for each row; otherwise the null left by the row before would satisfy the
        // check.
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(*c.clsid, c.outer, c.context, *c.iid, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

    // The module stays switched on here, so the refusal comes from the missing export alone.
    ASSERT_TRUE(plat::SetBuiltinExportEnabled("dxdiagn.dll", "DllGetClassObject", false));
    EXPECT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG)
        << "a module without its class-object export serves nothing";
    // The export is put back first, so that the next refusal can come only from the module switch.
    ASSERT_TRUE(plat::SetBuiltinExportEnabled("dxdiagn.dll", "DllGetClassObject", true));
    ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dxdiagn.dll", false));
    EXPECT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    // Objects made before the module was switched off go on working.
    DXDIAG_INIT_PARAMS params{sizeof(DXDIAG_INIT_PARAMS), DXDIAG_DX9_SDK_VERSION, FALSE, nullptr};
    EXPECT_EQ(provider->Initialize(&params), S_OK);
    ComPtr<IDxDiagContainer> root;
    EXPECT_EQ(provider->GetRootContainer(root.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_NE(root, nullptr);
}

TEST_F(CreateInstance, ClassObjectEntryAnswersOnlyItsClass) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(plat::DxDiagGetClassObject(CLSID_DxDiagProvider, IID_IClassFactory,
                                         reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_NE(factory, nullptr);
    void* out = reinterpret_cast<void*>(1);
    // The entry's own answer for a foreign class is the one code that lets CoCreateInstance go on
    // to the next module.
    EXPECT_EQ(plat::DxDiagGetClassObject(kUnknownClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(plat::DxDiagGetClassObject(CLSID_DxDiagProvider, IID_IClassFactory, nullptr), E_POINTER);
}

}  // namespace

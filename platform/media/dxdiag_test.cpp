/*
 * Drives the diagnostic provider the way a client would: create it through CoCreateInstance,
 * initialise it, take the root container, then the child, then read properties. The fixture turns
 * the module on before each test and afterwards restores the defaults and checks that no object
 * leaked. Its SystemInfo helper walks the whole chain for tests that care only about the
 * properties. The reported state is shared by the process, so the switches a test flips must be
 * undone before the next one runs.
 */
#include "platform/media/dxdiag.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/create_instance.h"
#include "platform/win32/builtin_modules.h"

namespace {

using plat::com::ComPtr;

class DxDiag : public ::testing::Test {
protected:
    void SetUp() override {
        // A baseline rather than zero, so objects already alive elsewhere in the process do not
        // fail the leak check.
        live_ = plat::DxDiagLiveObjects();
        plat::SetBuiltinModuleEnabled("dxdiagn.dll", true);
    }
    void TearDown() override {
        plat::DxDiagResetProperties();
        plat::ResetBuiltinModules();
        // The test body's smart pointers are gone by now, so any difference is a reference that
        // was not released.
        EXPECT_EQ(plat::DxDiagLiveObjects(), live_);
    }
    // The system-information child of a new, initialised provider; null when any step fails.
    static ComPtr<IDxDiagContainer> SystemInfo() {
        ComPtr<IDxDiagProvider> provider;
        if (CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, IID_IDxDiagProvider,
                             reinterpret_cast<void**>(provider.ReleaseAndGetAddressOf())) != S_OK)
            return {};
        DXDIAG_INIT_PARAMS params{sizeof(DXDIAG_INIT_PARAMS), DXDIAG_DX9_SDK_VERSION, FALSE, nullptr};
        ComPtr<IDxDiagContainer> root, child;
        if (provider->Initialize(&params) != S_OK) return {};
        if (provider->GetRootContainer(root.ReleaseAndGetAddressOf()) != S_OK) return {};
        if (root->GetChildContainer(u"DxDiag_SystemInfo", child.ReleaseAndGetAddressOf()) != S_OK) return {};
        // The provider and root are released on return. The child survives alone because it
        // carries its own copy of the properties.
        return child;
    }
    int live_ = 0;
};

TEST_F(DxDiag, ReportsDirectX9c) {
    ComPtr<IDxDiagContainer> info = SystemInfo();
    ASSERT_NE(info, nullptr);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(info->GetProp(u"dwDirectXVersionMajor", &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, 9u);
    ASSERT_EQ(info->GetProp(u"dwDirectXVersionMinor", &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, 0u);
    ASSERT_EQ(info->GetProp(u"szDirectXVersionLetter", &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), u"c");
    // v still holds the string "c" from the read above, so this failing lookup also shows that the
    // old value is cleared.
    EXPECT_EQ(info->GetProp(u"dwDirectXVersionMajorX", &v), E_INVALIDARG);
    EXPECT_EQ(v.vt, VT_EMPTY) << "cleared, the text freed";
    EXPECT_EQ(info->GetProp(nullptr, &v), E_POINTER);
    // A non-null marker, so the null check below proves that the failing call wrote to it.
    IDxDiagContainer* none = reinterpret_cast<IDxDiagContainer*>(1);
    EXPECT_EQ(info->GetChildContainer(u"DxDiag_SystemInfo", &none), E_INVALIDARG) << "no grandchildren";
    EXPECT_EQ(none, nullptr);
}

TEST_F(DxDiag, ProviderChecksItsInitialisation) {
    ComPtr<IDxDiagProvider> provider;
    ASSERT_EQ(CoCreateInstance(CLSID_DxDiagProvider, nullptr, CLSCTX_ALL, IID_IDxDiagProvider,
                               reinterpret_cast<void**>(provider.ReleaseAndGetAddressOf())),
              S_OK);
    IDxDiagContainer* root = reinterpret_cast<IDxDiagContainer*>(1);
    EXPECT_EQ(provider->GetRootContainer(&root), CO_E_NOTINITIALIZED);
    EXPECT_EQ(root, nullptr);
    DXDIAG_INIT_PARAMS params{16, DXDIAG_DX9_SDK_VERSION, FALSE, nullptr};
    EXPECT_EQ(provider->Initialize(&params), E_INVALIDARG) << "the 32-bit layout's size";
    params.dwSize = sizeof params;
    params.dwDxDiagHeaderVersion = 110;
    EXPECT_EQ(provider->Initialize(&params), E_INVALIDARG);
    EXPECT_EQ(provider->Initialize(nullptr), E_POINTER);
    // None of the three refused calls above may have marked the provider as initialised.
    EXPECT_EQ(provider->GetRootContainer(&root), CO_E_NOTINITIALIZED);
    params.dwDxDiagHeaderVersion = DXDIAG_DX9_SDK_VERSION;
    ASSERT_EQ(provider->Initialize(&params), S_OK);
    ASSERT_EQ(provider->GetRootContainer(&root), S_OK);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(root->GetProp(u"dwDirectXVersionMajor", &v), E_INVALIDARG) << "the root holds no properties";
    IDxDiagContainer* child = nullptr;
    EXPECT_EQ(root->GetChildContainer(u"DxDiag_Other", &child), E_INVALIDARG);
    EXPECT_EQ(root->GetChildContainer(nullptr, &child), E_POINTER);
    // root is a raw pointer, so its reference is dropped by hand; otherwise the count in TearDown
    // would be one too high.
    root->Release();
}

TEST_F(DxDiag, TestSwitchesChangeRetypeAndRemove) {
    VARIANT v;
    VariantInit(&v);
    // The default is VT_UI4, so a signed type shows that the stored type changes along with the
    // value.
    v.vt = VT_I4;
    v.lVal = 8;
    ASSERT_TRUE(plat::DxDiagSetProperty(u"dwDirectXVersionMajor", &v));
    ASSERT_TRUE(plat::DxDiagSetProperty(u"szDirectXVersionLetter", nullptr));
    ComPtr<IDxDiagContainer> info = SystemInfo();
    ASSERT_NE(info, nullptr);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(info->GetProp(u"dwDirectXVersionMajor", &out), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 8);
    EXPECT_EQ(info->GetProp(u"szDirectXVersionLetter", &out), E_INVALIDARG);

    plat::DxDiagSetSystemInfoPresent(false);
    EXPECT_EQ(SystemInfo(), nullptr) << "no child";
    plat::DxDiagResetProperties();
    // A new container is needed: the one held so far keeps the properties it was made with, VT_I4
    // 8 and no letter, despite the reset.
    info = SystemInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->GetProp(u"dwDirectXVersionMajor", &out), S_OK);
    EXPECT_EQ(out.vt, VT_UI4);
    EXPECT_EQ(out.ulVal, 9u);
}

}  // namespace

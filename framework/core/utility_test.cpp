#include "framework/core/utility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::com::ThisModuleLock;

// {3721C717-1983-492C-93A8-53ECCA357B6B}: the script sink the utility answers once scripts exist.
constexpr GUID kIidScriptSink = {0x3721C717, 0x1983, 0x492C, {0x93, 0xA8, 0x53, 0xEC, 0xCA, 0x35, 0x7B, 0x6B}};

ComPtr<ICoUtility> MakeUtility() {
    ComPtr<ICoUtility> utility;
    EXPECT_EQ(CCoUtility::Create(utility.ReleaseAndGetAddressOf()), S_OK);
    return utility;
}

// The utility's reference count now, read without changing it.
ULONG Count(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// Every helper of the utility, as IUnknown.
std::vector<IUnknown*> Helpers(ICoUtility* utility) {
    return {utility->GetCode(), utility->GetEncrypt(), utility->GetRSA(), utility->GetZIP()};
}

TEST(Utility, GettersAnswerTheSameHelperWithoutAddingReferences) {
    ComPtr<ICoUtility> utility = MakeUtility();
    const ULONG before = Count(utility.Get());
    EXPECT_EQ(utility->GetCode(), utility->GetCode());
    EXPECT_EQ(utility->GetEncrypt(), utility->GetEncrypt());
    EXPECT_EQ(utility->GetRSA(), utility->GetRSA());
    EXPECT_EQ(utility->GetZIP(), utility->GetZIP());
    EXPECT_EQ(Count(utility.Get()), before);

    // Each getter hands out the helper it names.
    EXPECT_EQ(utility->GetCode()->CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(utility->GetRSA()->GetEncryptedSize(20), 36);
    EXPECT_EQ(utility->GetRSA()->GetDecryptedSize(20), 12);
    const char text[] = "compressed through the utility";
    CoZipBlock* block = reinterpret_cast<CoZipBlock*>(1);
    EXPECT_EQ(utility->GetZIP()->Compress(&block, text, sizeof text), E_OUTOFMEMORY) << "no memory service bound";
    EXPECT_EQ(block, nullptr);
}

TEST(Utility, HelpersNotBuiltYetAreNull) {
    ComPtr<ICoUtility> utility = MakeUtility();
    EXPECT_EQ(utility->GetFS(), nullptr);
    EXPECT_EQ(utility->GetInfo(), nullptr);
    EXPECT_EQ(utility->GetMisc(), nullptr);
    EXPECT_EQ(utility->GetSEH(), nullptr);
    EXPECT_EQ(utility->GetTimer(), nullptr);
}

TEST(Utility, HelpersShareTheUtilitysIdentityAndCount) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ComPtr<IUnknown> identity;
    ASSERT_EQ(utility.As(IID_IUnknown, &identity), S_OK);

    for (IUnknown* helper : Helpers(utility.Get())) {
        const ULONG before = Count(utility.Get());
        EXPECT_EQ(helper->AddRef(), before + 1) << "a helper counts on the utility";
        EXPECT_EQ(Count(utility.Get()), before + 1);
        EXPECT_EQ(helper->Release(), before);

        ComPtr<IUnknown> helperIdentity;
        ASSERT_EQ(helper->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(helperIdentity.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(helperIdentity.Get(), identity.Get());
        ComPtr<ICoUtility> face;
        ASSERT_EQ(helper->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(face.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(face.Get(), utility.Get());
    }
}

TEST(Utility, AnswersOnlyItsOwnInterfaces) {
    ComPtr<ICoUtility> utility = MakeUtility();
    // The helpers have no IIDs; the script sink comes with the script objects; a timer made by
    // the object factory is not the utility.
    for (const GUID& iid : {kIidScriptSink, IID_ICoTimer, IID_ICoReport, IID_ICoMemory}) {
        for (IUnknown* asked : {static_cast<IUnknown*>(utility.Get()), static_cast<IUnknown*>(utility->GetZIP())}) {
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(asked->QueryInterface(iid, &out), E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST(Utility, AHelperKeepsTheUtilityAlive) {
    const LONG locksBefore = ThisModuleLock().Count();
    ICoUtility* utility = nullptr;
    ASSERT_EQ(CCoUtility::Create(&utility), S_OK);
    ICoCode* code = utility->GetCode();
    code->AddRef();
    EXPECT_EQ(utility->Release(), 1u);

    // The helper still works on its living owner, and so does the utility behind it.
    EXPECT_EQ(code->CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore + 1);
    ComPtr<ICoUtility> again;
    ASSERT_EQ(code->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(again.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(again->GetCode(), code);
    again.Reset();

    EXPECT_EQ(code->Release(), 0u);
    EXPECT_EQ(ThisModuleLock().Count(), locksBefore) << "the last helper reference destroys the utility";
}

// An outer object that aggregates the utility: it counts its own references and answers only
// IUnknown, so any delegation to it shows.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        asked.push_back(iid);
        if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    ULONG refs = 1;
    std::vector<GUID> asked;
};

TEST(Utility, AggregatedHelpersShowTheOuterIdentity) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoUtilityClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);

    void* alone = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoUtility, &alone), E_FAIL) << "only inside an outer object";
    EXPECT_EQ(alone, nullptr);

    Outer outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(outer.refs, 1u) << "the inner holds no reference on its outer";

    ICoUtility* utility = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "a face of the inner counts on the outer";

    ICoZIP* zip = utility->GetZIP();
    EXPECT_EQ(zip->AddRef(), 3u);
    EXPECT_EQ(zip->Release(), 2u);
    IUnknown* identity = nullptr;
    ASSERT_EQ(zip->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    ASSERT_FALSE(outer.asked.empty());
    EXPECT_TRUE(IsEqualIID(outer.asked.back(), IID_IUnknown));

    utility->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST(Utility, TheFrameworkObjectSetsUpItsUtility) {
    ComPtr<IVelmora> framework;
    ASSERT_EQ(VelmoraCreate(framework.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoUtility> utility;
    ASSERT_EQ(framework.As(IID_ICoUtility, &utility), S_OK);
    ComPtr<IVelmora> back;
    EXPECT_EQ(utility.As(IID_IVelmora, &back), E_NOINTERFACE) << "the service is an identity of its own";
    EXPECT_EQ(static_cast<CCoUtility*>(utility.Get())->ClockFrequency(), 10'000'000);

    // Init bound the compressed blocks to the framework's memory service.
    std::vector<BYTE> data(100'000, 'A');
    ICoZIP* zip = utility->GetZIP();
    CoZipBlock* block = nullptr;
    ASSERT_EQ(zip->Compress(&block, data.data(), static_cast<UINT>(data.size())), S_OK);
    EXPECT_LT(zip->GetSize(block), 1000u);
    std::vector<BYTE> restored(data.size());
    EXPECT_EQ(zip->Decompress(block, restored.data()), S_OK);
    EXPECT_EQ(restored, data);
    EXPECT_EQ(zip->FreeBlock(block), S_OK);

    // The utility handed out outlives the framework object that made it.
    framework.Reset();
    EXPECT_EQ(utility->GetCode()->CRC32("123456789", 9), 0xCBF43926u);
}

}  // namespace
}  // namespace velmora

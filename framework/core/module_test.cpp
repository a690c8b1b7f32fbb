/*
 * Exercises the library through its exported entry points, mostly comparing HRESULTs, out
 * pointers, the module's lock count and the registry. The class object tests go from a CLSID
 * through DllGetClassObject to a factory and, in several cases, on to an instance; COuter plays
 * the aggregating object for classes that can exist only inside one. The string tests read the
 * module's message resources by id. The registration tests call DllRegisterServer,
 * DllUnregisterServer and DllInstall, then look at the keys left under the machine, user and
 * merged roots. Module and registry are shared by the whole process, so lock counts are compared
 * with a value read beforehand and the registry is reset around each registration test.
 */
#include "framework/core/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/class_map.h"
#include "framework/core/velmora_manager.h"
#include "framework/include/velmora/clsid.h"
#include "framework/include/velmora/codec.h"
#include "framework/include/velmora/containers.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/thread.h"
#include "framework/include/velmora/velmora.h"
#include "framework/include/velmora/xml.h"
#include "platform/com/com_ptr.h"
#include "platform/com/guid_text.h"
#include "platform/com/object.h"
#include "platform/win32/locale.h"
#include "platform/win32/module.h"
#include "platform/win32/registry.h"
#include "platform/win32/resource.h"
#include "platform/win32/wstr.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using plat::com::ComPtr;
using velmora::ClassMap;
using velmora::ClassMapEntry;
using velmora::VelmoraModule;

// Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. A failed
// lookup is therefore reported here and the test goes on with the returned pointer, so callers
// that go on to use the factory should check it first.
ComPtr<IClassFactory> FactoryOf(REFCLSID clsid) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    return factory;
}

// --- Class objects -------------------------------------------------------------------------------

TEST(ModuleClassObject, RefusesNullOutUnknownAndUnbuiltClasses) {
    EXPECT_EQ(DllGetClassObject(CLSID_VelmoraManager, IID_IClassFactory, nullptr), E_POINTER);

    // {01234567-89AB-CDEF-0123-456789ABCDEF}: no class of the library.
    constexpr GUID kUnknown = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // The non-null starting value makes the null check below meaningful: it passes only if the
    // call itself cleared the pointer on failure.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(kUnknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);

    // Every class a later part of the library builds answers as a class that is not there.
    for (const ClassMapEntry& entry : ClassMap()) {
        // Entries with a getClassObject function are served and are left to the tests below. Once
        // a class gains that function it drops out of this loop without an edit here.
        if (entry.getClassObject != nullptr) continue;
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(DllGetClassObject(*entry.clsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE) << entry.name;
        EXPECT_EQ(out, nullptr) << entry.name;
    }
}

TEST(ModuleClassObject, MapHoldsThe32ClassesInOrderWithTheBuiltOnesServed) {
    // The position in this list matters, not just membership: the loop below compares entry by
    // entry, so moving a class in the map must be matched here.
    const std::vector<const GUID*> expected = {
        &CLSID_CoRegister,   &CLSID_CoStdFSFile,  &CLSID_CoStdFSFind,   &CLSID_CoCFSFile,
        &CLSID_CoCFSFind,    &CLSID_CoVrFSFind,   &CLSID_CoVrFS,        &CLSID_CoCFS,
        &CLSID_CoStdFS,      &CLSID_CoFileSystem, &CLSID_CoScriptObject, &CLSID_CoScript,
        &CLSID_CoXMLDoc,     &CLSID_CoScriptSystem, &CLSID_CoScriptSystemOperator, &CLSID_CoImageFile,
        &CLSID_CoMediaFile,  &CLSID_CoMusicFile,  &CLSID_CoOptions,     &CLSID_CoStdFile,
        &CLSID_CoMemImage,   &CLSID_CoSyncFile,   &CLSID_CoThread,      &CLSID_CoReport,
        &CLSID_CoCrossTimer, &CLSID_CoTimer,      &CLSID_CoStack,       &CLSID_CoList,
        &CLSID_CoUtility,    &CLSID_CoMemFile,    &CLSID_CoMemory,      &CLSID_VelmoraManager,
    };
    const auto map = ClassMap();
    // Must stop the test on a mismatch, since the loop is bounded by the map's size but also
    // indexes `expected`.
    ASSERT_EQ(map.size(), expected.size());
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(*map[i].clsid, *expected[i]) << "entry " << i + 1 << " " << map[i].name;
        // Only the registration object and the framework object are made on their own.
        const bool alone = i == 0 || i == 31;
        // Comparing two booleans checks both directions: entries 0 (CLSID_CoRegister) and 31
        // (CLSID_VelmoraManager) must be kAlone, and the other thirty must not be.
        EXPECT_EQ(map[i].creation == velmora::ClassCreation::kAlone, alone) << map[i].name;
    }
    // The script and XML classes are not in this list; their factories are fetched through
    // kAggregatedClasses in the tests further down. The two timers are the reverse case, listed
    // here but not there.
    for (const GUID* built : {&CLSID_CoThread, &CLSID_CoStack, &CLSID_CoList, &CLSID_CoMemFile, &CLSID_CoMemory,
                              &CLSID_VelmoraManager, &CLSID_CoTimer, &CLSID_CoCrossTimer, &CLSID_CoMemImage,
                              &CLSID_CoImageFile, &CLSID_CoMediaFile, &CLSID_CoMusicFile}) {
        ComPtr<IClassFactory> factory = FactoryOf(*built);
        EXPECT_TRUE(factory) << plat::ToUtf8(plat::GuidToString(*built));
    }
}

TEST(ModuleClassObject, FactoryIsMadeOnceAndAnswersOnlyItsInterfaces) {
    ComPtr<IClassFactory> first = FactoryOf(CLSID_CoMemory);
    ComPtr<IClassFactory> second = FactoryOf(CLSID_CoMemory);
    EXPECT_EQ(first.Get(), second.Get());

    ComPtr<IUnknown> unknown;
    EXPECT_EQ(DllGetClassObject(CLSID_CoMemory, IID_IUnknown, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())),
              S_OK);
    // COM identity is decided on the IUnknown pointer, so the factory's own IUnknown is compared,
    // not just any interface of it.
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(first.Get()));

    void* out = reinterpret_cast<void*>(1);
    // IID_ICoMemory belongs to the objects the factory makes, not to the factory, so asking the
    // class object for it must fail.
    EXPECT_EQ(DllGetClassObject(CLSID_CoMemory, IID_ICoMemory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(ModuleClassObject, LockServerHoldsTheModule) {
    ComPtr<IClassFactory> factory = FactoryOf(CLSID_CoMemory);
    // Read after the factory is obtained, so that anything the factory itself adds to the count is
    // already part of the base value.
    const LONG before = VelmoraModule().LockCount();
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(VelmoraModule().LockCount(), before + 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    // Checks the count, not DllCanUnloadNow, because the base value may itself be above zero.
    EXPECT_EQ(VelmoraModule().LockCount(), before);
}

// The classes the class map makes only inside an outer object, with the interface each answers.
struct AggregatedClass {
    const GUID* clsid;
    // Asked for directly it must be refused, with or without an outer object; it is reached by
    // querying the outer once the inner object is in place.
    const GUID* iid;
    const char* name;
};
// Drives both aggregation tests below, so a new row is checked with and without an outer object.
// The two script system classes share one interface, which is why failures are labelled with the
// class name and not the interface.
const AggregatedClass kAggregatedClasses[] = {
    {&CLSID_CoThread, &IID_ICoThread, "CCoThread"},
    {&CLSID_CoMemFile, &IID_ICoFile, "CCoMemFile"},
    {&CLSID_CoMemory, &IID_ICoMemory, "CCoMemory"},
    {&CLSID_CoScriptObject, &IID_ICoScriptObject, "CCoScriptObject"},
    {&CLSID_CoScript, &IID_ICoScript, "CCoScript"},
    {&CLSID_CoScriptSystem, &IID_ICoScriptSystem, "CCoScriptSystem"},
    {&CLSID_CoScriptSystemOperator, &IID_ICoScriptSystem, "CCoScriptSystemOperator"},
    {&CLSID_CoXMLDoc, &IID_ICoXMLDoc, "CCoXMLDoc"},
    {&CLSID_CoStack, &IID_ICoStack, "CCoStack"},
    {&CLSID_CoList, &IID_ICoList, "CCoList"},
    {&CLSID_CoMemImage, &IID_ICoImage, "CCoMemImage"},
    {&CLSID_CoImageFile, &IID_ICoImageFile, "CCoImageFile"},
    {&CLSID_CoMediaFile, &IID_ICoMediaFile, "CCoMediaFile"},
    {&CLSID_CoMusicFile, &IID_ICoMusicFile, "CCoMusicFile"},
};

TEST(ModuleClassObject, AggregatedClassWithoutOuterFailsWithNullOut) {
    for (const AggregatedClass& c : kAggregatedClasses) {
        ComPtr<IClassFactory> factory = FactoryOf(*c.clsid);
        ASSERT_TRUE(factory) << c.name;
        const LONG before = VelmoraModule().LockCount();
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_FAIL) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        // Set again because the previous call has already cleared it; without this the second null
        // check would pass whatever the call did.
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(nullptr, *c.iid, &out), E_FAIL) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        // A null out pointer is reported ahead of the missing outer object: E_POINTER here, not
        // the E_FAIL of the calls above.
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER) << c.name;
        EXPECT_EQ(VelmoraModule().LockCount(), before) << c.name << ": nothing is left behind";
    }
}

// An outer object that hands out the interfaces of the one object it aggregates.
class COuter final : public plat::com::Object<COuter, plat::com::Entry<IVelmoraSink, IID_IVelmoraSink>> {
public:
    HRESULT STDMETHODCALLTYPE Notify(DWORD) override { return S_OK; }
    // Reached for interfaces that COuter does not list itself. Before inner_ is filled it answers
    // E_NOINTERFACE, so the outer object can be used while the inner one is still being created.
    HRESULT QueryExtraInterface(REFIID riid, void** out) {
        return inner_ ? inner_->QueryInterface(riid, out) : E_NOINTERFACE;
    }
    // Drops the inner object as the outer one ends. Under the COM aggregation rules the inner
    // object holds no counted reference on its outer, so this ownership forms no cycle.
    void FinalRelease() { inner_.Reset(); }
    // Holds the inner object's own IUnknown, the one that does not delegate to the outer. That is
    // why creation must ask for IID_IUnknown: any other interface would pass its reference
    // counting on to the outer object.
    ComPtr<IUnknown> inner_;
};

TEST(ModuleClassObject, AggregatedClassWithOuterTakesTheOutersIdentity) {
    for (const AggregatedClass& c : kAggregatedClasses) {
        ComPtr<IClassFactory> factory = FactoryOf(*c.clsid);
        ASSERT_TRUE(factory) << c.name;
        COuter* outer = nullptr;
        ASSERT_EQ(plat::com::CreateObject(&outer), S_OK);
        ComPtr<IVelmoraSink> outerFace;
        // Attach takes over the reference that CreateObject returned without adding another, so
        // outerFace alone keeps the outer object alive at this point.
        outerFace.Attach(outer);
        IUnknown* outerUnknown = static_cast<IVelmoraSink*>(outer);

        // Only IUnknown may be asked for by an outer object.
        void* refused = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(outerUnknown, *c.iid, &refused), CLASS_E_NOAGGREGATION) << c.name;
        EXPECT_EQ(refused, nullptr);

        // Writes straight into inner_, so the outer object can forward queries as soon as creation
        // succeeds.
        ASSERT_EQ(factory->CreateInstance(outerUnknown, IID_IUnknown,
                                          reinterpret_cast<void**>(outer->inner_.ReleaseAndGetAddressOf())),
                  S_OK)
            << c.name;
        ComPtr<IUnknown> face;
        // The request goes to the outer object, falls through to QueryExtraInterface and is
        // answered by inner_.
        ASSERT_EQ(outerUnknown->QueryInterface(*c.iid, reinterpret_cast<void**>(face.ReleaseAndGetAddressOf())), S_OK)
            << c.name;
        ComPtr<IUnknown> identity;
        // Closes the circle: a query made on the inner object's interface must be delegated back,
        // so the IUnknown it yields is the outer's and a client sees a single object.
        ASSERT_EQ(face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(identity.Get(), outerUnknown) << c.name;
    }
}

// An image made by the class map has no format and no memory: through its outer object it
// answers as an empty image instead of reaching for pixels it does not have.
TEST(ModuleClassObject, ImageFromTheClassMapAnswersAsEmpty) {
    ComPtr<IClassFactory> factory = FactoryOf(CLSID_CoMemImage);
    ASSERT_TRUE(factory);
    COuter* outer = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&outer), S_OK);
    ComPtr<IVelmoraSink> outerFace;
    outerFace.Attach(outer);
    ASSERT_EQ(factory->CreateInstance(static_cast<IVelmoraSink*>(outer), IID_IUnknown,
                                      reinterpret_cast<void**>(outer->inner_.ReleaseAndGetAddressOf())),
              S_OK);
    ComPtr<ICoImage> image;
    // The image interface is requested from the outer object, the same way a client of an
    // aggregated image would get it.
    ASSERT_EQ(outerFace.As(IID_ICoImage, &image), S_OK);
    EXPECT_EQ(image->GetWidth(), 0);
    EXPECT_EQ(image->GetHeight(), 0);
    EXPECT_EQ(image->GetBits(), nullptr);
    BYTE* bits = reinterpret_cast<BYTE*>(1);
    INT pitch = 0;
    EXPECT_EQ(image->LockRect(&bits, &pitch, nullptr), E_FAIL);
    EXPECT_EQ(bits, nullptr);
    ICoImage* made = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(image->Clone(&made), E_FAIL);
    EXPECT_EQ(made, nullptr);
    ComPtr<ICoImageHelper> frames;
    ASSERT_EQ(image.As(IID_ICoImageHelper, &frames), S_OK);
    // One frame is reported even though the image has no pixels, so a non-zero frame count does
    // not mean that GetBits returns memory.
    EXPECT_EQ(frames->GetFrameCount(), 1u);
    made = reinterpret_cast<ICoImage*>(1);
    EXPECT_EQ(frames->AddFrame(&made, 0), E_FAIL);
    EXPECT_EQ(made, nullptr);
}

TEST(ModuleClassObject, FrameworkFactoryGivesAStartedObjectAndRefusesAnOuter) {
    ComPtr<IClassFactory> factory = FactoryOf(CLSID_VelmoraManager);
    ASSERT_TRUE(factory);
    ComPtr<IVelmora> framework;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, reinterpret_cast<void**>(framework.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_TRUE(framework);
    EXPECT_EQ(framework->GetVersion(), 0x03020002u);
    // Started: its services exist and its housekeeping thread runs.
    ComPtr<ICoMemory> memory;
    EXPECT_EQ(framework.As(IID_ICoMemory, &memory), S_OK);
    // The downcast relies on this factory making a CVelmoraManager; the thread handle is not
    // reached through IVelmora here.
    EXPECT_NE(static_cast<velmora::CVelmoraManager*>(framework.Get())->HousekeepingThread(), nullptr);
    const size_t home = plat::StrLen(framework->GetStartupPath());
    // Must stop the test on an empty path: with `home` at 0, `home - 1` below would wrap round to
    // the largest size_t.
    ASSERT_GT(home, 0u);
    EXPECT_EQ(framework->GetStartupPath()[home - 1], u'/');

    COuter* outer = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&outer), S_OK);
    void* out = reinterpret_cast<void*>(1);
    // Even IID_IUnknown is refused here, whereas the aggregated classes accept exactly that
    // request from an outer object.
    EXPECT_EQ(factory->CreateInstance(static_cast<IVelmoraSink*>(outer), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // No ComPtr took over this reference, so it is given back by hand.
    outer->Release();
}

// --- String table --------------------------------------------------------------------------------

TEST(ModuleStrings, MessagesByIdWithTheirQuotationMarks) {
    const HMODULE module = VelmoraModule().Instance();
    ASSERT_NE(module, nullptr);
    struct Case {
        UINT id;
        const char16_t* text;
    };
    // The texts are compared as stored: LoadStringW does no formatting, so "%s" and the quotation
    // marks around it must come back unchanged.
    const Case cases[] = {
        {100, u"Velmora"},
        {401, u"创建ICoFileSystem接口失败！"},
        {404, u"装载动态库并试图创建Velmora插件注册接口时发生了异常。"},
        {405, u"动态库的接口未完全释放，无法立即卸载动态库 \"%s\" 。"},
        {410, u"正在查询一个不存在的接口，或在创建接口实例时发生了异常。"},
        {414, u"创建ICoMusicFile接口失败！"},
        {601, u"Plugin: \"%s\" Registered!"},
        {602, u"Plugin: \"%s\" Unloaded!"},
        {603, u"Plugin: \"%s\" Loaded!"},
    };
    for (const Case& c : cases) {
        WCHAR text[128];
        // LoadStringW returns the number of characters copied without the terminator, and 0 for an
        // id that has no text. A text that did not fit in 128 characters would be cut short and
        // fail the comparison below.
        ASSERT_GT(LoadStringW(module, c.id, text, 128), 0) << c.id;
        EXPECT_EQ(std::u16string(text), c.text) << c.id;
    }
    // Every id from 401 to 414 has a text; nothing else in between.
    for (UINT id = 401; id <= 414; ++id) {
        WCHAR text[128];
        EXPECT_GT(LoadStringW(module, id, text, 128), 0) << id;
    }
    // Apart from 0, these are the ids just outside the used ranges: 101 follows 100, 400 and 415
    // enclose 401 to 414, and 600 and 604 enclose 601 to 603.
    for (UINT id : {0u, 101u, 400u, 415u, 600u, 604u}) {
        WCHAR text[8];
        EXPECT_EQ(LoadStringW(module, id, text, 8), 0) << id;
    }
}

// --- Registration --------------------------------------------------------------------------------

// Every test starts from, and leaves behind, the registry's starting tree.
class ModuleRegistration : public ::testing::Test {
protected:
    void SetUp() override { plat::ResetRegistry(); }
    void TearDown() override { plat::ResetRegistry(); }

    static std::u16string AppId() { return plat::GuidToString(APPID_Velmora); }

    // The string value `name` ("" the default) of `path` below `root`, or "<missing>".
    static std::u16string Read(HKEY root, const std::u16string& path, const char16_t* name = u"") {
        HKEY key = nullptr;
        // An absent key, an absent value and a value of another type all give the same marker, so
        // a test can compare the result directly and a failure prints readable text.
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<missing>";
        WCHAR data[512];
        // The size is in bytes, here 1024 for 512 characters. A longer value makes the query fail
        // and is read as "<missing>".
        DWORD size = sizeof data;
        DWORD type = 0;
        const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        // Closed before the result is examined, so neither return below leaks the key.
        RegCloseKey(key);
        if (error != ERROR_SUCCESS || type != REG_SZ) return u"<missing>";
        return std::u16string(data);
    }

    static bool Exists(HKEY root, const std::u16string& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }

    // HKEY_CLASSES_ROOT is a merged view of these two subtrees, so it cannot tell where a key was
    // written. Tests that care about the place look below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER
    // with these prefixes, which end in a backslash so that a subkey can be appended.
    static const std::u16string kMachine;
    static const std::u16string kUser;
};
const std::u16string ModuleRegistration::kMachine = u"SOFTWARE\\Classes\\";
const std::u16string ModuleRegistration::kUser = u"Software\\Classes\\";

TEST_F(ModuleRegistration, RegisterServerWritesTheApplicationIdAndTypeLibrary) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"AppID\\" + AppId()), u"Velmora");
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"AppID\\Velmora.DLL", u"AppID"), AppId());
    // Written for the machine, not for the user.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kMachine + u"AppID\\" + AppId()), u"Velmora");
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, kUser + u"AppID"));

    WCHAR file[MAX_PATH];
    const DWORD length = GetModuleFileNameW(VelmoraModule().Instance(), file, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::u16string typeLib = u"TypeLib\\" + plat::GuidToString(VelmoraModuleId) + u"\\1.0";
    // The type library path must be the module's own file, so the expected text is taken from the
    // loaded module; `length` leaves out the terminator.
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, typeLib + u"\\0\\win32"), std::u16string(file, length));
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, typeLib + u"\\FLAGS"), u"0");

    // Registering twice changes nothing.
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"AppID\\" + AppId()), u"Velmora");
}

TEST_F(ModuleRegistration, UnregisterServerKeepsTheAppIdKeyOnly) {
    // Another server's entry under AppID must survive.
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, u"AppID\\Other.DLL", REG_SZ, u"other", 0), ERROR_SUCCESS);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    // The AppID key is shared by all servers, so only this library's two subkeys may go, while the
    // library's TypeLib key goes as a whole.
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"AppID"));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"AppID\\" + AppId()));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"AppID\\Velmora.DLL"));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"TypeLib\\" + plat::GuidToString(VelmoraModuleId)));
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"AppID\\Other.DLL"), u"other");
    // Nothing left to remove is no failure.
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST_F(ModuleRegistration, InstallPerUserOnlyForExactlyUser) {
    struct Case {
        const char16_t* commandLine;
        bool perUser;
    };
    // The match ignores case but covers the whole string: "USER" selects the user's tree, while
    // the shorter "use", the longer "users" and "user " with a trailing space fall back to the
    // machine, as do an empty and a null command line.
    const Case cases[] = {
        {u"user", true},   {u"USER", true}, {u"User", true}, {u"users", false},
        {u"use", false},   {u"", false},    {nullptr, false}, {u"user ", false},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh tree; otherwise the user's keys written by the first row would
        // still be there when "users" expects none.
        plat::ResetRegistry();
        const std::string label = c.commandLine ? plat::ToUtf8(c.commandLine) : "(null)";
        ASSERT_EQ(DllInstall(TRUE, c.commandLine), S_OK) << label;
        EXPECT_EQ(Exists(HKEY_CURRENT_USER, kUser + u"AppID\\" + AppId()), c.perUser) << label;
        EXPECT_EQ(Exists(HKEY_LOCAL_MACHINE, kMachine + u"AppID\\" + AppId()), !c.perUser) << label;
        EXPECT_EQ(Exists(HKEY_CURRENT_USER, kUser + u"TypeLib\\" + plat::GuidToString(VelmoraModuleId)), c.perUser)
            << label;
        // Read through the merged view, so it must hold wherever the row wrote its keys.
        EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"AppID\\Velmora.DLL", u"AppID"), AppId()) << label;
        EXPECT_FALSE(VelmoraModule().PerUser()) << label << ": the switch holds for the call only";
    }
}

TEST_F(ModuleRegistration, UninstallPerUserLeavesTheMachinesEntries) {
    // "users" is not the switch, so this call registers for the machine and the next one for the
    // user. Both sets exist before the uninstall, which can then be seen to remove just one.
    ASSERT_EQ(DllInstall(TRUE, u"users"), S_OK);
    ASSERT_EQ(DllInstall(TRUE, u"USER"), S_OK);
    ASSERT_TRUE(Exists(HKEY_CURRENT_USER, kUser + u"AppID\\" + AppId()));
    ASSERT_EQ(DllInstall(FALSE, u"user"), S_OK);
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, kUser + u"AppID\\" + AppId()));
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, kUser + u"AppID"));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kMachine + u"AppID\\" + AppId()), u"Velmora");
    // A later registration without the switch is for the machine again.
    ASSERT_EQ(DllInstall(FALSE, nullptr), S_OK);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kMachine + u"AppID\\" + AppId()));
}

TEST_F(ModuleRegistration, ThreadLocaleIsRestored) {
    const LCID english = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);
    const LCID saved = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(english));
    // EXPECT rather than ASSERT, so that a failure still reaches the last line, which gives the
    // thread back the locale it had before the test.
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), english);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), english);
    SetThreadLocale(saved);
}

}  // namespace

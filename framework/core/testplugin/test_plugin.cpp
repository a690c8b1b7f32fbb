// A test plug-in library, built several times with different definitions:
//   PLUGIN_VARIANT      its number (class ids and module id), PLUGIN_KEY its registry key name;
//   PLUGIN_NO_CAN_UNLOAD  without the DllCanUnloadNow export;
//   PLUGIN_UNRESOLVED     with a reference to a symbol nothing defines (the loader refuses it);
//   PLUGIN_CODECS         listing only its three codecs, one of each kind.
// It is built as an outside plug-in is: on the platform's COM templates and the framework's
// public headers only.
#include "framework/core/testplugin/test_plugin.h"

#include <new>
#include <stdexcept>
#include <string>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "framework/include/velmora/codec_object.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/com/factory.h"
#include "platform/com/object.h"
#include "platform/win32/file.h"
#include "platform/win32/registry.h"

#ifndef PLUGIN_VARIANT
#error "PLUGIN_VARIANT must be defined"
#endif

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace testplugin;

constexpr int kVariant = PLUGIN_VARIANT;
constexpr GUID kModuleId = ModuleId(kVariant);

// Set once by OnLoad and fixed until the library is loaded again. While it is false the switches
// read as off and the counters write nothing. Its initial value is a constant, so no later
// initialiser can overwrite what OnLoad stored.
bool g_testMode = false;

// --- The registry key of this variant -----------------------------------------------------------

std::u16string KeyPath() { return std::u16string(kRegistryRoot) + u"\\" + PLUGIN_KEY; }

// A missing key, a missing value and a value of another type all read as 0, so callers cannot tell
// an absent number from a zero. The type is checked because a different kind of value of up to
// four bytes would also fit the buffer.
DWORD ReadValue(const WCHAR* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

std::u16string ReadText(const WCHAR* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    WCHAR text[512] = {};
    // The size offered is one character short of the zeroed buffer, since a registry string may be
    // stored without its terminator. A text that does not fit in the 511 characters fails the
    // query and comes back empty.
    DWORD size = sizeof text - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        text[0] = 0;
    RegCloseKey(key);
    return text;
}

// Creates the key when it is absent; if that fails, the write is dropped without a report.
void WriteValue(const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Reads the registry at each call, so a test can flip a switch while the library is loaded,
// provided that test mode was on at loading.
bool Switch(const WCHAR* name) { return g_testMode && ReadValue(name) != 0; }
// An absent counter reads as 0, so the first count writes 1. The total is kept in the registry and
// therefore outlasts the unloading of the library.
void Count(const WCHAR* name) {
    if (g_testMode) WriteValue(name, ReadValue(name) + 1);
}

// Runs while the loader brings the library in, before an export can be called. The mode has to be
// read first, or Count would skip the load itself.
__attribute__((constructor)) void OnLoad() {
    g_testMode = ReadValue(kTestMode) != 0;
    Count(kLoads);
}

// --- The objects --------------------------------------------------------------------------------

// The calls back into the framework of the re-entrant class and of a codec switched to it.
void CallBack(IVelmora* framework) {
    IUnknown* other = nullptr;
    const HRESULT created = framework->CreateInstance(ClassId(kVariant, kAlpha), &other);
    // Released at once, so the extra object does not keep the library in use during the next call.
    if (other != nullptr) other->Release();
    WriteValue(kReentrantCreate, DWORD(created));
    // The framework is asked to free unused modules while this library's own code is still on the
    // stack. Each HRESULT is stored as a DWORD for the test to read, because Attach has no way to
    // hand it over.
    WriteValue(kReentrantFree, DWORD(framework->FreeUnusedModules()));
    // Without a pattern in the registry this is an empty string, so RegisterPlugins gets empty
    // text and not a null pointer.
    const std::u16string pattern = ReadText(kReentrantPattern);
    WriteValue(kReentrantRegister, DWORD(framework->RegisterPlugins(pattern.c_str())));
}

// One class for each index K, which selects the interface id it answers to and the special
// behaviour compiled into it.
template <int K>
class TestObject final : public plat::com::Object<TestObject<K>, plat::com::Entry<ITestObject, kClassIids[K]>,
                                                  plat::com::Entry<ICoPluginSite, IID_ICoPluginSite>,
                                                  plat::com::Entry<ICoPluginInit, IID_ICoPluginInit>> {
    static_assert(K != kCodec, "the codec class is a TestCodec");

public:
    TestObject() { Count(kConstructed); }

    // Names both variant and class in one number: class 3 of variant 2 gives 203.
    int STDMETHODCALLTYPE Value() override { return 100 * kVariant + K; }

    HRESULT STDMETHODCALLTYPE Attach(IVelmora* framework) override {
        Count(kAttached);
        attached_ = framework != nullptr;
        // Test mode is checked here because CallBack writes its results straight to the registry,
        // without the check that Count makes.
        if (K == kReentrant && framework != nullptr && g_testMode) CallBack(framework);
        return E_FAIL;  // ignored by the framework
    }

    HRESULT STDMETHODCALLTYPE Initialize() override {
        // Counts an Initialize that comes before Attach, or after an Attach with null, so a test
        // can verify the order of the two calls.
        if (!attached_) Count(kInitNotAttached);
        // The two dual classes have separate switches, so a test can fail either one and leave the
        // other working.
        if (K == kDual0 && Switch(kFailInit0)) return E_FAIL;
        if (K == kDual1 && Switch(kFailInit1)) return E_FAIL;
        return S_OK;
    }

private:
    bool attached_ = false;
};

// What a test codec loads: its value tells which codec of which variant made it.
class TestLoaded final : public plat::com::Object<TestLoaded, plat::com::Entry<ITestObject, IID_TestLoaded>> {
public:
    explicit TestLoaded(int value) : value_(value) {}
    int STDMETHODCALLTYPE Value() override { return value_; }

private:
    int value_;
};

// Whatever is neither image nor media becomes the music interface.
template <int Kind>
using PluginOf = std::conditional_t<Kind == kImageKind, ICoImagePlugin,
                                    std::conditional_t<Kind == kMediaKind, ICoMediaPlugin, ICoMusicPlugin>>;
// This table and the next are indexed by kind, so their order must stay image, media, music.
inline constexpr GUID kHostIids[kKindCount] = {IID_ICoImageFile, IID_ICoMediaFile, IID_ICoMusicFile};
inline constexpr GUID kSinkIids[kKindCount] = {IID_ICoImagePluginSink, IID_ICoMediaPluginSink, IID_ICoMusicPluginSink};

// One codec class for each kind; Kind picks the plug-in interface, the host and sink it reports
// to, and the signature it recognises. It opens files through the file system obtained in Attach,
// so Load and SaveAs fail until that has happened.
template <int Kind>
class TestCodec final
    : public CoCodecObject<TestCodec<Kind>, plat::com::Entry<PluginOf<Kind>, kCodecKindIids[Kind]>,
                           plat::com::Entry<ICoPluginSite, IID_ICoPluginSite>,
                           plat::com::Entry<ICoPluginInit, IID_ICoPluginInit>> {
public:
    static constexpr CLSID kClassId = CodecClassId(kVariant, Kind);

    TestCodec() {
        Count(kConstructed);
        Count(kCodecsMade);
    }
    // Together with kCodecsMade this shows leaks: the two counters are equal once the codecs made
    // have been destroyed.
    ~TestCodec() { Count(kCodecsGone); }

    void FinalRelease() { fileSystem_.Reset(); }

    const CLSID* STDMETHODCALLTYPE GetClassId() override { return &kClassId; }

    HRESULT STDMETHODCALLTYPE GetFormat(CoPluginFormatInfo* out, DWORD index) override {
        // One format per codec, so index 1 already ends an enumeration.
        if (out == nullptr || index != 0) return E_FAIL;
        out->description = kCodecDescriptions[Kind];
        out->extensions = kCodecExtensions[Kind];
        out->enabled = 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Open(IUnknown** out, DWORD_PTR source) override {
        // Counted before the switch is looked at, so a call that throws is counted as well.
        Count(kCodecCalls);
        if (Switch(kCodecThrows)) throw std::runtime_error("the test codec throws");
        // The source is an ICoFile pointer passed as an integer. It is borrowed: the codec neither
        // adds a reference nor releases it.
        auto* file = reinterpret_cast<ICoFile*>(source);
        if (out == nullptr || file == nullptr) return E_INVALIDARG;
        *out = nullptr;
        // Recognise reads from the current position, and an earlier reader may have moved it.
        if (FAILED(file->Seek(0, FILE_BEGIN))) return E_FAIL;
        return Recognise(file, out);
    }

    HRESULT STDMETHODCALLTYPE Load(IUnknown** out, const WCHAR* path, bool /*tryAll*/) override {
        Count(kCodecCalls);
        if (Switch(kCodecThrows)) throw std::runtime_error("the test codec throws");
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        plat::com::ComPtr<ICoFile> file;
        // fileSystem_ is null when Attach has not run or the framework offered no file system. The
        // opened file is released when the ComPtr leaves scope, on failure too.
        if (fileSystem_ == nullptr || path == nullptr ||
            FAILED(fileSystem_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ, OPEN_EXISTING)))
            return E_FAIL;
        return Recognise(file.Get(), out);
    }

    HRESULT STDMETHODCALLTYPE SaveAs(DWORD* out, IUnknown* object, const WCHAR* path) override {
        if (out != nullptr) *out = 0;
        plat::com::ComPtr<ITestObject> loaded;
        // The object is checked before the file is opened, because CREATE_ALWAYS would empty an
        // existing file even for an object that this codec cannot save.
        if (object == nullptr ||
            FAILED(object->QueryInterface(IID_TestLoaded, reinterpret_cast<void**>(loaded.ReleaseAndGetAddressOf()))))
            return E_INVALIDARG;
        plat::com::ComPtr<ICoFile> file;
        if (fileSystem_ == nullptr || path == nullptr ||
            FAILED(fileSystem_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ | GENERIC_WRITE,
                                         CREATE_ALWAYS)))
            return E_FAIL;
        // snprintf, not std::to_string: its digit table would be a unique symbol, which keeps a
        // library from ever being unloaded.
        char text[32];
        // The signature followed by the value in decimal. As the signature comes first, a saved
        // file is recognised again by Open and Load.
        const int length = std::snprintf(text, sizeof text, "%s%d", kCodecSignatures[Kind], loaded->Value());
        DWORD done = 0;
        const HRESULT hr = file->Write(text, DWORD(length), &done);
        if (FAILED(hr)) return hr;
        if (out != nullptr) *out = done;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Save(IUnknown* object, const WCHAR* path) override {
        DWORD written = 0;
        return SaveAs(&written, object, path);
    }

    // Keeps the framework's file system and reports to its host of this kind.
    HRESULT STDMETHODCALLTYPE Attach(IVelmora* framework) override {
        Count(kAttached);
        attached_ = framework != nullptr;
        if (framework == nullptr) return E_FAIL;
        // The result goes unchecked because a failure leaves fileSystem_ null, which Load and
        // SaveAs test for. A second Attach releases the pointer kept from the first.
        framework->QueryInterface(IID_ICoFileSystem, reinterpret_cast<void**>(fileSystem_.ReleaseAndGetAddressOf()));
        plat::com::ComPtr<IUnknown> host;
        plat::com::ComPtr<ICoCodecPluginSink> sink;
        // Two steps: the framework gives the host of this kind, and the host gives its sink. If
        // either is missing, the codec stays without a sink and Attach carries on.
        if (SUCCEEDED(framework->QueryInterface(kHostIids[Kind], reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()))) &&
            SUCCEEDED(host->QueryInterface(kSinkIids[Kind], reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf()))))
            this->SetSink(sink.Get());
        // Comes last, so the codec already has its file system and sink when the framework is
        // entered again.
        if (Kind == kImageKind && Switch(kCodecCallsBack)) CallBack(framework);
        return E_FAIL;  // ignored by the framework
    }

    HRESULT STDMETHODCALLTYPE Initialize() override {
        if (!attached_) Count(kInitNotAttached);
        // Takes a lock on the module that no object's release gives back; TestPluginReleaseHold
        // undoes one such lock per call.
        if (Kind == kImageKind && Switch(kHoldCodec)) plat::com::ThisModuleLock().Lock();
        return S_OK;
    }

private:
    // A loaded object when the file begins with the kind's signature, else E_FAIL.
    HRESULT Recognise(ICoFile* file, IUnknown** out) {
        // The signature must fit the eight bytes of head. A file shorter than the signature gives
        // a short read and is refused, like one that begins differently.
        const char* signature = kCodecSignatures[Kind];
        const DWORD length = DWORD(std::strlen(signature));
        char head[8] = {};
        DWORD done = 0;
        if (FAILED(file->Read(head, length, &done)) || done != length || std::memcmp(head, signature, length) != 0)
            return E_FAIL;
        ITestObject* loaded = nullptr;
        // The loaded object carries the value of this variant and kind, and its reference passes
        // to the caller. When creation fails, loaded stays null and the caller gets null with the
        // error.
        const HRESULT hr = plat::com::CreateObjectAs<TestLoaded>(&loaded, LoadedValue(kVariant, Kind));
        *out = loaded;
        return hr;
    }

    plat::com::ComPtr<ICoFileSystem> fileSystem_;
    bool attached_ = false;
};

// The factory of kThrowing: creation raises an exception.
class ThrowingFactory final : public plat::com::StaticObject<IClassFactory, IID_IClassFactory> {
public:
    // Lets a C++ exception out through a COM call, where callers normally expect a failing
    // HRESULT.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { throw std::bad_alloc(); }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
ThrowingFactory g_throwingFactory;

// --- The registration object --------------------------------------------------------------------

class TestRegister final : public plat::com::Object<TestRegister, plat::com::Entry<ICoRegister, IID_ICoRegister>> {
public:
    // Written when the object goes, so the total appears after the framework has released it. It
    // replaces the previous number instead of adding to it.
    ~TestRegister() {
        if (g_testMode) WriteValue(kGetClassCalls, calls_);
    }

    HRESULT STDMETHODCALLTYPE GetClass(CLSID* classId, IID* interfaceId, int index) override {
        // Refused calls count too: a walk that stops at the first refusal makes one call more than
        // there are classes.
        ++calls_;
        // The remainder starts the list over after the last class, so no index is refused and the
        // caller has to set its own limit.
        if (Switch(kEndlessClasses)) {
            *classId = ClassId(kVariant, index % kClassCount);
            *interfaceId = kClassIids[index % kClassCount];
            return S_OK;
        }
#ifdef PLUGIN_CODECS
        if (index < 0 || index >= kKindCount) return E_NOINTERFACE;
        *classId = CodecClassId(kVariant, index);
        *interfaceId = kCodecKindIids[index];
#else
        if (index < 0 || index >= kClassCount) return E_NOINTERFACE;
        *classId = ClassId(kVariant, index);
        *interfaceId = kClassIids[index];
#endif
        return S_OK;
    }

    // Points at a constant of the library, so the pointer is good only while the library stays
    // loaded.
    const GUID* STDMETHODCALLTYPE GetId() override { return &kModuleId; }

    HRESULT STDMETHODCALLTYPE GetInfo(CoPluginInfo* out) override {
        // A number and not a simple switch: 1 fails with an error, 2 throws, and other values fill
        // in the information.
        const DWORD mode = g_testMode ? ReadValue(kGetInfo) : 0;
        if (mode == 1) return E_ACCESSDENIED;
        if (mode == 2) throw std::runtime_error("GetInfo throws");
        out->description = u"Velmora test plug-in";
        out->product = PLUGIN_KEY;
        out->copyright = nullptr;  // a null string reaches the framework as empty text
        out->company = u"Test company";
        out->version = u"1.0";
        out->author = u"Test author";
        return S_OK;
    }

private:
    DWORD calls_ = 0;
};

// Compares the class id with one index after another by calling itself with K + 1, and ends at
// kClassCount. The branches must be if constexpr: an ordinary if would also instantiate
// TestObject<kCodec>, which its static_assert forbids. The image codec is served here, under index
// kCodec.
template <int K>
HRESULT ClassObjectOf(REFCLSID clsid, REFIID iid, void** out) {
    if constexpr (K < kClassCount) {
        if (!IsEqualCLSID(clsid, ClassId(kVariant, K))) return ClassObjectOf<K + 1>(clsid, iid, out);
        if constexpr (K == kThrowing) return g_throwingFactory.QueryInterface(iid, out);
        else if constexpr (K == kCodec) return CoCodecFactory<TestCodec<kImageKind>>::GetClassObject(iid, out);
        else return plat::com::ClassFactory<TestObject<K>>::GetClassObject(iid, out);
    } else {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
}

}  // namespace

#ifdef PLUGIN_UNRESOLVED
extern "C" int velmora_test_symbol_nothing_defines();
// The exported function uses the symbol, which keeps the unresolved reference in the finished
// library.
VELMORA_EXPORT int TestPluginUnresolved() { return velmora_test_symbol_nothing_defines(); }
#endif

// Tries the registration class first, then the media and music codecs, which have no place in the
// class list, and at last the list itself. The result is cleared before the first lookup, so an
// unknown class id leaves null with CLASS_E_CLASSNOTAVAILABLE.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualCLSID(clsid, CLSID_CoRegister)) {
        // Makes the library look like one without a registration object, while its other classes
        // can still be created.
        if (Switch(kRefuseRegistration)) return CLASS_E_CLASSNOTAVAILABLE;
        return plat::com::ClassFactory<TestRegister>::GetClassObject(iid, out);
    }
    if (IsEqualCLSID(clsid, CodecClassId(kVariant, kMediaKind)))
        return CoCodecFactory<TestCodec<kMediaKind>>::GetClassObject(iid, out);
    if (IsEqualCLSID(clsid, CodecClassId(kVariant, kMusicKind)))
        return CoCodecFactory<TestCodec<kMusicKind>>::GetClassObject(iid, out);
    return ClassObjectOf<0>(clsid, iid, out);
}

#ifndef PLUGIN_NO_CAN_UNLOAD
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    // The switch outranks the real count, so a test can keep an idle library loaded and later let
    // it go by clearing the value.
    if (Switch(kBusy)) return S_FALSE;
    return plat::com::ThisModuleLock().CanUnloadNow();
}
#endif

// Gives back one lock taken in TestCodec's Initialize, so it must be called once for each image
// codec initialised under kHoldCodec, and not without one.
VELMORA_EXPORT void TestPluginReleaseHold() { plat::com::ThisModuleLock().Unlock(); }

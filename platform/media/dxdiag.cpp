// The diagnostic provider and its two containers.
#include "platform/media/dxdiag.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/factory.h"
#include "platform/com/object.h"

namespace plat {
namespace {

constexpr char16_t kSystemInfo[] = u"DxDiag_SystemInfo";

// Counts the providers and containers alive, through their Counted base. Relaxed ordering is
// enough because no other data is published through this number.
std::atomic<int> g_live{0};

// A VARIANT that owns its value.
class OwnedVariant {
public:
    OwnedVariant() { VariantInit(&v_); }
    ~OwnedVariant() { VariantClear(&v_); }
    // Starts from the default constructor because VariantCopy clears its destination first, and
    // clearing needs a VARIANT that VariantInit has already made valid.
    OwnedVariant(const OwnedVariant& other) : OwnedVariant() { VariantCopy(&v_, &other.v_); }
    OwnedVariant& operator=(const OwnedVariant& other) {
        if (this != &other) VariantCopy(&v_, &other.v_);
        return *this;
    }
    // Frees the old value and duplicates the new one, text of a VT_BSTR included, so the caller
    // still owns and must clear its own VARIANT.
    HRESULT Assign(const VARIANT& value) { return VariantCopy(&v_, &value); }
    const VARIANT& Get() const { return v_; }

private:
    VARIANT v_;
};

using Properties = std::map<std::u16string, OwnedVariant>;

// What the system-information child reports: DirectX 9.0c.
Properties DefaultProperties() {
    Properties p;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = 9;
    p[u"dwDirectXVersionMajor"].Assign(v);
    v.ulVal = 0;
    p[u"dwDirectXVersionMinor"].Assign(v);
    // The two integers above own no memory, so v could be reused without clearing. From here it
    // owns a string.
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"c");
    p[u"szDirectXVersionLetter"].Assign(v);
    // Frees only the local string; the map entry holds its own duplicate.
    VariantClear(&v);
    return p;
}

struct Reported {
    bool systemInfo = true;
    Properties properties = DefaultProperties();
};
std::mutex g_lock;
// The state is allocated once and not deleted, so it outlives static destruction. The reference is
// to shared data: hold g_lock for as long as it is used.
Reported& State() {
    static auto* state = new Reported();
    return *state;
}

struct Counted {
    Counted() { g_live.fetch_add(1, std::memory_order_relaxed); }
    ~Counted() { g_live.fetch_sub(1, std::memory_order_relaxed); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The root (children only) or the system-information child (properties only), with the
// reported state taken when it was made.
class DiagContainer final : public com::Object<DiagContainer, com::Entry<IDxDiagContainer, IID_IDxDiagContainer>>,
                            private Counted {
public:
    // Leaves properties_ empty, which is why GetProp on a root answers E_INVALIDARG for every
    // name.
    void InitRoot(bool systemInfo) {
        root_ = true;
        systemInfo_ = systemInfo;
    }
    // Copies the whole map, so later test switches do not reach this container and GetProp can
    // read without g_lock. The copy may throw; GetChildContainer catches that.
    void InitSystemInfo(const Properties& properties) { properties_ = properties; }

    HRESULT STDMETHODCALLTYPE GetChildContainer(LPCWSTR name, IDxDiagContainer** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (name == nullptr) return E_POINTER;
        // A system-information child has root_ false, so it refuses even its own name and the tree
        // stays one level deep.
        if (!root_ || !systemInfo_ || std::u16string_view(name) != kSystemInfo) return E_INVALIDARG;
        DiagContainer* child = nullptr;
        HRESULT hr = com::CreateObject(&child);
        if (FAILED(hr)) return hr;
        try {
            std::lock_guard<std::mutex> guard(g_lock);
            child->InitSystemInfo(State().properties);
        } catch (...) {
            // Unwinding has already released g_lock here, and *out is still null, so the caller
            // has nothing to release.
            child->Release();
            return E_OUTOFMEMORY;
        }
        *out = child;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetProp(LPCWSTR name, VARIANT* value) override {
        if (name == nullptr || value == nullptr) return E_POINTER;
        // Cleared before the lookup, so an unknown name leaves VT_EMPTY; a null name has returned
        // earlier and leaves *value as it was.
        VariantClear(value);
        auto it = properties_.find(name);
        if (it == properties_.end()) return E_INVALIDARG;
        return VariantCopy(value, &it->second.Get());
    }

private:
    bool root_ = false;
    bool systemInfo_ = false;
    Properties properties_;
};

class DiagProvider final : public com::Object<DiagProvider, com::Entry<IDxDiagProvider, IID_IDxDiagProvider>>,
                           private Counted {
public:
    HRESULT STDMETHODCALLTYPE Initialize(DXDIAG_INIT_PARAMS* params) override {
        if (params == nullptr) return E_POINTER;
        // The size must match exactly: three 4-byte fields, 4 bytes of padding and an 8-byte
        // pointer make 24, so a block stating 16 is refused.
        if (params->dwSize != sizeof(DXDIAG_INIT_PARAMS) || params->dwDxDiagHeaderVersion != DXDIAG_DX9_SDK_VERSION) {
            return E_INVALIDARG;
        }
        // Pairs with the acquire load in GetRootContainer. Nothing sets the flag back, so a later
        // failed call does not undo an earlier success.
        initialized_.store(true, std::memory_order_release);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetRootContainer(IDxDiagContainer** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!initialized_.load(std::memory_order_acquire)) return CO_E_NOTINITIALIZED;
        DiagContainer* root = nullptr;
        HRESULT hr = com::CreateObject(&root);
        if (FAILED(hr)) return hr;
        bool systemInfo;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // Only the child's presence is fixed here. The properties are copied later, in
            // GetChildContainer, so an existing root still hands out children with properties
            // changed since.
            systemInfo = State().systemInfo;
        }
        root->InitRoot(systemInfo);
        *out = root;
        return S_OK;
    }

private:
    std::atomic<bool> initialized_{false};
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace

HRESULT STDMETHODCALLTYPE DxDiagGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_DxDiagProvider) return CLASS_E_CLASSNOTAVAILABLE;
    return com::ClassFactory<DiagProvider>::GetClassObject(iid, out);
}

bool DxDiagSetProperty(const WCHAR* name, const VARIANT* value) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    if (value == nullptr) {
        State().properties.erase(name);
        return true;
    }
    // Copied into a local first, so a failed copy leaves the stored property unchanged.
    OwnedVariant copy;
    if (FAILED(copy.Assign(*value))) return false;
    // A name not yet in the map is added, so new properties can be introduced as well as existing
    // ones changed.
    State().properties[name] = copy;
    return true;
}

void DxDiagSetSystemInfoPresent(bool present) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().systemInfo = present;
}

void DxDiagResetProperties() {
    // Built before the lock is taken, so an allocation failure leaves the reported state whole.
    Properties defaults = DefaultProperties();
    std::lock_guard<std::mutex> guard(g_lock);
    State().systemInfo = true;
    State().properties = std::move(defaults);
}

int DxDiagLiveObjects() { return g_live.load(std::memory_order_relaxed); }

}  // namespace plat

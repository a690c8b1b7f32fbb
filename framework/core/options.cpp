// The options service: sections and values under one lock, and the loader of options files.
#include "framework/core/options.h"

#include <atomic>
#include <new>
#include <string_view>
#include <vector>

#include "framework/include/velmora/xml.h"
#include "platform/com/factory.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Section handles of every options object of the process come from one counter, so a handle
// is never reused and never names a section of another object.
std::atomic<uintptr_t> g_nextHandle{1};

uintptr_t Id(CoOptionsSection* handle) { return reinterpret_cast<uintptr_t>(handle); }
CoOptionsSection* Handle(uintptr_t id) { return reinterpret_cast<CoOptionsSection*>(id); }

// Runs `body`, answering `onOutOfMemory` when it runs out of memory.
template <class R, class F>
R Guarded(R onOutOfMemory, F body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return onOutOfMemory;
    }
}

}  // namespace

HRESULT CCoOptions::Create(ICoOptions** out) { return plat::com::CreateObjectAs<CCoOptions>(out); }

HRESULT CCoOptions::Init(ICoUtility* utility) {
    Lock hold(lock_);
    utility_ = plat::com::ComPtr<ICoUtility>(utility);
    return S_OK;
}

void CCoOptions::FinalRelease() {
    RemoveAll();
    utility_.Reset();
}

std::vector<std::u16string> CCoOptions::SectionNames() {
    Lock hold(lock_);
    std::vector<std::u16string> names;
    names.reserve(byName_.size());
    for (const auto& entry : byName_) names.push_back(entry.first);
    return names;
}

CCoOptions::Section* CCoOptions::Find(CoOptionsSection* handle) {
    if (handle == nullptr) return nullptr;
    const auto found = byHandle_.find(Id(handle));
    return found == byHandle_.end() ? nullptr : found->second.get();
}

HRESULT CCoOptions::RemoveAll() {
    Lock hold(lock_);
    byName_.clear();
    byHandle_.clear();
    return S_OK;
}

CoOptionsSection* CCoOptions::CreateSection(const WCHAR* name) {
    if (name == nullptr) return nullptr;
    return Guarded<CoOptionsSection*>(nullptr, [&]() -> CoOptionsSection* {
        Lock hold(lock_);
        std::u16string key(name);
        const auto found = byName_.find(key);
        if (found != byName_.end()) return Handle(found->second);
        auto section = std::make_unique<Section>();
        section->name = key;
        const uintptr_t id = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
        const auto made = byHandle_.emplace(id, std::move(section)).first;
        try {
            byName_.emplace(std::move(key), id);
        } catch (...) {
            byHandle_.erase(made);
            throw;
        }
        return Handle(id);
    });
}

HRESULT CCoOptions::LookupSection(const WCHAR* name) {
    if (name == nullptr) return S_OK;
    return Guarded(S_OK, [&] {
        Lock hold(lock_);
        (void)byName_.find(std::u16string(name));
        return S_OK;
    });
}

const WCHAR* CCoOptions::GetSectionName(CoOptionsSection* handle) {
    Lock hold(lock_);
    Section* section = Find(handle);
    return section == nullptr ? nullptr : section->name.c_str();
}

CoOptionsSection* CCoOptions::FindSection(const WCHAR* name) {
    if (name == nullptr) return nullptr;
    return Guarded<CoOptionsSection*>(nullptr, [&]() -> CoOptionsSection* {
        Lock hold(lock_);
        const auto found = byName_.find(std::u16string(name));
        return found == byName_.end() ? nullptr : Handle(found->second);
    });
}

VARIANT* CCoOptions::Converted(CoOptionsSection* handle, const WCHAR* key, VARTYPE vt) {
    Section* section = Find(handle);
    if (section == nullptr || key == nullptr) return nullptr;
    const auto found = section->values.find(std::u16string(key));
    if (found == section->values.end()) return nullptr;
    VARIANT* value = &found->second.v;
    // In place: the converted value replaces the stored one, a failed conversion leaves it.
    if (value->vt != vt && FAILED(VariantChangeType(value, value, 0, vt))) return nullptr;
    return value;
}

BSTR CCoOptions::GetString(CoOptionsSection* section, const WCHAR* key) {
    return Guarded<BSTR>(nullptr, [&]() -> BSTR {
        Lock hold(lock_);
        VARIANT* value = Converted(section, key, VT_BSTR);
        return value == nullptr ? nullptr : value->bstrVal;
    });
}

double CCoOptions::GetFloat(CoOptionsSection* section, const WCHAR* key) {
    return Guarded(0.0, [&] {
        Lock hold(lock_);
        VARIANT* value = Converted(section, key, VT_R8);
        return value == nullptr ? 0.0 : value->dblVal;
    });
}

bool CCoOptions::GetBool(CoOptionsSection* section, const WCHAR* key) {
    return Guarded(false, [&] {
        Lock hold(lock_);
        VARIANT* value = Converted(section, key, VT_BOOL);
        return value != nullptr && value->boolVal != VARIANT_FALSE;
    });
}

INT CCoOptions::GetInt(CoOptionsSection* section, const WCHAR* key) {
    return Guarded(0, [&] {
        Lock hold(lock_);
        VARIANT* value = Converted(section, key, VT_I4);
        return value == nullptr ? 0 : static_cast<INT>(value->lVal);
    });
}

HRESULT CCoOptions::RemoveSection(CoOptionsSection* handle) {
    Lock hold(lock_);
    Section* section = Find(handle);
    if (section == nullptr) return E_HANDLE;
    byName_.erase(section->name);
    byHandle_.erase(Id(handle));
    return S_OK;
}

HRESULT CCoOptions::RemoveKey(CoOptionsSection* handle, const WCHAR* key) {
    return Guarded(E_OUTOFMEMORY, [&] {
        Lock hold(lock_);
        Section* section = Find(handle);
        if (section == nullptr) return E_FAIL;
        if (key == nullptr) return E_INVALIDARG;
        section->values.erase(std::u16string(key));
        return S_OK;
    });
}

HRESULT CCoOptions::Save(const WCHAR* /*path*/) { return E_FAIL; }

HRESULT CCoOptions::Store(CoOptionsSection* handle, const WCHAR* key, const VARIANT& value) {
    VARIANT owned = value;
    const HRESULT hr = Guarded(E_OUTOFMEMORY, [&] {
        Lock hold(lock_);
        Section* section = Find(handle);
        if (section == nullptr) return E_HANDLE;
        if (key == nullptr) return E_INVALIDARG;
        Value& slot = section->values[std::u16string(key)];
        VariantClear(&slot.v);
        slot.v = owned;
        VariantInit(&owned);  // the slot owns it now
        return S_OK;
    });
    VariantClear(&owned);
    return hr;
}

namespace {

// An empty VARIANT of type `vt`, to be filled.
VARIANT Typed(VARTYPE vt) {
    VARIANT value;
    VariantInit(&value);
    value.vt = vt;
    return value;
}

}  // namespace

HRESULT CCoOptions::SetString(CoOptionsSection* section, const WCHAR* key, const WCHAR* text) {
    VARIANT value = Typed(VT_BSTR);
    value.bstrVal = text == nullptr ? nullptr : SysAllocString(text);
    if (text != nullptr && value.bstrVal == nullptr) return E_OUTOFMEMORY;
    return Store(section, key, value);
}

HRESULT CCoOptions::SetFloat(CoOptionsSection* section, const WCHAR* key, double number) {
    VARIANT value = Typed(VT_R8);
    value.dblVal = number;
    return Store(section, key, value);
}

HRESULT CCoOptions::SetBool(CoOptionsSection* section, const WCHAR* key, bool flag) {
    VARIANT value = Typed(VT_BOOL);
    value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return Store(section, key, value);
}

HRESULT CCoOptions::SetInt(CoOptionsSection* section, const WCHAR* key, INT number) {
    VARIANT value = Typed(VT_I4);
    value.lVal = number;
    return Store(section, key, value);
}

// --- Loading ---------------------------------------------------------------------------------

namespace {

// One "key" element in the section `path`: "type", "name" and "value" are read in that order
// and the first that is missing ends it. An unknown type makes the section and stores nothing.
void ReadOptionKey(ICoOptions* options, ICoXMLDoc* doc, CoXMLNode* node, const std::u16string& path) {
    const WCHAR* type = doc->AttrText(node, u"type");
    if (type == nullptr) return;
    const WCHAR* name = doc->AttrText(node, u"name");
    if (name == nullptr) return;
    const WCHAR* text = doc->AttrText(node, u"value");
    if (text == nullptr) return;
    CoOptionsSection* section = options->CreateSection(path.c_str());
    if (section == nullptr) return;
    const std::u16string_view kind(type);
    const WCHAR* end = nullptr;
    if (kind == u"string") {
        options->SetString(section, name, text);
    } else if (kind == u"float") {
        options->SetFloat(section, name, plat::StrToD(text, &end));
    } else if (kind == u"bool") {
        options->SetBool(section, name, plat::StrToL(text, &end, 10) != 0);
    } else if (kind == u"int") {
        options->SetInt(section, name, static_cast<INT>(plat::StrToL(text, &end, 10)));
    }
}

// Walks the document without recursion. At the document level "item" and "key" are read and
// any other element is a transparent container whose children are read as top-level ones;
// below it other elements are passed over with their content. A key outside every item has no
// section and is passed over.
void ReadOptionItems(ICoOptions* options, ICoXMLDoc* doc) {
    struct Level {
        CoXMLNode* next;     // the next child to read at this level
        std::u16string path;
        bool inItem;         // inside an "item": `path` names a section
        bool documentLevel;  // other elements are read through
    };
    std::vector<Level> levels;
    levels.push_back({doc->NodeFirst(nullptr, nullptr), u"", false, true});
    while (!levels.empty()) {
        CoXMLNode* node = levels.back().next;
        if (node == nullptr) {
            levels.pop_back();
            continue;
        }
        levels.back().next = doc->NodeNext(node, nullptr);
        const Level& level = levels.back();
        const WCHAR* tag = doc->NodeName(node);
        const std::u16string_view name(tag == nullptr ? u"" : tag);
        if (name == u"item") {
            const WCHAR* itemName = doc->AttrText(node, u"name");
            if (itemName == nullptr) continue;
            std::u16string path = level.inItem ? level.path + u"/" + itemName : std::u16string(itemName);
            CoXMLNode* first = doc->NodeFirst(node, nullptr);
            levels.push_back({first, std::move(path), true, false});
        } else if (name == u"key") {
            if (level.inItem) ReadOptionKey(options, doc, node, level.path);
        } else if (level.documentLevel) {
            CoXMLNode* first = doc->NodeFirst(node, nullptr);
            levels.push_back({first, u"", false, false});
        }
    }
}

}  // namespace

HRESULT CCoOptions::Load(const WCHAR* path) {
    if (path == nullptr) return E_INVALIDARG;
    return Guarded(E_OUTOFMEMORY, [&] {
        // The whole file under the lock: no reader sees half of it merged.
        Lock hold(lock_);
        ICoMisc* misc = utility_ == nullptr ? nullptr : utility_->GetMisc();
        if (misc == nullptr) return E_FAIL;
        plat::com::ComPtr<ICoXMLDoc> doc;
        HRESULT hr = misc->CreateXMLDoc(doc.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;
        hr = doc->Load(path);
        if (FAILED(hr)) return hr;
        ReadOptionItems(this, doc.Get());
        return S_OK;
    });
}

HRESULT CoOptionsClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoOptions, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                          out);
}

}  // namespace velmora

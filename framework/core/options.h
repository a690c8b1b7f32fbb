// CCoOptions (ICoOptions), the framework's options service: a map of sections, each a map of
// keys to VARIANT values, behind one re-entrant lock, filled by the setters and by Load from
// XML options files (read through the object factory's XML documents). See
// framework/include/velmora/options.h for the contract and the file format.
//
// Section handles are process-wide serial numbers, never reused: each call looks its handle up
// among the live sections of this object, so a handle of a removed section, or of another
// options object, is answered as a null handle instead of reading freed memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/include/velmora/options.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

namespace velmora {

class CCoOptions final : public plat::com::Object<CCoOptions, plat::com::Entry<ICoOptions, IID_ICoOptions>> {
public:
    // The framework object makes it alone; the class map only inside an outer object.
    static constexpr bool kAggregatable = true;

    CCoOptions() = default;

    // A new, empty options object without a utility, in *out with one reference (null first).
    // E_POINTER for a null out, or the failure of object creation.
    static HRESULT Create(ICoOptions** out);

    // Keeps `utility` (one reference, replacing one held; null: none). S_OK. Load makes its XML
    // documents through that utility's object factory. The framework object passes its own
    // utility, so options of one framework object never use another one's.
    HRESULT Init(ICoUtility* utility);

    // Destruction empties the options and lets go of the utility.
    void FinalRelease();

    // The names of the live sections, in no particular order (tests and the fuzz target).
    std::vector<std::u16string> SectionNames();

    // ICoOptions (framework/include/velmora/options.h).
    HRESULT STDMETHODCALLTYPE RemoveAll() override;
    CoOptionsSection* STDMETHODCALLTYPE CreateSection(const WCHAR* name) override;
    HRESULT STDMETHODCALLTYPE LookupSection(const WCHAR* name) override;
    const WCHAR* STDMETHODCALLTYPE GetSectionName(CoOptionsSection* section) override;
    HRESULT STDMETHODCALLTYPE Load(const WCHAR* path) override;
    CoOptionsSection* STDMETHODCALLTYPE FindSection(const WCHAR* name) override;
    BSTR STDMETHODCALLTYPE GetString(CoOptionsSection* section, const WCHAR* key) override;
    double STDMETHODCALLTYPE GetFloat(CoOptionsSection* section, const WCHAR* key) override;
    bool STDMETHODCALLTYPE GetBool(CoOptionsSection* section, const WCHAR* key) override;
    INT STDMETHODCALLTYPE GetInt(CoOptionsSection* section, const WCHAR* key) override;
    HRESULT STDMETHODCALLTYPE RemoveSection(CoOptionsSection* section) override;
    HRESULT STDMETHODCALLTYPE RemoveKey(CoOptionsSection* section, const WCHAR* key) override;
    HRESULT STDMETHODCALLTYPE Save(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE SetString(CoOptionsSection* section, const WCHAR* key, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE SetFloat(CoOptionsSection* section, const WCHAR* key, double value) override;
    HRESULT STDMETHODCALLTYPE SetBool(CoOptionsSection* section, const WCHAR* key, bool value) override;
    HRESULT STDMETHODCALLTYPE SetInt(CoOptionsSection* section, const WCHAR* key, INT value) override;

private:
    // One stored value; owns what its VARIANT holds.
    struct Value {
        Value() { VariantInit(&v); }
        ~Value() { VariantClear(&v); }
        Value(const Value&) = delete;
        Value& operator=(const Value&) = delete;
        VARIANT v;
    };
    struct Section {
        std::u16string name;
        std::unordered_map<std::u16string, Value> values;
    };

    // The live section of `handle`, or null. Under the lock.
    Section* Find(CoOptionsSection* handle);
    // The value of `key` in the section of `handle` converted in place to `vt`; null when the
    // handle is not live, the key is null or missing, or the conversion fails. Under the lock.
    VARIANT* Converted(CoOptionsSection* handle, const WCHAR* key, VARTYPE vt);
    // Replaces the value of `key` (made when missing) by `value`, which it takes over: its
    // BSTR is freed when the store fails. Takes the lock.
    HRESULT Store(CoOptionsSection* handle, const WCHAR* key, const VARIANT& value);

    std::recursive_mutex lock_;
    std::unordered_map<std::u16string, uintptr_t> byName_;              // name -> handle
    std::unordered_map<uintptr_t, std::unique_ptr<Section>> byHandle_;  // the live sections
    plat::com::ComPtr<ICoUtility> utility_;
};

// The class map entry of CLSID_CoOptions: its class factory, which makes options only as a part
// of an outer object (without one: E_FAIL, out null), without a utility.
HRESULT CoOptionsClassObject(REFIID iid, void** out);

}  // namespace velmora

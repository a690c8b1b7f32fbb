/*
 * Implements error objects and the per-thread slot that passes them from a failing call to its
 * caller. One object has two faces: a reporter fills it through ICreateErrorInfo, asks it for
 * IErrorInfo and stores that with SetErrorInfo. GetErrorInfo then moves the stored reference out,
 * so a second call on the same thread finds nothing. The object owns its texts as BSTRs and hands
 * out copies.
 */
#include "platform/com/error_info.h"

#include <mutex>

#include "platform/com/object.h"

namespace {

class ErrorObject final
    : public plat::com::Object<ErrorObject, plat::com::Entry<ICreateErrorInfo, IID_ICreateErrorInfo>,
                               plat::com::Entry<IErrorInfo, IID_IErrorInfo>> {
public:
    // The texts are owned here alone, since getters give out copies; SysFreeString ignores null,
    // so unset texts need no check.
    ~ErrorObject() {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* out) override {
        if (out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(mutex_);
        *out = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Get(source_, out); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Get(description_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Get(helpFile_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
        if (out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(mutex_);
        *out = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) override {
        std::lock_guard<std::mutex> hold(mutex_);
        guid_ = guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return Set(source_, text); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override { return Set(description_, text); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override { return Set(helpFile_, text); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        std::lock_guard<std::mutex> hold(mutex_);
        helpContext_ = context;
        return S_OK;
    }

private:
    HRESULT Get(BSTR field, BSTR* out) {
        if (out == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(mutex_);
        *out = nullptr;
        // A text that was never set is a success with a null result, which keeps it apart from a
        // failed copy below.
        if (field == nullptr) return S_OK;
        *out = SysAllocStringLen(field, SysStringLen(field));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    // Replaces a text the object owns. SysAllocString copies up to the first zero unit; a null
    // `text` leaves `copy` null, which clears the field.
    HRESULT Set(BSTR& field, LPOLESTR text) {
        BSTR copy = nullptr;
        // The copy is made before the old text is freed, so running out of memory leaves the field
        // as it was.
        if (text != nullptr && (copy = SysAllocString(text)) == nullptr) return E_OUTOFMEMORY;
        std::lock_guard<std::mutex> hold(mutex_);
        SysFreeString(field);
        field = copy;
        return S_OK;
    }

    std::mutex mutex_;
    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
    BSTR helpFile_ = nullptr;
    DWORD helpContext_ = 0;
};

// The calling thread's error object; released when the thread ends.
struct ThreadSlot {
    IErrorInfo* info = nullptr;
    ~ThreadSlot() {
        if (info) info->Release();
    }
};
thread_local ThreadSlot t_slot;

}  // namespace

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    void* created = nullptr;
    // `created` starts as null and has the exact interface type asked for, so the cast back from
    // void* below is valid.
    HRESULT hr = plat::com::CreateInstance<ErrorObject>(nullptr, IID_ICreateErrorInfo, &created);
    *out = static_cast<ICreateErrorInfo*>(created);
    return hr;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    // The new reference is taken before the old one is released. Storing the object already in the
    // slot thus goes from one reference to two and back, and never touches zero.
    if (info) info->AddRef();
    IErrorInfo* old = t_slot.info;
    t_slot.info = info;
    // Released after the slot holds the new object, in case the old one's teardown reports.
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    *out = t_slot.info;
    // No AddRef goes with this: the slot's reference becomes the caller's, and forgetting it here
    // keeps the thread's end from releasing it a second time.
    t_slot.info = nullptr;
    return *out ? S_OK : S_FALSE;
}

}

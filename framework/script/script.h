// The call context of native calls (CCoScript): the object whose ICoScriptHandler face every
// native method, property and sink hook receives. A script made with Init runs text in a "Local"
// of its own (free names resolve through its system's "Global"); a borrowed one (CreateBorrowed)
// has no Local and serves hooks that run outside any script (finalization at a safe point).
// Used only on the thread of its script system.
#pragma once

#include <js/TypeDecls.h>

#include <atomic>
#include <memory>

#include "framework/include/velmora/script.h"
#include "framework/script/script_record.h"

namespace velmora::script {

class CCoScriptSystem;

// What one native call is about; saved and restored around every callback.
struct CallState {
    CCoScriptObject* cls = nullptr;
    ScriptRecord* record = nullptr;
    unsigned argc = 0;
    JS::Value* argv = nullptr;
    bool write = false;
};

class CCoScript final : public ICoScriptHandler {
public:
    // A script over `system` with its own rooted Local, in *out with one reference.
    static HRESULT Init(CCoScriptSystem* system, CCoScript** out);
    // The borrowed call context of `system` (no Local, no reference on the system).
    static CCoScript* CreateBorrowed(CCoScriptSystem* system);

    // Compiles `text` (`length` UTF-16 units) with `path` as its file name (UTF-8; null: none) and
    // runs it in the Local. S_OK; E_FAIL when it does not compile, throws or is stopped (with one
    // report line, or none when a native failed silently); RPC_E_WRONG_THREAD on another thread.
    // Internal: the scripts' own operations build on it.
    HRESULT EvaluateText(const WCHAR* text, size_t length, const char* path);

    CallState& State() { return state_; }
    CCoScriptSystem* System() const { return system_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ICoScriptHandler
    UINT STDMETHODCALLTYPE GetArgCount() override;
    CoJSValue STDMETHODCALLTYPE VoidValue() override;
    CoJSValue STDMETHODCALLTYPE NewString(const char* text) override;
    CoJSValue STDMETHODCALLTYPE BoolValue(bool value) override;
    CoJSValue STDMETHODCALLTYPE DoubleValue(double value) override;
    CoJSValue STDMETHODCALLTYPE FloatValue(FLOAT value) override;
    CoJSValue STDMETHODCALLTYPE IntValue(INT value) override;
    CoJSValue STDMETHODCALLTYPE ObjectValue(CoJSObject* object) override;
    CoJSValue STDMETHODCALLTYPE NewUCString(const WCHAR* text) override;
    INT STDMETHODCALLTYPE GetTag() override;
    const char* STDMETHODCALLTYPE GetClassName() override;
    bool STDMETHODCALLTYPE GetArgString(UINT index, const char** out) override;
    bool STDMETHODCALLTYPE GetArgBool(UINT index, bool* out) override;
    bool STDMETHODCALLTYPE GetArgChar(UINT index, signed char* out) override;
    bool STDMETHODCALLTYPE GetArgDouble(UINT index, double* out) override;
    bool STDMETHODCALLTYPE GetArgFloat(UINT index, FLOAT* out) override;
    bool STDMETHODCALLTYPE GetArgInt(UINT index, INT* out) override;
    bool STDMETHODCALLTYPE GetArgValue(UINT index, CoJSValue* out) override;
    bool STDMETHODCALLTYPE GetArgObject(UINT index, CoJSObject** out) override;
    bool STDMETHODCALLTYPE GetArgFunction(UINT index, CoJSObject** out) override;
    bool STDMETHODCALLTYPE GetArgInstance(UINT index, DWORD_PTR* out) override;
    bool STDMETHODCALLTYPE GetArgUCString(UINT index, const WCHAR** out) override;
    DWORD_PTR STDMETHODCALLTYPE GetItem() override;
    DWORD_PTR STDMETHODCALLTYPE GetInstance() override;
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject* object) override;
    HRESULT STDMETHODCALLTYPE GetScript(ICoScript** out) override;
    bool STDMETHODCALLTYPE IsGetter() override;
    HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR instance) override;
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject* object, DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject* object, DWORD_PTR instance) override;

    // Ends a borrowed context (its system's teardown).
    void DestroyBorrowed();

private:
    CCoScript(CCoScriptSystem* system, bool borrowed) : system_(system), borrowed_(borrowed) {}
    ~CCoScript();

    std::atomic<ULONG> refs_{1};
    CCoScriptSystem* system_;
    bool borrowed_;
    std::unique_ptr<JS::PersistentRooted<JSObject*>> local_;
    CallState state_;
};

// Saves the call state of `script` and sets `next`; restores the saved one when it ends, also
// when the callback throws.
class CallStateScope {
public:
    CallStateScope(CCoScript* script, const CallState& next) : script_(script), saved_(script->State()) {
        script->State() = next;
    }
    ~CallStateScope() { script_->State() = saved_; }
    CallStateScope(const CallStateScope&) = delete;
    CallStateScope& operator=(const CallStateScope&) = delete;

private:
    CCoScript* script_;
    CallState saved_;
};

}  // namespace velmora::script

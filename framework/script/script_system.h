// CCoScriptSystem: one script system on the engine host of the thread that made it: its own
// realm with "Global" (the standard classes and every published object), the name map of
// published objects, compiled scripts, and the error line written to the framework log after a
// failing engine call. Engine work happens only on that thread; on another one every operation
// answers RPC_E_WRONG_THREAD or its nothing value, except AddRef, Release, QueryInterface,
// FindObject and OnObjectDestroyed. A last Release on another thread leaves the teardown to the
// owner thread's next safe point.
#pragma once

#include <js/TypeDecls.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/include/velmora/script.h"
#include "framework/script/engine_host.h"

struct ICoFileSystem;

namespace velmora::script {

class CCoScript;
class CCoScriptObject;

class CCoScriptSystem final : public ICoScriptSystem, public ICoScriptEvent, public ICoScriptSink, private DeferredClose {
public:
    // Makes a started system on the calling thread in *out (one reference). E_FAIL when the
    // engine cannot run here (another copy of the framework started it), E_OUTOFMEMORY.
    static HRESULT Create(CCoScriptSystem** out);

    EngineHost* Host() const { return host_; }
    JSContext* Context() const { return host_->Context(); }
    JSObject* GlobalObject() const { return globalObject_; }
    CCoScript* Borrowed() const { return borrowed_; }
    CCoScriptObject* Global() const { return global_; }
    bool OnOwnerThread() const { return host_->OnOwnerThread(); }
    // True for an engine operation: owner thread, system alive. Drains the host's queues.
    bool Enter();

    // Writes the error line of the pending exception, if one is pending, and clears it.
    void ReportPendingException();
    // Prints `line` to the published framework log.
    static void PrintLine(const std::u16string& line, void* unused);

    // Runs a compiled script of this system's table in `env` (a Local); for the scripts' Execute.
    JSScript* CompiledScript(CoJSScript* handle) const;

    // IUnknown (one count for all faces)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ICoScriptSystem
    HRESULT STDMETHODCALLTYPE CompileFile(CoJSScript** out, const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, CoJSObject* parent, ICoScriptSink* sink,
                                           const char* name, INT tag, bool isClass) override;
    HRESULT STDMETHODCALLTYPE CreateScript(ICoScript** out, DWORD stackSize) override;
    HRESULT STDMETHODCALLTYPE DestroyScript(CoJSScript* script) override;
    HRESULT STDMETHODCALLTYPE LoadScript(ICoScript** out, const WCHAR* path, DWORD stackSize) override;
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject* object) override;
    HRESULT STDMETHODCALLTYPE FindObject(ICoScriptObject** out, const char* name) override;
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject* object, DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject* object, DWORD_PTR instance) override;

    // ICoScriptEvent
    HRESULT STDMETHODCALLTYPE OnObjectDestroyed(ICoScriptObject* object, const char* name) override;

    // ICoScriptSink: "Global" is no class and its words stay 0.
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) override;
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) override;

    // Live systems of the process (tests).
    static int LiveSystems();

private:
    CCoScriptSystem() = default;
    ~CCoScriptSystem();
    HRESULT Init();
    void CloseOnOwnerThread() override;
    void Close();

    std::atomic<ULONG> refs_{1};
    EngineHost* host_ = nullptr;
    CCoScriptObject* global_ = nullptr;
    JSObject* globalObject_ = nullptr;
    CCoScript* borrowed_ = nullptr;
    ICoFileSystem* fileSystem_ = nullptr;
    bool closed_ = false;
    std::recursive_mutex lock_;  // the name map; CreateObject holds it across the definition
    std::map<std::string, CCoScriptObject*> names_;
    struct Compiled;
    std::vector<std::unique_ptr<Compiled>> compiled_;
};

}  // namespace velmora::script

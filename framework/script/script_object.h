// CCoScriptObject: one published script object or class (ICoScriptObject). Its engine object (a
// plain object, or a class's prototype) carries methods, properties and constants served by native
// callbacks. Interface references and record references are counted apart: when the last
// interface reference goes the object is withdrawn at once (it leaves the name map, every record
// still attached to it is finalized and detached, it releases its system), and its memory goes
// with the last record reference. Engine work only on its system's thread.
#pragma once

#include <js/CallArgs.h>
#include <js/TypeDecls.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/include/velmora/script.h"
#include "framework/script/engine_host.h"
#include "framework/script/script_record.h"

namespace velmora::script {

class CCoScriptSystem;
class CCoScript;

// The tag of every system's "Global" object.
inline constexpr INT kGlobalTag = -2;

class CCoScriptObject final : public ICoScriptObject, private DeferredClose {
public:
    // A new object, not yet defined, with one interface reference. Null without memory.
    static CCoScriptObject* Create();

    // Publishes the object as a class (constructible, definitions on its prototype) or a plain
    // object named `name` on `parent`, taking one reference on `system`. S_OK, E_FAIL when the
    // engine refuses, E_OUTOFMEMORY. The caller is in the system's realm on its thread.
    HRESULT Define(CCoScriptSystem* system, JSObject* parent, ICoScriptSink* sink, const char* name, INT tag,
                   bool isClass);
    // Makes the system's "Global" (no system reference); the new global is in *global.
    HRESULT DefineGlobal(CCoScriptSystem* system, ICoScriptSink* sink, JSObject** global);
    // Withdraws the object now (also with interface references left: the system's teardown of
    // "Global"). Owner thread only; idempotent.
    void Withdraw();

    // A reference taken only while the object still has interface references (FindObject).
    bool TryAddRef();
    // Record references: held by each instance record.
    void AddRecordRef() { ++recordRefs_; }
    void ReleaseRecordRef();

    // A new instance record attached to `object` (owned, words 0), holding a record reference.
    ScriptRecord* NewInstanceRecord(JSObject* object);
    // Takes an instance record out of the attached list (its engine object was swept).
    void Unlink(ScriptRecord* record);
    // Recycles a record whose engine object is gone or detached.
    void RecycleRecord(ScriptRecord* record);

    bool Withdrawn() const { return withdrawn_; }
    // Published as a class (constructible, its engine object the prototype of its instances).
    bool IsClass() const { return isClass_; }
    CCoScriptSystem* System() const { return system_; }
    ICoScriptSink* Sink() const { return sink_; }
    JSObject* Object() const { return object_; }
    const JSClass* Class() const { return jsClass_; }
    INT Tag() const { return tag_; }
    const char* Name() const { return name_.c_str(); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ICoScriptObject
    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, ICoScriptSink* sink, const char* name, INT tag,
                                           bool isClass) override;
    CoJSClass* STDMETHODCALLTYPE GetClass() override;
    INT STDMETHODCALLTYPE GetTag() override;
    const char* STDMETHODCALLTYPE GetName() override;
    DWORD_PTR STDMETHODCALLTYPE GetItem() override;
    CoJSObject* STDMETHODCALLTYPE GetJSObject() override;
    DWORD_PTR STDMETHODCALLTYPE GetInstance() override;
    HRESULT STDMETHODCALLTYPE DefineString(const char* name, const char* text) override;
    HRESULT STDMETHODCALLTYPE DefineBool(const char* name, bool value) override;
    HRESULT STDMETHODCALLTYPE DefineDouble(const char* name, double value) override;
    HRESULT STDMETHODCALLTYPE DefineInt(const char* name, INT value) override;
    HRESULT STDMETHODCALLTYPE DefineValue(const char* name, CoJSValue value) override;
    HRESULT STDMETHODCALLTYPE DefinePrivate(const char* name, void* pointer) override;
    HRESULT STDMETHODCALLTYPE DefineUCString(const char* name, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE DefineField(const char* name, DWORD fieldType, DWORD offset, bool writable) override;
    HRESULT STDMETHODCALLTYPE DefineMethod(const char* name, void* self, CoScriptCallback callback) override;
    HRESULT STDMETHODCALLTYPE DefineProperty(const char* name, void* self, CoScriptCallback callback) override;
    HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR instance) override;

private:
    CCoScriptObject() = default;
    ~CCoScriptObject();
    void CloseOnOwnerThread() override;
    // True when an engine operation may run now (owner thread, defined, not withdrawn).
    bool Usable() const;
    HRESULT DefineConstant(const char* name, JS::Handle<JS::Value> value);
    HRESULT DefineStringConstant(const char* name, JSString* string);
    HRESULT DefineScalar(const char* name, const JS::Value& scalar);
    // A new tie of this object's engine objects (recorded so that withdrawal clears it); null
    // without memory.
    MemberTie* NewTie();
    // Defines `name` with a getter and a setter that both serve `tie`.
    HRESULT DefineAccessors(const char* name, JSNative get, JSNative set, MemberTie* tie);
    void FinalizeAttached(ScriptRecord* record);
    void DeleteIfDone();

    std::atomic<ULONG> refs_{1};
    int recordRefs_ = 0;
    bool withdrawn_ = false;
    bool defined_ = false;
    bool isGlobal_ = false;
    bool isClass_ = false;
    CCoScriptSystem* system_ = nullptr;
    EngineHost* host_ = nullptr;
    ICoScriptSink* sink_ = nullptr;
    INT tag_ = 0;
    std::string name_;
    const JSClass* jsClass_ = nullptr;
    JSObject* object_ = nullptr;
    std::unique_ptr<JS::PersistentRooted<JSObject*>> root_;
    ScriptRecord* own_ = nullptr;
    ScriptRecord* attached_ = nullptr;  // instance records still in the engine
    std::vector<std::unique_ptr<ScriptRecord>> records_;
    std::vector<ScriptRecord*> free_;
    std::vector<MemberTie*> ties_;  // of every method, property and field function; the host owns them
};

// A record reference on a class for a scope's length: a hook that runs a sink keeps the class
// and its records in memory with it, so a sink that withdraws the class there (releasing its
// last interface reference) leaves a record that reads as recycled, not freed memory.
class RecordRefHold {
public:
    explicit RecordRefHold(CCoScriptObject* cls) : cls_(cls) { cls_->AddRecordRef(); }
    ~RecordRefHold() { cls_->ReleaseRecordRef(); }
    RecordRefHold(const RecordRefHold&) = delete;
    RecordRefHold& operator=(const RecordRefHold&) = delete;

private:
    CCoScriptObject* cls_;
};

}  // namespace velmora::script

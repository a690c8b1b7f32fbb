// The call context of native calls and the script: set-up over a system, teardown, evaluation
// of text and compiled scripts in the Local, loading text files, and the handler operations
// built on the call state. Values, frames and calls are in script_values.cpp and
// script_calls.cpp.
#include "framework/script/script.h"

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <js/friend/JSMEnvironment.h>

#include <new>

#include "framework/base/published.h"
#include "framework/base/text_file.h"
#include "framework/script/script_binding.h"
#include "framework/script/script_object.h"
#include "framework/script/script_system.h"
#include "platform/win32/wstr.h"

namespace velmora::script {

// Builds a call context in stages and sets out only once all of them have succeeded. Must run on
// the system's owner thread. From the frame allocation on, a failed stage ends in Release, so the
// destructor has to cope with a half-built object, one with no Local and no tracer yet.
HRESULT CCoScript::Init(CCoScriptSystem* system, CCoScript** out, DWORD stackSize) {
    *out = nullptr;
    if (!system->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (!system->Enter()) return E_FAIL;
    auto* script = new (std::nothrow) CCoScript(system, false);
    if (script == nullptr) return E_OUTOFMEMORY;
    // Taken before the first path that can call Release, because the destructor always gives back
    // one system reference for a script that is not borrowed.
    system->AddRef();
    script->stackSize_ = stackSize;
    script->fileSystem_ = HoldPublished(&PublishedServices::fileSystem);
    script->utility_ = HoldPublished(&PublishedServices::utility);
    script->log_ = HoldPublished(&PublishedServices::log);
    // Vector growth reports failure by throwing, so it is turned into an HRESULT here and no
    // exception leaves Init.
    try {
        script->frames_.resize(kInitialFrames);
        for (Frame& frame : script->frames_) frame.values.resize(kFrameSlots, JS::UndefinedValue());
    } catch (...) {
        script->Release();
        return E_OUTOFMEMORY;
    }
    JSContext* cx = system->Context();
    // The Local is created in whatever realm is current, so the system's global has to be entered
    // first.
    JSAutoRealm realm(cx, system->GlobalObject());
    JSObject* local = JS::NewJSMEnvironment(cx);
    if (local == nullptr) {
        JS_ClearPendingException(cx);
        script->Release();
        return E_OUTOFMEMORY;
    }
    script->local_ = std::make_unique<JS::PersistentRooted<JSObject*>>(cx, local);
    // The frames, callbacks and locks are plain containers the collector cannot see. This
    // registration makes Trace report them as roots.
    if (!JS_AddExtraGCRootsTracer(cx, &CCoScript::Trace, script)) {
        script->Release();
        return E_OUTOFMEMORY;
    }
    // Set only after registration succeeded, so teardown removes the tracer only if it was added.
    script->tracing_ = true;
    *out = script;
    return S_OK;
}

// A null path gives an empty but usable script. If the file fails to load or run, the new script
// is released and out stays null, so the caller never gets a partly initialised Local.
HRESULT CCoScript::InitFromFile(CCoScriptSystem* system, const WCHAR* path, DWORD stackSize, CCoScript** out) {
    *out = nullptr;
    CCoScript* script = nullptr;
    HRESULT hr = Init(system, &script, stackSize);
    if (FAILED(hr)) return hr;
    if (path != nullptr) hr = script->RunFile(path);
    if (FAILED(hr)) {
        script->Release();
        return hr;
    }
    *out = script;
    return S_OK;
}

// A borrowed script takes no reference on the system and has no Local, frames or tracer. The
// destructor returns early for it, AddRef and Release do not count, and DestroyBorrowed ends it.
CCoScript* CCoScript::CreateBorrowed(CCoScriptSystem* system) { return new (std::nothrow) CCoScript(system, true); }

void CCoScript::DestroyBorrowed() { delete this; }

// Teardown: the protections end, the Local goes, and a collection finalizes every framework
// object that became unreachable with it, before the held references are released.
CCoScript::~CCoScript() {
    if (borrowed_) return;
    EngineHost* host = system_->Host();
    if (host != nullptr && EngineStartedHere()) {
        if (bracketEntry_) host->EndEntry(nullptr, nullptr);  // a bracket left open ends here
        // The tracer goes before the containers are emptied, since Trace walks exactly those
        // containers. Clearing them and resetting the Local must then precede Collect, or their
        // objects would still be reachable.
        if (tracing_) JS_RemoveExtraGCRootsTracer(system_->Context(), &CCoScript::Trace, this);
        callbacks_.clear();
        locks_.clear();
        frames_.clear();
        local_.reset();
        host->Collect();
    } else {
        (void)local_.release();  // the engine is gone; so is what the root pointed at
    }
    log_.Reset();
    utility_.Reset();
    fileSystem_.Reset();
    // Last, because the steps above still use the system for its host and context.
    system_->Release();
}

void CCoScript::CloseOnOwnerThread() { delete this; }

// Called by the collector. It passes the address of each value so that a moving collection can
// update it in place. Only the first count slots of a frame are live: with count 3, slots 0 to 2
// are traced and the rest are ignored.
void CCoScript::Trace(JSTracer* tracer, void* self) {
    auto* script = static_cast<CCoScript*>(self);
    for (Frame& frame : script->frames_) {
        for (size_t i = 0; i < frame.count; ++i) JS::TraceRoot(tracer, &frame.values[i], "pushed value");
    }
    for (auto& entry : script->callbacks_) JS::TraceRoot(tracer, &entry.second, "callback");
    for (auto& entry : script->locks_) JS::TraceRoot(tracer, &entry.second.value, "locked value");
}

// The order matters: the cheap state tests and the thread test come first, so the system is
// entered only on its owner thread.
bool CCoScript::Usable() {
    return !borrowed_ && local_ != nullptr && system_->OnOwnerThread() && system_->Enter();
}

HRESULT CCoScript::QueryInterface(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoScriptHandler)) {
        *out = static_cast<ICoScriptHandler*>(this);
    } else if (IsEqualIID(riid, IID_ICoScript)) {
        *out = static_cast<ICoScript*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CCoScript::AddRef() { return borrowed_ ? 1 : refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The last release may come from another thread. Then the object is queued and stays allocated
// until CloseOnOwnerThread deletes it; otherwise it is deleted at once. Nothing may touch members
// after the delete.
ULONG CCoScript::Release() {
    if (borrowed_) return 1;  // lives with its system
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) return left;
    EngineHost* host = system_->Host();
    if (host == nullptr || host->OnOwnerThread() || !EngineStartedHere()) {
        delete this;
    } else {
        host->QueueClose(this);  // the engine part of the teardown belongs to the owner thread
    }
    return 0;
}

// Common frame for running code in the Local: it enters the realm, opens an entry, makes this the
// current script, runs the callback, then undoes these in reverse. A callback returning false
// means failure, normally with an exception pending, which is reported here rather than passed to
// the caller.
HRESULT CCoScript::RunInLocalWith(LocalRun run, void* context) {
    AddRef();  // held for the call: a native may drop the caller's reference
    EngineHost* host = system_->Host();
    JSContext* cx = system_->Context();
    HRESULT hr = E_FAIL;
    {
        JSAutoRealm realm(cx, system_->GlobalObject());
        host->BeginEntry();
        host->PushScript(this);
        JS::Rooted<JSObject*> local(cx, *local_);
        if (run(cx, local, context)) hr = S_OK;
        // A stop leaves nothing pending and gets its own line below.
        if (FAILED(hr) && !host->Stopping()) system_->ReportPendingException();
        host->PopScript();
        // A true result overrides a successful run, so the caller sees E_FAIL even if the callback
        // returned true.
        if (host->EndEntry(&CCoScriptSystem::PrintLine, nullptr)) hr = E_FAIL;
        JS_ClearPendingException(cx);
    }
    // Outside the realm block, because this may be the last reference and delete the script. Only
    // the local hr is used afterwards.
    Release();
    return hr;
}

HRESULT CCoScript::EvaluateText(const WCHAR* text, size_t length, const char* path) {
    if (borrowed_ || local_ == nullptr) return E_FAIL;
    if (!system_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (text == nullptr || !system_->Enter()) return E_FAIL;
    return RunInLocal([&](JSContext* cx, JS::Handle<JSObject*> local) {
        JS::CompileOptions options(cx);
        // The Local is an environment object and not the global, so the script must be compiled
        // for a non-syntactic scope before it can be executed there.
        options.setFileAndLine(path, 1).setNonSyntacticScope(true);
        JS::SourceText<char16_t> source;
        // Borrowed means the engine does not free the text, so the caller's buffer has to stay
        // valid through the compile.
        if (!source.init(cx, text, length, JS::SourceOwnership::Borrowed)) return false;
        JS::Rooted<JSScript*> script(cx, JS::Compile(cx, options, source));
        return script != nullptr && JS::ExecuteInJSMEnvironment(cx, script, local);
    });
}

// The text loader is the one the object factory hands out as ICoMisc::LoadTextFile; until that
// factory exists it is called here directly, with the same file system and memory service.
HRESULT CCoScript::RunFile(const WCHAR* path) {
    plat::com::ComPtr<ICoMemory> memory = HoldPublished(&PublishedServices::memory);
    if (!fileSystem_ || !memory) return E_FAIL;
    plat::com::ComPtr<ICoFile> file;
    HRESULT hr = LoadTextFile(fileSystem_.Get(), memory.Get(), path, file.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    ULONGLONG size = 0;
    hr = file->GetSize(&size);
    if (FAILED(hr)) return hr;
    if (size < 2) return S_OK;
    const BYTE* data = file->LoadData(0, static_cast<DWORD>(size));
    if (data == nullptr) return S_OK;
    // The size is in bytes and the last UTF-16 unit is left out of the evaluated text. A 10-byte
    // file gives 10 / 2 - 1 = 4 characters, and a 2-byte file gives 0, which skips evaluation and
    // succeeds.
    const size_t characters = static_cast<size_t>(size / 2 - 1);
    // The memory file's buffer is 16-byte aligned UTF-16LE text.
    if (characters > 0) {
        // The temporary UTF-8 path lives until the end of this full expression, which covers the
        // whole evaluation.
        hr = EvaluateText(reinterpret_cast<const WCHAR*>(data), characters, plat::ToUtf8(path).c_str());
    }
    file->UnloadData();
    return hr;
}

// Unlike an empty file in RunFile, empty text is an error here. The text must be null-terminated,
// and no file name is passed on for messages.
HRESULT CCoScript::Evaluate(const WCHAR* text) {
    if (text == nullptr || text[0] == 0) return E_FAIL;
    if (!system_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    size_t length = 0;
    while (text[length] != 0) ++length;
    return EvaluateText(text, length, nullptr);
}

HRESULT CCoScript::Execute(CoJSScript* handle) {
    if (handle == nullptr) return E_HANDLE;
    // Tested ahead of Usable, which also checks the thread, so that a wrong thread gets its own
    // code instead of a plain E_FAIL.
    if (!system_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (!Usable()) return E_FAIL;
    JSScript* compiled = system_->CompiledScript(handle);
    if (compiled == nullptr) return E_INVALIDARG;
    return RunInLocal([&](JSContext* cx, JS::Handle<JSObject*> local) {
        JS::Rooted<JSScript*> script(cx, compiled);
        return JS::ExecuteInJSMEnvironment(cx, script, local);
    });
}

HRESULT CCoScript::Reserved() { return S_OK; }

// --- Handler operations over the call state -----------------------------------------------------

UINT CCoScript::GetArgCount() { return state_->argc; }

CoJSValue CCoScript::VoidValue() { return CoJSValue{JS::UndefinedValue().asRawBits()}; }

CoJSValue CCoScript::BoolValue(bool value) { return CoJSValue{JS::BooleanValue(value).asRawBits()}; }

CoJSValue CCoScript::IntValue(INT value) { return CoJSValue{JS::Int32Value(value).asRawBits()}; }

// A null object becomes the script value null, not undefined. The result is only raw bits and does
// not root the object.
CoJSValue CCoScript::ObjectValue(CoJSObject* object) {
    auto* engineObject = reinterpret_cast<JSObject*>(object);
    return CoJSValue{(engineObject != nullptr ? JS::ObjectValue(*engineObject) : JS::NullValue()).asRawBits()};
}

// Like the other operations on the call state, this reads state_ unchecked, so it is valid only
// while a call is in progress. The result is -1 when the call has no class or its class was
// withdrawn.
INT CCoScript::GetTag() {
    const CCoScriptObject* cls = state_->Class();
    return cls != nullptr ? cls->Tag() : -1;
}

const char* CCoScript::GetClassName() {
    const CCoScriptObject* cls = state_->Class();
    return cls != nullptr ? cls->Name() : nullptr;
}

// Copies the argument's bits. With two arguments, indexes 0 and 1 succeed, while index 2 returns
// false and leaves out unchanged.
bool CCoScript::GetArgValue(UINT index, CoJSValue* out) {
    if (out == nullptr || index >= state_->argc) return false;
    out->bits = state_->argv[index].asRawBits();
    return true;
}

bool CCoScript::GetArgObject(UINT index, CoJSObject** out) {
    if (out == nullptr || index >= state_->argc) return false;
    const JS::Value& value = state_->argv[index];
    // Script null counts as a valid object argument and yields a null pointer with true.
    // Undefined, numbers and strings return false.
    if (value.isNull()) {
        *out = nullptr;
        return true;
    }
    if (!value.isObject()) return false;
    *out = reinterpret_cast<CoJSObject*>(&value.toObject());
    return true;
}

CCoScriptObject* CallState::Class() const {
    // Engine call arguments follow the callee and the this value, so argv - 2 is the start of the
    // full call vector from which the member's class is found.
    CCoScriptObject* owner = Member() ? binding::TieOfCall(binding::MemberCall{argc, argv - 2})->cls : cls;
    return owner != nullptr && !owner->Withdrawn() ? owner : nullptr;
}

// A given record is recycled (its magic cleared) when a hook withdrew its class meanwhile.
ScriptRecord* CallState::Record() const {
    // For a member call the record comes from the this object; otherwise it is the one stored in
    // the call state.
    if (Member()) return binding::SlotRecord(&binding::MemberCall{argc, argv - 2}.thisv().toObject());
    return record != nullptr && record->pub.magic == COSCRIPTRECORD_MAGIC ? record : nullptr;
}

// Returns 0 when there is no record, which looks the same as a stored 0. SetItem does tell the
// cases apart by returning E_FAIL.
DWORD_PTR CCoScript::GetItem() {
    const ScriptRecord* record = state_->Record();
    return record != nullptr ? record->pub.item : 0;
}

DWORD_PTR CCoScript::GetInstance() {
    const ScriptRecord* record = state_->Record();
    return record != nullptr ? record->pub.instance : 0;
}

INT CCoScript::GetObjectTag(CoJSObject* object) { return system_->GetObjectTag(object); }

DWORD_PTR CCoScript::GetObjectItem(CoJSObject* object) { return system_->GetObjectItem(object); }

DWORD_PTR CCoScript::GetObjectInstance(CoJSObject* object) { return system_->GetObjectInstance(object); }

bool CCoScript::IsGetter() { return !state_->Write(); }

HRESULT CCoScript::SetItem(DWORD_PTR item) {
    ScriptRecord* record = state_->Record();
    if (record == nullptr) return E_FAIL;
    record->pub.item = item;
    return S_OK;
}

HRESULT CCoScript::SetInstance(DWORD_PTR instance) {
    ScriptRecord* record = state_->Record();
    if (record == nullptr) return E_FAIL;
    record->pub.instance = instance;
    return S_OK;
}

HRESULT CCoScript::SetObjectItem(CoJSObject* object, DWORD_PTR item) { return system_->SetObjectItem(object, item); }

HRESULT CCoScript::SetObjectInstance(CoJSObject* object, DWORD_PTR instance) {
    return system_->SetObjectInstance(object, instance);
}

// The caller receives a counted reference, except from a borrowed script, where AddRef does
// nothing and the pointer is good only as long as that script exists.
HRESULT CCoScript::GetScript(ICoScript** out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<ICoScript*>(this);
    AddRef();
    return S_OK;
}

}  // namespace velmora::script

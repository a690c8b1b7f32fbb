// The script system: "Global", the name map, compiled scripts, the error line.
#include "framework/script/script_system.h"

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/SourceText.h>

#include <new>

#include "framework/base/published.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/report.h"
#include "framework/script/script.h"
#include "framework/script/script_object.h"
#include "platform/win32/file.h"
#include "platform/win32/wstr.h"

namespace velmora::script {

namespace {
// Raised in Init and lowered in the destructor, so a system whose teardown waits for its owner
// thread still counts as live.
std::atomic<int> g_liveSystems{0};
}  // namespace

// One compiled script: rooted until DestroyScript; its address is the handle.
struct CCoScriptSystem::Compiled {
    // The root keeps the collector from freeing the script. Each entry sits in its own heap block,
    // so its address stays valid as a handle when the vector grows.
    JS::PersistentRooted<JSScript*> script;
    Compiled(JSContext* cx, JSScript* s) : script(cx, s) {}
};

int CCoScriptSystem::LiveSystems() { return g_liveSystems.load(); }

HRESULT CCoScriptSystem::Create(CCoScriptSystem** out) {
    *out = nullptr;
    auto* system = new (std::nothrow) CCoScriptSystem();
    if (system == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = system->Init();
    if (FAILED(hr)) {
        // Drops the only reference, which runs Close and undoes whatever part of Init was reached.
        system->Release();
        return hr;
    }
    *out = system;
    return S_OK;
}

HRESULT CCoScriptSystem::Init() {
    // Counted before any step that can fail, because the destructor lowers the count for a
    // half-built system too.
    g_liveSystems.fetch_add(1);
    // A missing file system is no error here: the member stays null and CompileFile answers E_FAIL
    // later. Detach hands the reference to the member, and Close gives it back.
    if (plat::com::ComPtr<ICoFileSystem> files = HoldPublished(&PublishedServices::fileSystem)) {
        fileSystem_ = files.Detach();
    }
    host_ = EngineHost::Acquire();
    if (host_ == nullptr) return E_FAIL;
    borrowed_ = CCoScript::CreateBorrowed(this);
    global_ = CCoScriptObject::Create();
    // Nothing is freed at this point; whichever of the two was made stays in its member for Close
    // to take down.
    if (borrowed_ == nullptr || global_ == nullptr) return E_OUTOFMEMORY;
    return global_->DefineGlobal(this, static_cast<ICoScriptSink*>(this), &globalObject_);
}

CCoScriptSystem::~CCoScriptSystem() { g_liveSystems.fetch_sub(1); }

// Runs once, when the last reference is gone, either straight from Release or later on the owner
// thread. Each member is tested for null because Init may have stopped halfway. The host goes
// last, since the steps before it still need the engine.
void CCoScriptSystem::Close() {
    closed_ = true;
    // Frees the roots of the compiled scripts while the engine context still exists.
    compiled_.clear();
    if (global_ != nullptr) {
        global_->Withdraw();
        global_->Release();
        global_ = nullptr;
    }
    if (borrowed_ != nullptr) borrowed_->DestroyBorrowed();
    borrowed_ = nullptr;
    globalObject_ = nullptr;
    if (fileSystem_ != nullptr) fileSystem_->Release();
    fileSystem_ = nullptr;
    // The system's realm is collected with its teardown, while the thread's other systems go on.
    if (host_ != nullptr && host_->Systems() > 1) host_->Collect();
    if (host_ != nullptr) host_->Release();
    host_ = nullptr;
    // No member may be touched after Close returns, which is why Release ends with a constant 0.
    delete this;
}

// The second half of a last Release made on another thread: the host kept the pointer in its queue
// and calls this on the owner thread.
void CCoScriptSystem::CloseOnOwnerThread() { Close(); }

bool CCoScriptSystem::Enter() {
    if (closed_ || host_ == nullptr || !host_->OnOwnerThread() || !EngineStartedHere()) return false;
    // An entry from outside is a safe point, so finalizers and closes that had to wait run before
    // new engine work starts.
    if (host_->HasQueued()) host_->Drain();
    return !closed_;
}

HRESULT CCoScriptSystem::QueryInterface(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Each of the three interfaces brings its own IUnknown base, so IUnknown is always answered
    // through ICoScriptSystem to give callers one identity to compare.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoScriptSystem)) {
        *out = static_cast<ICoScriptSystem*>(this);
    } else if (IsEqualIID(riid, IID_ICoScriptEvent)) {
        *out = static_cast<ICoScriptEvent*>(this);
    } else if (IsEqualIID(riid, IID_ICoScriptSink)) {
        *out = static_cast<ICoScriptSink*>(this);
    } else if (IsEqualIID(riid, IID_ICoScriptObject) && global_ != nullptr) {
        // Returns directly because "Global" counts its own reference; falling through to AddRef
        // would count one on the system too.
        return global_->QueryInterface(riid, out);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CCoScriptSystem::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CCoScriptSystem::Release() {
    // The acquire and release order makes writes done by other threads before their Release
    // visible to the thread that tears the system down.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) return left;
    // Without a host, Init failed early and no engine state is bound to a thread, so closing is
    // possible on any thread.
    if (host_ == nullptr || host_->OnOwnerThread()) {
        Close();
    } else {
        // The system stays in memory with a count of 0 until the owner thread next drains its
        // host.
        host_->QueueClose(this);
    }
    return 0;
}

// Static and with a spare pointer argument so that it can also be handed to the host's EndEntry as
// a plain callback. With no log published the line is dropped.
void CCoScriptSystem::PrintLine(const std::u16string& line, void*) {
    if (plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log)) log->Print(line.c_str());
}

void CCoScriptSystem::ReportPendingException() {
    JSContext* cx = Context();
    if (!JS_IsExceptionPending(cx)) return;
    JS::ExceptionStack stack(cx);
    // Takes the exception off the context together with its stack, so the builder below starts
    // with nothing pending.
    if (!JS::StealPendingExceptionStack(cx, &stack)) {
        JS_ClearPendingException(cx);
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    // With side effects allowed, turning a thrown object into text may run script code such as its
    // toString. That code can throw again, hence the clearing on the failure path and once more
    // before printing.
    if (!builder.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
        JS_ClearPendingException(cx);
        return;
    }
    const JSErrorReport* report = builder.report();
    // A script without a file name (a compiled file, text given without one) shows "(null)".
    const char* file = report != nullptr && report->filename != nullptr && *report->filename != 0 ? report->filename : "(null)";
    const unsigned line = report != nullptr ? report->lineno : 0;
    const char* message = builder.toStringResult() ? builder.toStringResult().c_str() : "";
    // Builds lines such as "Script: game/a.js(2) : Error: boom", with the script's path, the line
    // number and the engine's message.
    std::u16string text = u"Script: ";
    text += plat::FromUtf8(file);
    text += u"(" + plat::FromUtf8(std::to_string(line)) + u") : ";
    text += plat::FromUtf8(message);
    JS_ClearPendingException(cx);
    PrintLine(text, nullptr);
}

// The handle is only compared with the addresses in the table and never read through, so null or
// an unknown value gives null.
JSScript* CCoScriptSystem::CompiledScript(CoJSScript* handle) const {
    for (const auto& entry : compiled_) {
        if (reinterpret_cast<CoJSScript*>(entry.get()) == handle) return entry->script;
    }
    return nullptr;
}

HRESULT CCoScriptSystem::CompileFile(CoJSScript** out, const WCHAR* path) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Tested ahead of Enter, which also refuses other threads but can only say false; this keeps
    // the specific error code.
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (!Enter()) return E_FAIL;
    if (fileSystem_ == nullptr || path == nullptr) return E_FAIL;
    ICoFile* file = nullptr;
    const HRESULT opened = fileSystem_->OpenFile(&file, path, GENERIC_READ, OPEN_EXISTING);
    if (FAILED(opened) || file == nullptr) return FAILED(opened) ? opened : E_FAIL;
    const DWORD length = file->GetLength();
    // An empty file is not loaded at all, so null data counts as a failure only when the length is
    // not 0. The empty text then compiles like any other.
    const BYTE* data = length != 0 ? file->LoadData(0, length) : nullptr;
    if (length != 0 && data == nullptr) {
        file->Release();
        return E_OUTOFMEMORY;
    }
    // Each byte is one character: no byte-order mark and no code page are looked at.
    std::u16string text;
    // Growing the string can throw, and no exception may leave an interface method, so it becomes
    // an error code after the file is given back.
    try {
        text.assign(data, data + length);
    } catch (...) {
        file->UnloadData();
        file->Release();
        return E_OUTOFMEMORY;
    }
    if (data != nullptr) file->UnloadData();
    file->Release();

    JSContext* cx = Context();
    JSAutoRealm realm(cx, globalObject_);
    host_->BeginEntry();
    JS::CompileOptions options(cx);
    // No file name is known to the engine, so error lines show "(null)". The non-syntactic scope
    // lets the compiled script run later with an object other than the global as its scope.
    options.setFileAndLine(nullptr, 1).setNonSyntacticScope(true);
    JS::SourceText<char16_t> source;
    HRESULT hr = E_FAIL;
    JS::Rooted<JSScript*> script(cx);
    // Borrowed means the engine reads straight from `text`, which therefore has to live until the
    // compile is over.
    if (source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) script = JS::Compile(cx, options, source);
    if (script != nullptr) {
        try {
            compiled_.push_back(std::make_unique<Compiled>(cx, script));
            *out = reinterpret_cast<CoJSScript*>(compiled_.back().get());
            hr = S_OK;
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    } else {
        ReportPendingException();
    }
    // Closes the BeginEntry above, so no path between the two may return early.
    host_->EndEntry(&CCoScriptSystem::PrintLine, nullptr);
    return hr;
}

HRESULT CCoScriptSystem::DestroyScript(CoJSScript* script) {
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (script == nullptr || !Enter()) return E_FAIL;
    for (auto it = compiled_.begin(); it != compiled_.end(); ++it) {
        if (reinterpret_cast<CoJSScript*>(it->get()) == script) {
            compiled_.erase(it);
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT CCoScriptSystem::CreateObject(ICoScriptObject** out, CoJSObject* parent, ICoScriptSink* sink,
                                      const char* name, INT tag, bool isClass) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (name == nullptr || !Enter()) return E_FAIL;
    // Held until the name is stored, so no other thread sees a half-made entry. The mutex is
    // recursive because a call back into FindObject or OnObjectDestroyed from the definition would
    // take it again on this thread.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (names_.count(name) != 0) return E_FAIL;
    CCoScriptObject* object = CCoScriptObject::Create();
    if (object == nullptr) return E_OUTOFMEMORY;
    JSContext* cx = Context();
    JSAutoRealm realm(cx, globalObject_);
    JSObject* parentObject = parent != nullptr ? reinterpret_cast<JSObject*>(parent) : globalObject_;
    const HRESULT hr = object->Define(this, parentObject, sink, name, tag, isClass);
    if (FAILED(hr)) {
        // The failure is reported by its code alone: a pending exception is dropped without an
        // error line.
        JS_ClearPendingException(cx);
        object->Withdraw();
        object->Release();
        return hr;
    }
    try {
        // The map keeps a bare pointer and takes no reference, so an entry does not keep its
        // object alive; OnObjectDestroyed removes it by name.
        names_.emplace(name, object);
    } catch (...) {
        object->Release();
        return E_OUTOFMEMORY;
    }
    *out = object;
    return S_OK;
}

HRESULT CCoScriptSystem::CreateScript(ICoScript** out, DWORD stackSize) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (!Enter()) return E_FAIL;
    CCoScript* script = nullptr;
    const HRESULT hr = CCoScript::Init(this, &script, stackSize);
    if (SUCCEEDED(hr)) *out = static_cast<ICoScript*>(script);
    return hr;
}

HRESULT CCoScriptSystem::LoadScript(ICoScript** out, const WCHAR* path, DWORD stackSize) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (!Enter()) return E_FAIL;
    CCoScript* script = nullptr;
    // The path is not checked here, so a null one reaches InitFromFile.
    const HRESULT hr = CCoScript::InitFromFile(this, path, stackSize, &script);
    if (SUCCEEDED(hr)) *out = static_cast<ICoScript*>(script);
    return hr;
}

// Like the other record accessors it skips Enter, so a lookup drains no queue. The answer -1
// stands for a wrong thread, for null and for an object without a record alike.
INT CCoScriptSystem::GetObjectTag(CoJSObject* object) {
    if (host_ == nullptr || !host_->OnOwnerThread()) return -1;
    ScriptRecord* record = RecordOf(reinterpret_cast<JSObject*>(object));
    return record != nullptr ? record->cls->Tag() : -1;
}

// A 0 may mean no record or a stored 0; callers cannot tell them apart.
DWORD_PTR CCoScriptSystem::GetObjectItem(CoJSObject* object) {
    if (host_ == nullptr || !host_->OnOwnerThread()) return 0;
    ScriptRecord* record = RecordOf(reinterpret_cast<JSObject*>(object));
    return record != nullptr ? record->pub.item : 0;
}

DWORD_PTR CCoScriptSystem::GetObjectInstance(CoJSObject* object) {
    if (host_ == nullptr || !host_->OnOwnerThread()) return 0;
    ScriptRecord* record = RecordOf(reinterpret_cast<JSObject*>(object));
    return record != nullptr ? record->pub.instance : 0;
}

HRESULT CCoScriptSystem::SetObjectItem(CoJSObject* object, DWORD_PTR item) {
    if (host_ == nullptr) return E_FAIL;
    if (!host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    ScriptRecord* record = RecordOf(reinterpret_cast<JSObject*>(object));
    if (record == nullptr) return E_FAIL;
    record->pub.item = item;
    return S_OK;
}

HRESULT CCoScriptSystem::SetObjectInstance(CoJSObject* object, DWORD_PTR instance) {
    if (host_ == nullptr) return E_FAIL;
    if (!host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    ScriptRecord* record = RecordOf(reinterpret_cast<JSObject*>(object));
    if (record == nullptr) return E_FAIL;
    record->pub.instance = instance;
    return S_OK;
}

// Touches only the locked map and the object's count, no engine state, so it works on any thread.
HRESULT CCoScriptSystem::FindObject(ICoScriptObject** out, const char* name) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (name == nullptr) return E_NOINTERFACE;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = names_.find(name);
    // An object whose last interface reference is going is no longer handed out.
    if (it == names_.end() || !it->second->TryAddRef()) return E_NOINTERFACE;
    *out = it->second;
    return S_OK;
}

// Goes by the name alone and ignores the object pointer; a name not in the map gives
// E_NOINTERFACE.
HRESULT CCoScriptSystem::OnObjectDestroyed(ICoScriptObject*, const char* name) {
    if (name == nullptr) return E_NOINTERFACE;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return names_.erase(name) != 0 ? S_OK : E_NOINTERFACE;
}

// These sink calls concern "Global" itself, for which Init names this system as the sink.
HRESULT CCoScriptSystem::OnConstruct(ICoScriptHandler*) { return E_FAIL; }
HRESULT CCoScriptSystem::OnFinalize(ICoScriptHandler*) { return S_OK; }
HRESULT CCoScriptSystem::OnAssign(ICoScriptHandler*) { return S_OK; }

}  // namespace velmora::script

// The script-system operator: start-up, the built-in objects "script", "cf" and "log", and the
// forwarding of every operation to the inner system.
#include "framework/script/script_operator.h"

#include <new>

#include "framework/base/published.h"
#include "framework/base/script_paths.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/velmora.h"
#include "framework/script/script.h"
#include "framework/script/script_system.h"
#include "framework/script/xml_doc.h"

namespace velmora::script {

namespace {

// Tags start at 0, so 0 is a real tag here; GetObjectTag answers -1 on a stopped operator, which
// stays distinct from all three.
enum BuiltinTag : INT { kScriptTag = 0, kCfTag = 1, kLogTag = 2 };

// "script".SetCallback(id, function): stores the function in the callback map of the script
// whose call this is (the binding's call contexts are all scripts). The id follows the integer
// rules of the getters; anything but a function answers false.
CoJSValue STDMETHODCALLTYPE SetCallback(void*, ICoScriptHandler* handler) {
    INT id = 0;
    CoJSObject* function = nullptr;
    // The checks run left to right and stop at the first failure, so `id` and `function` are read
    // further down only after both getters have succeeded.
    if (handler->GetArgCount() < 2 || !handler->GetArgInt(0, &id) || !handler->GetArgFunction(1, &function)) {
        return handler->BoolValue(false);
    }
    auto* script = static_cast<CCoScript*>(handler);
    // The id goes over as a DWORD, so a negative one wraps instead of being refused: -1 is stored
    // under 0xFFFFFFFF.
    return handler->BoolValue(script->SetCallback(static_cast<DWORD>(id), reinterpret_cast<JSObject*>(function)));
}

// "cf".Register(pattern): the plug-ins matching the pattern under the framework's home
// directory. A pattern that would leave it never reaches the registry.
CoJSValue STDMETHODCALLTYPE Register(void* self, ICoScriptHandler* handler) {
    const WCHAR* pattern = nullptr;
    if (!handler->GetArgUCString(0, &pattern)) return handler->BoolValue(false);
    // `self` is the untyped pointer given to DefineMethod. It was converted to ICoScriptSystem*
    // there, so it must come back through that same base before the downcast; the operator has two
    // bases, and a void* carries no offset correction.
    IVelmora* framework = static_cast<CCoScriptSystemOperator*>(static_cast<ICoScriptSystem*>(self))->Owner();
    std::u16string full;
    // The null test has to stay first, because the next operand already calls GetStartupPath on
    // the framework. `full` is used only when the resolver succeeded.
    if (framework == nullptr || FAILED(ResolveScriptPluginPattern(framework->GetStartupPath(), pattern, &full))) {
        return handler->BoolValue(false);
    }
    return handler->BoolValue(SUCCEEDED(framework->RegisterPlugins(full.c_str())));
}

// "log".Create(name): a bare file name in the framework's home directory; "" is refused.
CoJSValue STDMETHODCALLTYPE CreateLog(void* self, ICoScriptHandler* handler) {
    const WCHAR* name = nullptr;
    if (!handler->GetArgUCString(0, &name) || name[0] == 0) return handler->BoolValue(false);
    IVelmora* framework = static_cast<CCoScriptSystemOperator*>(static_cast<ICoScriptSystem*>(self))->Owner();
    // The ComPtr keeps its own reference until the callback returns, so the log object outlives
    // the calls made on it below.
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    std::u16string path;
    if (framework == nullptr || !log || FAILED(ResolveScriptHomeFile(framework->GetStartupPath(), name, &path))) {
        return handler->BoolValue(false);
    }
    return handler->BoolValue(SUCCEEDED(log->Create(path.c_str())));
}

// "log".Capacity: the framework log's position; an assignment changes nothing.
CoJSValue STDMETHODCALLTYPE Capacity(void*, ICoScriptHandler* handler) {
    // A write to the property arrives at this same callback; it leaves here before the log is even
    // looked up.
    if (!handler->IsGetter()) return handler->VoidValue();
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    return log ? handler->IntValue(log->Capacity()) : handler->VoidValue();
}

// Answers true only when a log is published and its own Clear succeeds; script arguments are not
// looked at.
CoJSValue STDMETHODCALLTYPE Clear(void*, ICoScriptHandler* handler) {
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    return handler->BoolValue(log && SUCCEEDED(log->Clear()));
}

// The "log" methods that take one text argument (the text is written, never used as a path).
template <HRESULT (STDMETHODCALLTYPE ICoReport::*operation)(const WCHAR*)>
CoJSValue STDMETHODCALLTYPE TextOperation(void*, ICoScriptHandler* handler) {
    const WCHAR* text = nullptr;
    if (!handler->GetArgUCString(0, &text)) return handler->BoolValue(false);
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    // The ICoReport method is a template argument, so each instantiation is a plain function that
    // fits CoScriptCallback and needs nothing from `self` to know which operation to run.
    return handler->BoolValue(log && SUCCEEDED((log.Get()->*operation)(text)));
}

// The "log" methods that take one boolean argument.
template <HRESULT (STDMETHODCALLTYPE ICoReport::*operation)(bool)>
CoJSValue STDMETHODCALLTYPE BoolOperation(void*, ICoScriptHandler* handler) {
    bool on = false;
    if (!handler->GetArgBool(0, &on)) return handler->BoolValue(false);
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    return handler->BoolValue(log && SUCCEEDED((log.Get()->*operation)(on)));
}

}  // namespace

HRESULT PublishXmlClasses(ICoScriptSystem* service, ICoXMLDoc** defining) {
    *defining = nullptr;
    CCoXMLDoc* doc = nullptr;
    // Two steps can fail here: making the document, and letting it define its classes. After the
    // first `doc` may still be null, after the second it holds a reference that must be given
    // back, hence the null test before Release.
    HRESULT hr = CCoXMLDoc::Create(service, &doc);
    if (SUCCEEDED(hr)) hr = doc->DefineScriptClasses();
    if (FAILED(hr)) {
        if (doc != nullptr) doc->Release();
        return hr;
    }
    *defining = doc;
    return S_OK;
}

// The count starts at 1, so the caller owns the new operator and ends it with Release, not delete.
CCoScriptSystemOperator* CCoScriptSystemOperator::Create() { return new (std::nothrow) CCoScriptSystemOperator(); }

HRESULT CreateScriptSystemService(ICoScriptSystem** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoScriptSystemOperator* service = CCoScriptSystemOperator::Create();
    if (service == nullptr) return E_OUTOFMEMORY;
    // Started without an owner, so on a system made this way "cf".Startup is empty and
    // "cf".Register answers false.
    const HRESULT hr = service->Startup();
    if (FAILED(hr)) {
        // Drops the only reference, which deletes the operator. Startup has already run Close by
        // then; the second Close inside Release finds only null pointers.
        service->Release();
        return hr;
    }
    *out = service;
    return S_OK;
}

HRESULT CCoScriptSystemOperator::Startup(IVelmora* owner) {
    // `inner_` doubles as the started flag. A failed start ends in Close, which sets it back to
    // null, so Startup may be called again afterwards.
    if (inner_ != nullptr) return E_FAIL;
    // Must be set before DefineBuiltins, which reads the start-up path and the version from it.
    owner_ = owner;
    HRESULT hr = CCoScriptSystem::Create(&inner_);
    if (SUCCEEDED(hr)) hr = DefineBuiltins();
    // `global_` and `event_` are fetched last, so while the built-ins are being defined
    // QueryInterface on the operator still answers E_NOINTERFACE for these two interfaces,
    // although the forwarded operations already work.
    if (SUCCEEDED(hr)) hr = inner_->QueryInterface(IID_ICoScriptObject, reinterpret_cast<void**>(&global_));
    if (SUCCEEDED(hr)) hr = inner_->QueryInterface(IID_ICoScriptEvent, reinterpret_cast<void**>(&event_));
    // Undoes a partial start: whatever was made before the failing step is released, whichever
    // step that was.
    if (FAILED(hr)) Close();
    return hr;
}

HRESULT CCoScriptSystemOperator::DefineBuiltins() {
    ICoScriptSink* sink = this;
    HRESULT hr = inner_->CreateObject(&script_, nullptr, sink, "script", kScriptTag, false);
    if (SUCCEEDED(hr)) hr = script_->DefineMethod("SetCallback", this, SetCallback);
    if (FAILED(hr)) return hr;

    hr = inner_->CreateObject(&cf_, nullptr, sink, "cf", kCfTag, false);
    if (FAILED(hr)) return hr;
    // Without a framework object (a test's operator) "Startup" is empty.
    const WCHAR* startup = owner_ != nullptr ? owner_->GetStartupPath() : nullptr;
    const UINT version = owner_ != nullptr ? owner_->GetVersion() : VELMORA_VERSION;
    // The cast fixes which base address ends up in the void*; Register converts it back from
    // exactly ICoScriptSystem*. SetCallback above ignores its `self`, so a bare `this` does there.
    hr = cf_->DefineMethod("Register", static_cast<ICoScriptSystem*>(this), Register);
    if (SUCCEEDED(hr)) hr = cf_->DefineUCString("Startup", startup != nullptr ? startup : u"");
    // The major number is the top byte and the minor number the byte below it: 0x02050000 gives 2
    // and 5. The low 16 bits are not published. The value is unsigned, so a top byte of 0x80 or
    // more is not sign-extended by the shift.
    if (SUCCEEDED(hr)) hr = cf_->DefineInt("Major", static_cast<INT>(version >> 24));
    if (SUCCEEDED(hr)) hr = cf_->DefineInt("Minor", static_cast<INT>((version >> 16) & 0xFF));
    if (FAILED(hr)) return hr;

    // Start-up goes on without "log" when it cannot be published.
    if (SUCCEEDED(inner_->CreateObject(&log_, nullptr, sink, "log", kLogTag, false))) {
        // One row binds a script name to its callback; a further "log" method needs just a row
        // here, with the templates covering those that take a single text or boolean.
        struct Method {
            const char* name;
            CoScriptCallback callback;
        } const methods[] = {
            {"Create", CreateLog},
            {"Write", TextOperation<&ICoReport::Write>},
            {"Clear", Clear},
            {"EnableDate", BoolOperation<&ICoReport::EnableDate>},
            {"EnableTime", BoolOperation<&ICoReport::EnableTime>},
            {"LogWarning", TextOperation<&ICoReport::LogWarning>},
            {"LogError", TextOperation<&ICoReport::LogError>},
            {"Log", TextOperation<&ICoReport::Log>},
            {"Add", TextOperation<&ICoReport::Add>},
        };
        log_->DefineProperty("Capacity", this, Capacity);
        // The results are not checked, in keeping with "log" being optional: a member that fails
        // to be defined does not stop the start. CreateLog casts `self` back from
        // ICoScriptSystem*, so the cast is needed here as well.
        for (const Method& m : methods) log_->DefineMethod(m.name, static_cast<ICoScriptSystem*>(this), m.callback);
    }
    // Hands over the operator itself, not `inner_`, so the document's calls to the service pass
    // through the forwarding methods; `inner_` is already set at this point. Unlike "log", a
    // failure here fails the start.
    return PublishXmlClasses(this, &xml_);
}

void CCoScriptSystemOperator::Close() {
    // The XML classes first: their withdrawal finalizes the documents scripts still hold.
    if (xml_ != nullptr) xml_->Release();
    xml_ = nullptr;
    // Iterates over the addresses of the members so that each can be set to null as well as
    // released. With every pointer tested and cleared, Close can run on a half-started operator or
    // a second time.
    for (ICoScriptObject** object : {&script_, &log_, &cf_, &global_}) {
        if (*object != nullptr) (*object)->Release();
        *object = nullptr;
    }
    if (event_ != nullptr) event_->Release();
    event_ = nullptr;
    // The inner system goes last, after the objects and interfaces that were obtained from it.
    if (inner_ != nullptr) inner_->Release();
    inner_ = nullptr;
}

// IUnknown is reachable through both bases, so it is always answered with the ICoScriptSystem one;
// COM identity requires the same pointer each time.
HRESULT CCoScriptSystemOperator::QueryInterface(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoScriptSystem)) {
        *out = static_cast<ICoScriptSystem*>(this);
    } else if (IsEqualIID(riid, IID_ICoScriptSink)) {
        *out = static_cast<ICoScriptSink*>(this);
    } else if (IsEqualIID(riid, IID_ICoScriptObject) && global_ != nullptr) {
        // The result belongs to another object, whose QueryInterface has already counted the
        // reference. Returning directly skips the AddRef below, which would add one to the
        // operator that nobody releases.
        return global_->QueryInterface(riid, out);
    } else if (IsEqualIID(riid, IID_ICoScriptEvent) && event_ != nullptr) {
        return event_->QueryInterface(riid, out);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// fetch_add gives the value before the addition, hence the + 1. Relaxed order is enough, as the
// caller must already hold a reference.
ULONG CCoScriptSystemOperator::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CCoScriptSystemOperator::Release() {
    // The acquire-release order makes writes done by other threads before their Release visible to
    // the thread that gets 0 and tears the object down.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // The destructor is defaulted and the members are raw pointers, so without this call
        // nothing they hold would be released.
        Close();
        delete this;
    }
    // `left` is a local copy; no member may be touched here, since the object may be gone.
    return left;
}

// --- Forwarding: a stopped operator answers failure or its nothing value ---------------------------

HRESULT CCoScriptSystemOperator::CompileFile(CoJSScript** out, const WCHAR* path) {
    // The pattern for all operations with an out parameter: a running system handles it entirely,
    // including a null `out`; when stopped, `out` is cleared if given, so the caller never reads a
    // stale pointer.
    if (inner_ != nullptr) return inner_->CompileFile(out, path);
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

HRESULT CCoScriptSystemOperator::CreateObject(ICoScriptObject** out, CoJSObject* parent, ICoScriptSink* sink,
                                              const char* name, INT tag, bool isClass) {
    if (inner_ != nullptr) return inner_->CreateObject(out, parent, sink, name, tag, isClass);
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

HRESULT CCoScriptSystemOperator::CreateScript(ICoScript** out, DWORD stackSize) {
    if (inner_ != nullptr) return inner_->CreateScript(out, stackSize);
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

HRESULT CCoScriptSystemOperator::DestroyScript(CoJSScript* script) {
    return inner_ != nullptr ? inner_->DestroyScript(script) : E_FAIL;
}

HRESULT CCoScriptSystemOperator::LoadScript(ICoScript** out, const WCHAR* path, DWORD stackSize) {
    if (inner_ != nullptr) return inner_->LoadScript(out, path, stackSize);
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

INT CCoScriptSystemOperator::GetObjectTag(CoJSObject* object) {
    return inner_ != nullptr ? inner_->GetObjectTag(object) : -1;
}

DWORD_PTR CCoScriptSystemOperator::GetObjectItem(CoJSObject* object) {
    return inner_ != nullptr ? inner_->GetObjectItem(object) : 0;
}

DWORD_PTR CCoScriptSystemOperator::GetObjectInstance(CoJSObject* object) {
    return inner_ != nullptr ? inner_->GetObjectInstance(object) : 0;
}

HRESULT CCoScriptSystemOperator::FindObject(ICoScriptObject** out, const char* name) {
    if (inner_ != nullptr) return inner_->FindObject(out, name);
    if (out != nullptr) *out = nullptr;
    // A stopped operator answers a lookup with E_NOINTERFACE, not the E_FAIL of the other HRESULT
    // operations.
    return E_NOINTERFACE;
}

HRESULT CCoScriptSystemOperator::SetObjectItem(CoJSObject* object, DWORD_PTR item) {
    return inner_ != nullptr ? inner_->SetObjectItem(object, item) : E_FAIL;
}

HRESULT CCoScriptSystemOperator::SetObjectInstance(CoJSObject* object, DWORD_PTR instance) {
    return inner_ != nullptr ? inner_->SetObjectInstance(object, instance) : E_FAIL;
}

// The three built-ins are created with isClass false, so a construct request is refused, while
// finalizing and assigning are accepted without any action.
HRESULT CCoScriptSystemOperator::OnConstruct(ICoScriptHandler*) { return E_FAIL; }
HRESULT CCoScriptSystemOperator::OnFinalize(ICoScriptHandler*) { return S_OK; }
HRESULT CCoScriptSystemOperator::OnAssign(ICoScriptHandler*) { return S_OK; }

}  // namespace velmora::script

// The call context of native calls: set-up over a system, evaluation of text in the Local, and
// the handler operations built on the call state.
#include "framework/script/script.h"

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <js/friend/JSMEnvironment.h>

#include <new>

#include "framework/script/script_object.h"
#include "framework/script/script_system.h"

namespace velmora::script {

HRESULT CCoScript::Init(CCoScriptSystem* system, CCoScript** out) {
    *out = nullptr;
    if (!system->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (!system->Enter()) return E_FAIL;
    auto* script = new (std::nothrow) CCoScript(system, false);
    if (script == nullptr) return E_OUTOFMEMORY;
    system->AddRef();
    JSContext* cx = system->Context();
    JSAutoRealm realm(cx, system->GlobalObject());
    JSObject* local = JS::NewJSMEnvironment(cx);
    if (local == nullptr) {
        JS_ClearPendingException(cx);
        script->Release();
        return E_OUTOFMEMORY;
    }
    script->local_ = std::make_unique<JS::PersistentRooted<JSObject*>>(cx, local);
    *out = script;
    return S_OK;
}

CCoScript* CCoScript::CreateBorrowed(CCoScriptSystem* system) { return new (std::nothrow) CCoScript(system, true); }

void CCoScript::DestroyBorrowed() { delete this; }

CCoScript::~CCoScript() {
    if (!borrowed_) {
        if (EngineStartedHere()) {
            local_.reset();
        } else {
            (void)local_.release();
        }
        system_->Release();
    }
}

HRESULT CCoScript::QueryInterface(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoScriptHandler)) {
        *out = static_cast<ICoScriptHandler*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CCoScript::AddRef() { return borrowed_ ? 1 : refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CCoScript::Release() {
    if (borrowed_) return 1;  // lives with its system
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT CCoScript::EvaluateText(const WCHAR* text, size_t length, const char* path) {
    if (borrowed_ || local_ == nullptr) return E_FAIL;
    if (!system_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (text == nullptr || !system_->Enter()) return E_FAIL;
    AddRef();  // held for the call: a native may drop the caller's reference
    EngineHost* host = system_->Host();
    JSContext* cx = system_->Context();
    HRESULT hr = E_FAIL;
    {
        JSAutoRealm realm(cx, system_->GlobalObject());
        host->BeginEntry();
        host->PushScript(this);
        JS::CompileOptions options(cx);
        options.setFileAndLine(path, 1).setNonSyntacticScope(true);
        JS::SourceText<char16_t> source;
        if (source.init(cx, text, length, JS::SourceOwnership::Borrowed)) {
            JS::Rooted<JSScript*> script(cx, JS::Compile(cx, options, source));
            JS::Rooted<JSObject*> local(cx, *local_);
            if (script != nullptr && JS::ExecuteInJSMEnvironment(cx, script, local)) hr = S_OK;
        }
        // A stop leaves nothing pending and gets its own line below.
        if (FAILED(hr) && !host->Stopping()) system_->ReportPendingException();
        host->PopScript();
        if (host->EndEntry(&CCoScriptSystem::PrintLine, nullptr)) hr = E_FAIL;
        JS_ClearPendingException(cx);
    }
    Release();
    return hr;
}

// --- Handler operations over the call state -----------------------------------------------------

UINT CCoScript::GetArgCount() { return state_.argc; }

CoJSValue CCoScript::VoidValue() { return CoJSValue{JS::UndefinedValue().asRawBits()}; }

CoJSValue CCoScript::BoolValue(bool value) { return CoJSValue{JS::BooleanValue(value).asRawBits()}; }

CoJSValue CCoScript::IntValue(INT value) { return CoJSValue{JS::Int32Value(value).asRawBits()}; }

CoJSValue CCoScript::ObjectValue(CoJSObject* object) {
    auto* engineObject = reinterpret_cast<JSObject*>(object);
    return CoJSValue{(engineObject != nullptr ? JS::ObjectValue(*engineObject) : JS::NullValue()).asRawBits()};
}

INT CCoScript::GetTag() { return state_.cls != nullptr ? state_.cls->Tag() : -1; }

const char* CCoScript::GetClassName() { return state_.cls != nullptr ? state_.cls->Name() : nullptr; }

bool CCoScript::GetArgValue(UINT index, CoJSValue* out) {
    if (out == nullptr || index >= state_.argc) return false;
    out->bits = state_.argv[index].asRawBits();
    return true;
}

bool CCoScript::GetArgObject(UINT index, CoJSObject** out) {
    if (out == nullptr || index >= state_.argc) return false;
    const JS::Value& value = state_.argv[index];
    if (value.isNull()) {
        *out = nullptr;
        return true;
    }
    if (!value.isObject()) return false;
    *out = reinterpret_cast<CoJSObject*>(&value.toObject());
    return true;
}

DWORD_PTR CCoScript::GetItem() { return state_.record != nullptr ? state_.record->pub.item : 0; }

DWORD_PTR CCoScript::GetInstance() { return state_.record != nullptr ? state_.record->pub.instance : 0; }

INT CCoScript::GetObjectTag(CoJSObject* object) { return system_->GetObjectTag(object); }

DWORD_PTR CCoScript::GetObjectItem(CoJSObject* object) { return system_->GetObjectItem(object); }

DWORD_PTR CCoScript::GetObjectInstance(CoJSObject* object) { return system_->GetObjectInstance(object); }

bool CCoScript::IsGetter() { return !state_.write; }

HRESULT CCoScript::SetItem(DWORD_PTR item) {
    if (state_.record == nullptr) return E_FAIL;
    state_.record->pub.item = item;
    return S_OK;
}

HRESULT CCoScript::SetInstance(DWORD_PTR instance) {
    if (state_.record == nullptr) return E_FAIL;
    state_.record->pub.instance = instance;
    return S_OK;
}

HRESULT CCoScript::SetObjectItem(CoJSObject* object, DWORD_PTR item) { return system_->SetObjectItem(object, item); }

HRESULT CCoScript::SetObjectInstance(CoJSObject* object, DWORD_PTR instance) {
    return system_->SetObjectInstance(object, instance);
}

// --- Staging: the value conversions, built with the scripts' own operations --------------------
// Until then the makers answer undefined, the getters false and GetScript E_NOTIMPL.

CoJSValue CCoScript::NewString(const char*) { return VoidValue(); }
CoJSValue CCoScript::DoubleValue(double) { return VoidValue(); }
CoJSValue CCoScript::FloatValue(FLOAT) { return VoidValue(); }
CoJSValue CCoScript::NewUCString(const WCHAR*) { return VoidValue(); }
bool CCoScript::GetArgString(UINT, const char**) { return false; }
bool CCoScript::GetArgBool(UINT, bool*) { return false; }
bool CCoScript::GetArgChar(UINT, signed char*) { return false; }
bool CCoScript::GetArgDouble(UINT, double*) { return false; }
bool CCoScript::GetArgFloat(UINT, FLOAT*) { return false; }
bool CCoScript::GetArgInt(UINT, INT*) { return false; }
bool CCoScript::GetArgFunction(UINT, CoJSObject**) { return false; }
bool CCoScript::GetArgInstance(UINT, DWORD_PTR*) { return false; }
bool CCoScript::GetArgUCString(UINT, const WCHAR**) { return false; }

HRESULT CCoScript::GetScript(ICoScript** out) {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
}

}  // namespace velmora::script

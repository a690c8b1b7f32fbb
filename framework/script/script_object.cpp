// The native binding: published objects and classes, their engine hooks (method dispatch,
// property accessors, construction, finalization), records and their recycling, and withdrawal.
#include "framework/script/script_object.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/GlobalObject.h>
#include <js/HeapAPI.h>

#include <new>

#include "framework/script/script.h"
#include "framework/script/script_binding.h"
#include "framework/script/script_system.h"

namespace velmora::script {

namespace {

void ScriptFinalize(JS::GCContext* gcx, JSObject* object);

// The ops of every published class record: only the finalize hook. Construction goes through
// the class's constructor function, never a class hook, so instances are not callable.
constexpr JSClassOps kScriptOps = {
    nullptr,         // addProperty
    nullptr,         // delProperty
    nullptr,         // enumerate
    nullptr,         // newEnumerate
    nullptr,         // resolve
    nullptr,         // mayResolve
    ScriptFinalize,  // finalize
    nullptr,         // call
    nullptr,         // construct
    nullptr,         // trace
};

constexpr JSClassOps kGlobalOps = {
    nullptr,                   // addProperty
    nullptr,                   // delProperty
    nullptr,                   // enumerate
    nullptr,                   // newEnumerate
    nullptr,                   // resolve
    nullptr,                   // mayResolve
    nullptr,                   // finalize
    nullptr,                   // call
    nullptr,                   // construct
    JS_GlobalObjectTraceHook,  // trace
};

constexpr uint32_t kScriptClassFlags = JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE;

using binding::SlotRecord;
using binding::TieOfCall;

void ScriptFinalize(JS::GCContext*, JSObject* object) {
    ScriptRecord* record = SlotRecord(object);
    if (record == nullptr) return;
    record->object = nullptr;
    record->cls->Unlink(record);  // native memory only: no engine call here
    if (EngineHost* host = EngineHost::Current()) host->QueueFinalized(record);
}

// The call context of a hook: the entered script, else the borrowed one of the class's system.
CCoScript* CallContext(EngineHost* host, CCoScriptObject* cls) {
    if (CCoScript* top = host->TopScript()) return top;
    CCoScriptSystem* system = cls->System();
    return system != nullptr ? system->Borrowed() : nullptr;
}

// The value a callback hands back, made safe for the calling compartment: an object of another
// system is refused, a string of another zone copied.
bool AdoptResult(JSContext* cx, CoJSValue result, JS::MutableHandle<JS::Value> out) {
    out.set(JS::Value::fromRawBits(result.bits));
    if (out.isObject() && JS::GetCompartment(&out.toObject()) != js::GetContextCompartment(cx)) {
        out.setUndefined();
        return true;
    }
    // A string of the calling zone (the common case: the callback made it here) needs no copy.
    if (out.isString() && JS::GetStringZone(out.toString()) != js::GetContextZone(cx)) return JS_WrapValue(cx, out);
    return true;
}

// The class object whose engine object `fn` was made for (reserved slot 0), or null. Only the
// constructor carries its class's engine object; member functions carry a tie.
JSObject* OwnerOfFunction(JSObject* fn) {
    const JS::Value& owner = js::GetFunctionNativeReserved(fn, 0);
    return owner.isObject() ? &owner.toObject() : nullptr;
}

// Runs the member's callback in `context` with the call state of the access, and hands its value
// to the engine. The state is set and restored around the callback without a scope object, and
// the value goes straight into the result slot (the function there is not read after the
// callback), so little stays live across the call: the value vector, the context and the state
// before.
template <bool property, bool write>
[[gnu::always_inline]] inline bool RunMember(unsigned argc, JS::Value* vp, const MemberTie* tie, CCoScript* context) {
    const binding::MemberCall args{argc, vp};
    // A method sees the caller's arguments, a write the assigned value, a read none.
    CallState state(args.array(), property ? (write ? 1u : 0u) : args.length(), write);
    CallState* saved = MemberState::Enter(context, &state);
    try {
        args.rval().set(JS::Value::fromRawBits(tie->callback(tie->self, context).bits));
    } catch (...) {
        MemberState::Unwind(context, saved);
        throw;
    }
    MemberState::Leave(context, state, saved);
    EngineHost* host = context->System()->Host();  // the tie's: this thread's
    if (host->Stopping()) [[unlikely]] return false;
    const JS::Value value = args.rval();
    // Numbers, booleans, undefined, null: nothing to adopt.
    if (!value.isGCThing()) [[likely]] return true;
    return AdoptResult(host->Context(), CoJSValue{value.asRawBits()}, args.rval());
}

// The uncommon entries of a member access: a drain is due, `this` is no object of the member's
// (or the object is withdrawn), or no script is entered (the borrowed context serves).
template <bool property, bool write>
[[gnu::noinline]] bool CallMemberSlow(unsigned argc, JS::Value* vp, const MemberTie* tie) {
    const binding::MemberCall args{argc, vp};
    EngineHost* host = tie->host;
    if (host->HasQueued()) host->Drain();
    JSObject* self = binding::MemberSelfOf(args, tie);
    // A withdrawn object's tie has no class any more: `self` is null, so look no further.
    CCoScript* context = self != nullptr ? CallContext(host, tie->cls) : nullptr;
    if (context == nullptr) {
        args.rval().setUndefined();  // no callback; a property access passes unchanged
        return true;
    }
    return RunMember<property, write>(argc, vp, tie, context);
}

// Serves a method call (`property` false) or a property read or write through the member's
// callback, with the call state of that access. The tie comes from the function's jit
// information and the host from the tie (the one of this thread's context), so the hot path
// makes no engine call. `this` is served when its class record is the member's: each published
// object has its own, which withdrawal takes from the ties, so that compare alone tells it; the
// record in its slot is read only when the callback asks.
template <bool property, bool write>
inline bool CallMember(unsigned argc, JS::Value* vp) {
    const binding::MemberCall args{argc, vp};
    try {
        const MemberTie* tie = TieOfCall(args);
        EngineHost* host = tie->host;
        // MemberSelfOf's test, written out so that the common case makes one branch per check.
        // Each check leaves on its own branch: evaluated together, the compiler keeps their
        // combined (true) outcome in a callee-saved register across the callback to answer it.
        const JS::Value& thisv = args.thisv();
        CCoScript* context = host->TopScript();
        if (!thisv.isObject()) [[unlikely]] return CallMemberSlow<property, write>(argc, vp, tie);
        if (context == nullptr || host->HasQueued()) [[unlikely]] return CallMemberSlow<property, write>(argc, vp, tie);
        if (JS::GetClass(&thisv.toObject()) != tie->jsClass) [[unlikely]] {
            return CallMemberSlow<property, write>(argc, vp, tie);
        }
        return RunMember<property, write>(argc, vp, tie, context);
    } catch (...) {
        // Found again here, so that the hot path keeps no host across the callback.
        EngineHost* host = EngineHost::Current();
        args.rval().setUndefined();
        return host == nullptr || !host->Stopping();
    }
}

bool ScriptMethodDispatch(JSContext*, unsigned argc, JS::Value* vp) { return CallMember<false, false>(argc, vp); }

bool ScriptPropertyGet(JSContext*, unsigned argc, JS::Value* vp) { return CallMember<true, false>(argc, vp); }

bool ScriptPropertySet(JSContext*, unsigned argc, JS::Value* vp) {
    if (argc < 1) return true;  // nothing assigned
    return CallMember<true, true>(argc, vp);
}

// Script construction of exactly the called class: `new` on its constructor. A call without
// `new`, or with another new.target (a script subclass, Reflect.construct), is refused.
bool ScriptConstruct(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* host = static_cast<EngineHost*>(JS_GetContextPrivate(cx));
    try {
        if (host->HasQueued()) host->Drain();
        if (!args.isConstructing() || !args.newTarget().isObject() || &args.newTarget().toObject() != &args.callee()) {
            return false;
        }
        JSObject* protoObject = OwnerOfFunction(&args.callee());
        ScriptRecord* protoRecord = protoObject != nullptr ? RecordOf(protoObject) : nullptr;
        if (protoRecord == nullptr || protoRecord->cls->Withdrawn()) return false;
        CCoScriptObject* cls = protoRecord->cls;
        JS::Rooted<JSObject*> proto(cx, protoObject);
        JS::Rooted<JSObject*> object(cx, JS_NewObjectWithGivenProto(cx, cls->Class(), proto));
        if (object == nullptr) return false;
        ScriptRecord* record = cls->NewInstanceRecord(object);
        if (record == nullptr) return false;
        CCoScript* context = CallContext(host, cls);
        if (context == nullptr) return false;
        HRESULT hr;
        {
            // OnConstruct may withdraw the class: its memory (and the record's) stays until the
            // hook is over.
            RecordRefHold hold(cls);
            CallStateScope scope(context, CallState{cls, record, args.array(), args.length(), false});
            hr = cls->Sink() != nullptr ? cls->Sink()->OnConstruct(context) : E_FAIL;
        }
        if (host->Stopping() || FAILED(hr)) return false;
        args.rval().setObject(*object);
        return true;
    } catch (...) {
        return false;
    }
}

// A new function whose reserved slot 0 holds `slot`; null when the engine refuses.
JSObject* NewSlottedFunction(JSContext* cx, JSNative native, unsigned nargs, unsigned flags, const char* name,
                             const JS::Value& slot) {
    JSFunction* fn = js::NewFunctionWithReserved(cx, native, nargs, flags, name);
    if (fn == nullptr) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    JSObject* object = JS_GetFunctionObject(fn);
    js::SetFunctionNativeReserved(object, 0, slot);
    return object;
}

// A new function serving `tie`; null when the engine refuses.
JSObject* NewTiedFunction(JSContext* cx, JSNative native, unsigned nargs, const char* name, MemberTie* tie) {
    JSFunction* fn = JS_NewFunction(cx, native, nargs, 0, name);
    if (fn == nullptr) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    binding::TieFunction(fn, tie);
    return JS_GetFunctionObject(fn);
}

// The jit entry of a tie. The engine's jits call such an entry only for objects of a DOM class,
// and no class of the binding is one, so this never runs; were it reached, it would refuse
// (ending the script without a line) rather than serve an unchecked object.
bool RefuseJitEntry(JSContext*, JS::Handle<JSObject*>, void*, const JSJitMethodCallArgs&) { return false; }

}  // namespace

ScriptRecord* RecordOf(JSObject* object) {
    if (object == nullptr) return nullptr;
    const JSClassOps* ops = JS::GetClass(object)->cOps;
    if (ops != &kScriptOps && ops != &kGlobalOps) return nullptr;
    return SlotRecord(object);
}

void FinalizeQueuedRecord(ScriptRecord* record) {
    CCoScriptObject* cls = record->cls;
    if (!cls->Withdrawn() && record->pub.owned != 0 && record->pub.instance != 0 && cls->Sink() != nullptr &&
        EngineStartedHere()) {
        if (CCoScript* context = cls->System() != nullptr ? cls->System()->Borrowed() : nullptr) {
            try {
                CallStateScope scope(context, CallState{cls, record, nullptr, 0, false});
                cls->Sink()->OnFinalize(context);
            } catch (...) {
            }
        }
    }
    const bool holds = record->holdsClass;
    cls->RecycleRecord(record);
    if (holds) cls->ReleaseRecordRef();  // last: the class may go with it
}

// --- CCoScriptObject --------------------------------------------------------------------------------

CCoScriptObject* CCoScriptObject::Create() { return new (std::nothrow) CCoScriptObject(); }

CCoScriptObject::~CCoScriptObject() = default;

bool CCoScriptObject::Usable() const {
    return defined_ && !withdrawn_ && system_ != nullptr && host_->OnOwnerThread() && system_->Enter();
}

ScriptRecord* CCoScriptObject::NewInstanceRecord(JSObject* object) {
    ScriptRecord* record = nullptr;
    if (!free_.empty()) {
        record = free_.back();
        free_.pop_back();
        *record = ScriptRecord{};
    } else {
        auto made = std::unique_ptr<ScriptRecord>(new (std::nothrow) ScriptRecord());
        if (made == nullptr) return nullptr;
        record = made.get();
        records_.push_back(std::move(made));
    }
    record->pub = CoScriptRecord{COSCRIPTRECORD_MAGIC, record, this, 0, 0, 1, 0};
    record->cls = this;
    record->object = object;
    record->holdsClass = object != object_;
    if (record->holdsClass) {
        AddRecordRef();
        record->next = attached_;
        if (attached_ != nullptr) attached_->prev = record;
        attached_ = record;
        record->linked = true;
    }
    JS::SetReservedSlot(object, 0, JS::PrivateValue(record));
    return record;
}

void CCoScriptObject::Unlink(ScriptRecord* record) {
    if (!record->linked) return;
    if (record->prev != nullptr) record->prev->next = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
    if (attached_ == record) attached_ = record->next;
    record->prev = record->next = nullptr;
    record->linked = false;
}

void CCoScriptObject::RecycleRecord(ScriptRecord* record) {
    Unlink(record);
    record->fieldCopies.reset();  // after its finalize steps: the publisher is done with them
    record->pub.magic = 0;
    record->object = nullptr;
    free_.push_back(record);
}

void CCoScriptObject::ReleaseRecordRef() {
    --recordRefs_;
    DeleteIfDone();
}

void CCoScriptObject::DeleteIfDone() {
    if (withdrawn_ && recordRefs_ == 0 && refs_.load(std::memory_order_acquire) == 0) delete this;
}

HRESULT CCoScriptObject::Define(CCoScriptSystem* system, JSObject* parentObject, ICoScriptSink* sink,
                                const char* name, INT tag, bool isClass) {
    JSContext* cx = system->Context();
    name_ = name;
    host_ = system->Host();
    system_ = system;
    system->AddRef();
    sink_ = sink;
    tag_ = tag;
    jsClass_ = host_->MakeClass(name, kScriptClassFlags, &kScriptOps);
    if (jsClass_ == nullptr) return E_OUTOFMEMORY;
    JS::Rooted<JSObject*> parent(cx, parentObject);
    JS::Rooted<JSObject*> object(cx);
    if (isClass) {
        JS::Rooted<JSObject*> objectProto(cx, JS::GetRealmObjectPrototype(cx));
        object = JS_NewObjectWithGivenProto(cx, jsClass_, objectProto);
        if (object == nullptr) return E_FAIL;
        JS::Rooted<JSObject*> ctor(
            cx, NewSlottedFunction(cx, ScriptConstruct, 0, JSFUN_CONSTRUCTOR, name, JS::ObjectValue(*object)));
        if (ctor == nullptr) return E_FAIL;
        if (!JS_LinkConstructorAndPrototype(cx, ctor, object) || !JS_DefineProperty(cx, parent, name, ctor, 0)) {
            return E_FAIL;
        }
    } else {
        object = JS_NewObject(cx, jsClass_);
        if (object == nullptr || !JS_DefineProperty(cx, parent, name, object, 0)) return E_FAIL;
    }
    object_ = object;
    isClass_ = isClass;
    root_ = std::make_unique<JS::PersistentRooted<JSObject*>>(cx, object);
    own_ = NewInstanceRecord(object);
    if (own_ == nullptr) return E_OUTOFMEMORY;
    defined_ = true;
    return S_OK;
}

HRESULT CCoScriptObject::DefineGlobal(CCoScriptSystem* system, ICoScriptSink* sink, JSObject** global) {
    JSContext* cx = system->Context();
    name_ = "Global";
    host_ = system->Host();
    system_ = system;  // no reference: the system owns its "Global"
    isGlobal_ = true;
    sink_ = sink;
    tag_ = kGlobalTag;
    // A class record of its own, as every published object has: a member's class compare then
    // tells one system's "Global" from another's.
    jsClass_ = host_->MakeClass("Global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps);
    if (jsClass_ == nullptr) return E_OUTOFMEMORY;
    JS::RealmOptions options;
    JS::Rooted<JSObject*> object(cx, JS_NewGlobalObject(cx, jsClass_, nullptr, JS::FireOnNewGlobalHook, options));
    if (object == nullptr) return E_OUTOFMEMORY;
    root_ = std::make_unique<JS::PersistentRooted<JSObject*>>(cx, object);
    object_ = object;
    {
        JSAutoRealm realm(cx, object);
        if (!JS::InitRealmStandardClasses(cx)) return E_FAIL;
    }
    own_ = NewInstanceRecord(object);
    if (own_ == nullptr) return E_OUTOFMEMORY;
    defined_ = true;
    *global = object;
    return S_OK;
}

void CCoScriptObject::FinalizeAttached(ScriptRecord* record) {
    if (record->pub.owned != 0 && record->pub.instance != 0 && sink_ != nullptr && system_ != nullptr) {
        if (CCoScript* context = CallContext(host_, this)) {
            try {
                CallStateScope scope(context, CallState{this, record, nullptr, 0, false});
                sink_->OnFinalize(context);
            } catch (...) {
            }
        }
    }
    if (record->object != nullptr && EngineStartedHere()) JS::SetReservedSlot(record->object, 0, JS::UndefinedValue());
}

void CCoScriptObject::Withdraw() {
    if (withdrawn_) return;
    if (!defined_) {
        withdrawn_ = true;
        for (MemberTie* tie : ties_) tie->jsClass = nullptr, tie->cls = nullptr;
        if (system_ != nullptr && !isGlobal_) system_->Release();
        system_ = nullptr;
        root_.reset();
        return;
    }
    ++recordRefs_;  // keeps this object while its records go
    CCoScriptSystem* system = system_;
    if (!isGlobal_) system->OnObjectDestroyed(this, name_.c_str());
    if (host_->HasQueued()) host_->Drain();
    // Records already swept but not drained yet (a withdrawal from inside a drain).
    for (ScriptRecord* record = host_->TakeQueuedOf(this); record != nullptr;) {
        ScriptRecord* next = record->nextQueued;
        record->nextQueued = nullptr;
        FinalizeAttached(record);
        RecycleRecord(record);
        --recordRefs_;
        record = next;
    }
    while (attached_ != nullptr) {
        ScriptRecord* record = attached_;
        FinalizeAttached(record);
        RecycleRecord(record);
        --recordRefs_;
    }
    if (own_ != nullptr) {
        FinalizeAttached(own_);
        RecycleRecord(own_);
        own_ = nullptr;
    }
    withdrawn_ = true;
    for (MemberTie* tie : ties_) tie->jsClass = nullptr, tie->cls = nullptr;  // its functions serve nothing now
    if (EngineStartedHere()) {
        root_.reset();
    } else {
        (void)root_.release();  // the engine is gone; so is what the root pointed at
    }
    object_ = nullptr;
    system_ = nullptr;
    if (!isGlobal_) system->Release();
    --recordRefs_;
    DeleteIfDone();
}

void CCoScriptObject::CloseOnOwnerThread() {
    if (withdrawn_) {
        DeleteIfDone();
    } else {
        Withdraw();
    }
}

bool CCoScriptObject::TryAddRef() {
    ULONG count = refs_.load(std::memory_order_acquire);
    while (count != 0) {
        if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

HRESULT CCoScriptObject::QueryInterface(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoScriptObject)) {
        *out = static_cast<ICoScriptObject*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CCoScriptObject::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CCoScriptObject::Release() {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) return left;
    if (host_ == nullptr) {
        delete this;  // never defined: nothing in the engine
    } else if (host_->OnOwnerThread()) {
        CloseOnOwnerThread();
    } else {
        host_->QueueClose(this);
    }
    return 0;
}

HRESULT CCoScriptObject::CreateObject(ICoScriptObject** out, ICoScriptSink* sink, const char* name, INT tag,
                                      bool isClass) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!defined_ || withdrawn_ || system_ == nullptr) return E_FAIL;
    if (!host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    return system_->CreateObject(out, reinterpret_cast<CoJSObject*>(object_), sink, name, tag, isClass);
}

CoJSClass* CCoScriptObject::GetClass() {
    if (host_ == nullptr || !host_->OnOwnerThread()) return nullptr;
    return reinterpret_cast<CoJSClass*>(const_cast<JSClass*>(jsClass_));
}

INT CCoScriptObject::GetTag() { return host_ != nullptr && host_->OnOwnerThread() ? tag_ : -1; }

const char* CCoScriptObject::GetName() {
    return host_ != nullptr && host_->OnOwnerThread() && defined_ ? name_.c_str() : nullptr;
}

DWORD_PTR CCoScriptObject::GetItem() {
    return own_ != nullptr && host_->OnOwnerThread() ? own_->pub.item : 0;
}

DWORD_PTR CCoScriptObject::GetInstance() {
    return own_ != nullptr && host_->OnOwnerThread() ? own_->pub.instance : 0;
}

CoJSObject* CCoScriptObject::GetJSObject() {
    return host_ != nullptr && host_->OnOwnerThread() ? reinterpret_cast<CoJSObject*>(object_) : nullptr;
}

HRESULT CCoScriptObject::SetItem(DWORD_PTR item) {
    if (host_ == nullptr) return E_FAIL;
    if (!host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (own_ == nullptr) return E_FAIL;
    own_->pub.item = item;
    return S_OK;
}

HRESULT CCoScriptObject::SetInstance(DWORD_PTR instance) {
    if (host_ == nullptr) return E_FAIL;
    if (!host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (own_ == nullptr) return E_FAIL;
    own_->pub.instance = instance;
    return S_OK;
}

HRESULT CCoScriptObject::DefineConstant(const char* name, JS::Handle<JS::Value> value) {
    JSContext* cx = system_->Context();
    JS::Rooted<JSObject*> object(cx, object_);
    return JS_DefineProperty(cx, object, name, value, JSPROP_READONLY | JSPROP_PERMANENT) ? S_OK : E_FAIL;
}

// The common head of the definitions: the thread, a usable object, a name, the realm.
#define VELMORA_DEFINE_PROLOGUE(name)                                    \
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD; \
    if ((name) == nullptr || !Usable()) return E_FAIL;                   \
    JSContext* cx = system_->Context();                                  \
    JSAutoRealm realm(cx, system_->GlobalObject())

// A string constant of a string just made; E_OUTOFMEMORY when it could not be made.
HRESULT CCoScriptObject::DefineStringConstant(const char* name, JSString* string) {
    JSContext* cx = system_->Context();
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return E_OUTOFMEMORY;
    }
    JS::Rooted<JS::Value> value(cx, JS::StringValue(string));
    return DefineConstant(name, value);
}

HRESULT CCoScriptObject::DefineString(const char* name, const char* text) {
    VELMORA_DEFINE_PROLOGUE(name);
    return DefineStringConstant(name, JS_NewStringCopyZ(cx, text != nullptr ? text : ""));
}

// A constant of a value that holds no engine cell (boolean, number, private).
HRESULT CCoScriptObject::DefineScalar(const char* name, const JS::Value& scalar) {
    VELMORA_DEFINE_PROLOGUE(name);
    JS::Rooted<JS::Value> value(cx, scalar);
    return DefineConstant(name, value);
}

HRESULT CCoScriptObject::DefineBool(const char* name, bool flag) { return DefineScalar(name, JS::BooleanValue(flag)); }

HRESULT CCoScriptObject::DefineDouble(const char* name, double number) {
    // A NaN with payload bits would decode as another kind of value: canonicalize.
    return DefineScalar(name, JS::CanonicalizedDoubleValue(number));
}

HRESULT CCoScriptObject::DefineInt(const char* name, INT number) { return DefineScalar(name, JS::Int32Value(number)); }

HRESULT CCoScriptObject::DefineValue(const char* name, CoJSValue given) {
    VELMORA_DEFINE_PROLOGUE(name);
    JS::Rooted<JS::Value> value(cx, JS::Value::fromRawBits(given.bits));
    if (value.isObject() && JS::GetCompartment(&value.toObject()) != js::GetContextCompartment(cx)) {
        return E_INVALIDARG;
    }
    if (value.isString() && !JS_WrapValue(cx, &value)) {
        JS_ClearPendingException(cx);
        return E_OUTOFMEMORY;
    }
    return DefineConstant(name, value);
}

HRESULT CCoScriptObject::DefinePrivate(const char* name, void* pointer) {
    if ((reinterpret_cast<uintptr_t>(pointer) & 1) != 0) return E_INVALIDARG;
    return DefineScalar(name, JS::PrivateValue(pointer));
}

HRESULT CCoScriptObject::DefineUCString(const char* name, const WCHAR* text) {
    VELMORA_DEFINE_PROLOGUE(name);
    return DefineStringConstant(name, JS_NewUCStringCopyZ(cx, text != nullptr ? text : u""));
}


MemberTie* CCoScriptObject::NewTie() {
    MemberTie* tie = host_->MakeTie();
    if (tie == nullptr) return nullptr;
    try {
        ties_.push_back(tie);
    } catch (...) {
        return nullptr;  // the host still frees it with the context
    }
    tie->host = host_;
    tie->jsClass = jsClass_;
    tie->cls = this;
    return tie;
}

HRESULT CCoScriptObject::DefineMethod(const char* name, void* self, CoScriptCallback callback) {
    VELMORA_DEFINE_PROLOGUE(name);
    if (callback == nullptr) return E_FAIL;
    MemberTie* tie = NewTie();
    if (tie == nullptr) return E_OUTOFMEMORY;
    tie->self = self;
    tie->callback = callback;
    JS::Rooted<JSObject*> object(cx, object_);
    JSFunction* fn = JS_DefineFunction(cx, object, name, ScriptMethodDispatch, 0, 0);
    if (fn == nullptr) {
        JS_ClearPendingException(cx);
        return E_FAIL;
    }
    binding::TieFunction(fn, tie);
    return S_OK;
}

HRESULT CCoScriptObject::DefineProperty(const char* name, void* self, CoScriptCallback callback) {
    VELMORA_DEFINE_PROLOGUE(name);
    if (callback == nullptr) return E_FAIL;
    MemberTie* tie = NewTie();
    if (tie == nullptr) return E_OUTOFMEMORY;
    tie->self = self;
    tie->callback = callback;
    return DefineAccessors(name, ScriptPropertyGet, ScriptPropertySet, tie);
}

HRESULT CCoScriptObject::DefineAccessors(const char* name, JSNative get, JSNative set, MemberTie* tie) {
    JSContext* cx = system_->Context();
    JS::Rooted<JSObject*> getter(cx, NewTiedFunction(cx, get, 0, name, tie));
    if (getter == nullptr) return E_FAIL;
    JS::Rooted<JSObject*> setter(cx, NewTiedFunction(cx, set, 1, name, tie));
    if (setter == nullptr) return E_FAIL;
    JS::Rooted<JSObject*> object(cx, object_);
    if (!JS_DefineProperty(cx, object, name, getter, setter, JSPROP_PERMANENT)) {
        JS_ClearPendingException(cx);
        return E_FAIL;
    }
    return S_OK;
}

#undef VELMORA_DEFINE_PROLOGUE

namespace binding {

void TieFunction(JSFunction* fn, MemberTie* tie) {
    tie->info.method = RefuseJitEntry;
    tie->info.type_ = JSJitInfo::Method;
    tie->info.aliasSet_ = JSJitInfo::AliasEverything;
    tie->info.returnType_ = JSVAL_TYPE_UNKNOWN;
    SET_JITINFO(fn, &tie->info);
}

CCoScript* CallContextOf(EngineHost* host, CCoScriptObject* cls) { return CallContext(host, cls); }

bool Adopt(JSContext* cx, CoJSValue value, JS::MutableHandle<JS::Value> out) { return AdoptResult(cx, value, out); }

}  // namespace binding

}  // namespace velmora::script

// Native-to-script calls: argument frames, calls by name and by value, the nesting counter and
// the collection at 0, locks, callbacks, function lookup and native creation.
#include <jsapi.h>
#include <js/CallAndConstruct.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>

#include <optional>

#include "framework/script/script.h"
#include "framework/script/script_object.h"
#include "framework/script/script_system.h"
#include "framework/script/script_values.h"

namespace velmora::script {

namespace {

// MakeString and MakeUCString answer undefined when they fail, while undefined can also be a
// proper argument. Turning only their failures into an empty optional lets PushThenCall tell the
// two apart: CallFunctionValue does not come through here, so an undefined handed to it is still
// passed on.
std::optional<JS::Value> Made(const JS::Value& value) {
    if (value.isUndefined()) return std::nullopt;  // a string that could not be made
    return value;
}

// JS::ObjectValue takes a reference, so a null pointer must be turned into the script's null
// before it gets there.
JS::Value ObjectOrNull(CoJSObject* object) {
    return object != nullptr ? JS::ObjectValue(*reinterpret_cast<JSObject*>(object)) : JS::NullValue();
}

// The answer for each failure in this file that returns a CoJSValue. A script function that
// returns nothing yields the same bits, so a caller cannot tell failure from an undefined result
// by the value alone.
CoJSValue Undefined() { return CoJSValue{JS::UndefinedValue().asRawBits()}; }

}  // namespace

// --- Frames -----------------------------------------------------------------------------------------

bool CCoScript::Push(const JS::Value& value) {
    Frame& frame = frames_[frameIndex_];
    if (frame.count == frame.values.size()) {
        try {
            // New slots are filled with undefined, so the array never holds bits that are not a
            // valid value.
            frame.values.resize(frame.values.size() + kFrameSlots, JS::UndefinedValue());
        } catch (...) {
            return false;
        }
    }
    frame.values[frame.count++] = value;
    return true;
}

// The string becomes an argument of the next call made at this nesting level. It returns the
// pushed value, or undefined when the script is unusable, the text could not be made into a string
// or the frame could not grow.
CoJSValue CCoScript::PushString(const char* text) {
    if (!Usable()) return Undefined();
    const JS::Value value = MakeString(text);
    return !value.isUndefined() && Push(value) ? CoJSValue{value.asRawBits()} : Undefined();
}

CoJSValue CCoScript::PushUCString(const WCHAR* text) {
    if (!Usable()) return Undefined();
    const JS::Value value = MakeUCString(text);
    return !value.isUndefined() && Push(value) ? CoJSValue{value.asRawBits()} : Undefined();
}

// Takes the raw bits as they are, so the caller must pass a value that is still alive. Pushing
// undefined answers undefined whether or not it worked.
CoJSValue CCoScript::PushValue(CoJSValue given) {
    if (!Usable()) return Undefined();
    return Push(JS::Value::fromRawBits(given.bits)) ? given : Undefined();
}

CoJSValue CCoScript::PushBool(bool value) { return PushValue(BoolValue(value)); }
CoJSValue CCoScript::PushDouble(double value) { return PushValue(DoubleValue(value)); }
CoJSValue CCoScript::PushInt(INT value) { return PushValue(IntValue(value)); }
CoJSValue CCoScript::PushObject(CoJSObject* object) { return PushValue(CoJSValue{ObjectOrNull(object).asRawBits()}); }

// Creates the instance with item 0 and not owned, then puts it straight into the frame. The
// pointer is unrooted until the push, so no engine allocation may be added between the two steps.
CoJSValue CCoScript::PushNewObject(ICoScriptObject* cls, DWORD_PTR instance) {
    if (!Usable()) return Undefined();
    CoJSObject* object = CreateObject(cls, instance, 0, false);
    if (object == nullptr) return Undefined();
    return PushValue(ObjectValue(object));
}

CoJSValue CCoScript::PushNewObjectByName(const char* className, DWORD_PTR instance) {
    if (!Usable()) return Undefined();
    CoJSObject* object = CreateObjectByName(className, instance, 0, false);
    if (object == nullptr) return Undefined();
    return PushValue(ObjectValue(object));
}

// --- Calls ------------------------------------------------------------------------------------------

void CCoScript::CollectAtNestingZero() {
    EngineHost* host = system_->Host();
    if (host == nullptr || !host->OnOwnerThread() || !EngineStartedHere()) return;
    host->Collect();
    if (host->Depth() == 0) arena_.Reset();  // no hook is running that could still read a copy
}

// Entry for calls that add no argument of their own; it passes on whatever is already in the
// frame. PushThenCall makes the same usability check itself and goes directly to CallUsable.
CoJSValue CCoScript::Call(const char* name, JSObject* function, bool byValue) {
    if (!Usable()) return Undefined();
    return CallUsable(name, function, byValue);
}

// Runs one call with the current frame as its arguments and returns the result's raw bits. The
// caller must have checked Usable(). Frame index, nesting count, script stack and host entry are
// each raised before the script runs and lowered after it, also when the script throws.
CoJSValue CCoScript::CallUsable(const char* name, JSObject* function, bool byValue) {
    const size_t index = frameIndex_;
    // While a stop is in force (inside a bracket, between calls) nothing more runs.
    if (system_->Host()->Stopping() || (!byValue && name == nullptr) ||
        (function != nullptr && JS::GetCompartment(function) != JS::GetCompartment(system_->GlobalObject()))) {
        // A refused call still uses up its arguments; otherwise they would turn up in front of
        // those of the next call.
        frames_[index].count = 0;
        return Undefined();
    }
    // The frame after this one must exist before the script starts, because natives it calls may
    // push there. With 4 frames and index 3, 3 + 1 >= 4 holds and kInitialFrames more are added;
    // with index 2 nothing grows.
    if (index + 1 >= frames_.size()) {
        try {
            frames_.resize(frames_.size() + kInitialFrames);
            for (size_t i = index + 1; i < frames_.size(); ++i) {
                frames_[i].values.resize(kFrameSlots, JS::UndefinedValue());
            }
        } catch (...) {
            frames_[index].count = 0;
            return Undefined();
        }
    }
    AddRef();  // held through the call: a native may drop the last reference
    EngineHost* host = system_->Host();
    JSContext* cx = system_->Context();
    ++nesting_;
    // From here pushes made by natives land in the next frame, so the argument array handed to the
    // engine below is neither overwritten nor resized during the call.
    ++frameIndex_;
    CoJSValue answer = Undefined();
    {
        JSAutoRealm realm(cx, system_->GlobalObject());
        JS::Rooted<JS::Value> result(cx);
        host->BeginEntry();
        host->PushScript(this);
        // The local object is both where a name is looked up and the this value of the call, by
        // name or by value.
        JS::Rooted<JSObject*> local(cx, *local_);
        // The frame is traced while it holds values, so it serves as the rooted argument array.
        const JS::HandleValueArray args =
            JS::HandleValueArray::fromMarkedLocation(frames_[index].count, frames_[index].values.data());
        bool ok;
        if (byValue) {
            // A null function is let through as a null callee. The engine then fails the call with
            // an ordinary exception, which is reported below like one thrown by a script.
            JS::Rooted<JS::Value> callee(cx, function != nullptr ? JS::ObjectValue(*function) : JS::NullValue());
            ok = JS_CallFunctionValue(cx, local, callee, args, &result);
        } else {
            ok = JS_CallFunctionName(cx, local, name, args, &result);
        }
        if (!ok) {
            result.setUndefined();
            // A nested failure writes its line now and the outer script goes on; a stop has
            // nothing pending and reaches the outermost entry.
            if (!host->Stopping()) system_->ReportPendingException();
        }
        host->PopScript();
        host->EndEntry(&CCoScriptSystem::PrintLine, nullptr);
        if (!ok) JS_ClearPendingException(cx);  // a call that succeeded left nothing pending
        --frameIndex_;
        // The arguments are dropped before the collection, so that values only the frame kept
        // alive can go in it.
        frames_[index].count = 0;
        // Inside a BeginCall bracket the count goes 1, 2, 1 here, so no collection runs until
        // EndCall brings it to 0.
        --nesting_;
        // The result stays rooted across the collection; from here on it is unprotected.
        if (nesting_ == 0) CollectAtNestingZero();
        answer = CoJSValue{result.get().asRawBits()};
    }
    // Comes after the block, when the roots and the realm are gone, since this may be the last
    // reference; no member may be touched after it.
    Release();
    return answer;
}

template <class Make>
CoJSValue CCoScript::PushThenCall(const char* name, JSObject* function, bool byValue, Make make) {
    if (!Usable()) return Undefined();
    const std::optional<JS::Value> value = make();
    if (!value || !Push(*value)) return Undefined();
    return CallUsable(name, function, byValue);
}

CoJSValue CCoScript::CallFunction(const char* name) { return Call(name, nullptr, false); }

CoJSValue CCoScript::CallFunctionString(const char* name, const char* text) {
    return PushThenCall(name, nullptr, false, [&] { return Made(MakeString(text)); });
}

CoJSValue CCoScript::CallFunctionBool(const char* name, bool value) {
    return PushThenCall(name, nullptr, false, [&] { return std::optional<JS::Value>(JS::BooleanValue(value)); });
}

CoJSValue CCoScript::CallFunctionDouble(const char* name, double value) {
    return PushThenCall(name, nullptr, false,
                        [&] { return std::optional<JS::Value>(JS::CanonicalizedDoubleValue(value)); });
}

CoJSValue CCoScript::CallFunctionInt(const char* name, INT value) {
    return PushThenCall(name, nullptr, false, [&] { return std::optional<JS::Value>(JS::Int32Value(value)); });
}

CoJSValue CCoScript::CallFunctionValue(const char* name, CoJSValue value) {
    return PushThenCall(name, nullptr, false,
                        [&] { return std::optional<JS::Value>(JS::Value::fromRawBits(value.bits)); });
}

CoJSValue CCoScript::CallFunctionObject(const char* name, CoJSObject* object) {
    return PushThenCall(name, nullptr, false, [&] { return std::optional<JS::Value>(ObjectOrNull(object)); });
}

CoJSValue CCoScript::CallFunctionUCString(const char* name, const WCHAR* text) {
    return PushThenCall(name, nullptr, false, [&] { return Made(MakeUCString(text)); });
}

// The Invoke family calls a function object instead of looking up a name; the name stays null,
// which CallUsable accepts only when calling by value.
CoJSValue CCoScript::Invoke(CoJSObject* function) {
    return Call(nullptr, reinterpret_cast<JSObject*>(function), true);
}

CoJSValue CCoScript::InvokeString(CoJSObject* function, const char* text) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true, [&] { return Made(MakeString(text)); });
}

CoJSValue CCoScript::InvokeBool(CoJSObject* function, bool value) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true,
                        [&] { return std::optional<JS::Value>(JS::BooleanValue(value)); });
}

CoJSValue CCoScript::InvokeDouble(CoJSObject* function, double value) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true,
                        [&] { return std::optional<JS::Value>(JS::CanonicalizedDoubleValue(value)); });
}

CoJSValue CCoScript::InvokeInt(CoJSObject* function, INT value) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true,
                        [&] { return std::optional<JS::Value>(JS::Int32Value(value)); });
}

CoJSValue CCoScript::InvokeValue(CoJSObject* function, CoJSValue value) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true,
                        [&] { return std::optional<JS::Value>(JS::Value::fromRawBits(value.bits)); });
}

CoJSValue CCoScript::InvokeObject(CoJSObject* function, CoJSObject* object) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true,
                        [&] { return std::optional<JS::Value>(ObjectOrNull(object)); });
}

CoJSValue CCoScript::InvokeUCString(CoJSObject* function, const WCHAR* text) {
    return PushThenCall(nullptr, reinterpret_cast<JSObject*>(function), true,
                        [&] { return Made(MakeUCString(text)); });
}

// A bracket opened at nesting 0 is one entry of the engine: the calls inside it are nested
// entries (cheap), and the watchdog's time limit runs from BeginCall.
INT CCoScript::BeginCall() {
    if (!system_->OnOwnerThread()) return nesting_;  // another thread changes nothing
    // The increment comes first in the condition, so the count rises even when the script is
    // unusable and the matching EndCall still balances it.
    if (++nesting_ == 1 && !bracketEntry_ && Usable()) {
        system_->Host()->BeginEntry();
        bracketEntry_ = true;
    }
    return nesting_;
}

INT CCoScript::EndCall() {
    if (!system_->OnOwnerThread()) return nesting_;
    if (--nesting_ == 0) {
        // The flag, not Usable(), decides whether to close: the script may have become usable or
        // unusable inside the bracket, and EndEntry must match a BeginEntry that really happened.
        if (bracketEntry_) {
            bracketEntry_ = false;
            system_->Host()->EndEntry(&CCoScriptSystem::PrintLine, nullptr);
        }
        CollectAtNestingZero();
    }
    return nesting_;
}

// --- Locks and callbacks ----------------------------------------------------------------------------

HRESULT CCoScript::ChangeLock(CoJSValue given, bool lock) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    if (value.isNull()) return S_OK;
    int32_t integer = 0;
    double number = 0;
    const ValueKind kind = KindOf(value, &integer, &number);
    if (kind == ValueKind::kInteger || kind == ValueKind::kBoolean || value.isUndefined()) return E_FAIL;
    if (kind == ValueKind::kFloat) return S_OK;  // numbers are no collected things here
    if (!value.isGCThing() || borrowed_ || !system_->OnOwnerThread()) return E_FAIL;
    // The key is the value's bits, thus its identity and not its content: two separate strings
    // with equal text hold separate locks.
    const uint64_t key = value.asRawBits();
    auto it = locks_.find(key);
    if (lock) {
        if (it != locks_.end()) {
            ++it->second.count;
            return S_OK;
        }
        try {
            locks_.emplace(key, Lock{value, 1});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    } else if (it != locks_.end() && --it->second.count == 0) {
        locks_.erase(it);
    }
    return S_OK;
}

HRESULT CCoScript::LockObject(CoJSValue value) { return ChangeLock(value, true); }
HRESULT CCoScript::UnlockObject(CoJSValue value) { return ChangeLock(value, false); }
HRESULT CCoScript::LockValue(CoJSValue value) { return ChangeLock(value, true); }
HRESULT CCoScript::UnlockValue(CoJSValue value) { return ChangeLock(value, false); }

bool CCoScript::SetCallback(DWORD id, JSObject* function) {
    if (borrowed_ || local_ == nullptr || function == nullptr) return false;
    try {
        callbacks_[id] = function;  // the replaced one is no longer traced
    } catch (...) {
        return false;
    }
    return true;
}

CoJSObject* CCoScript::GetCallback(DWORD id) {
    if (borrowed_ || !system_->OnOwnerThread()) return nullptr;
    // Looked up with find, since operator[] would add an empty entry for an unknown id.
    auto it = callbacks_.find(id);
    return it != callbacks_.end() ? reinterpret_cast<CoJSObject*>(it->second) : nullptr;
}

// Returns the function as an unrooted pointer, so the caller must protect it before anything can
// collect. A missing name reads as undefined without an error, and is then reported as not being a
// function.
CoJSObject* CCoScript::GetFunction(const char* name) {
    if (name == nullptr || !Usable()) return nullptr;
    JSObject* found = nullptr;
    RunInLocal([&](JSContext* cx, JS::Handle<JSObject*> local) {
        JS::Rooted<JS::Value> value(cx);
        if (!JS_GetProperty(cx, local, name, &value)) return false;
        if (value.isObject() && JS_ObjectIsFunction(&value.toObject())) {
            found = &value.toObject();
            return true;
        }
        JS_ReportErrorUTF8(cx, "%s is not a function", name);
        return false;
    });
    return reinterpret_cast<CoJSObject*>(found);
}

// --- Native creation --------------------------------------------------------------------------------

CoJSObject* CCoScript::CreateObject(ICoScriptObject* cls, DWORD_PTR instance, DWORD_PTR item, bool owned) {
    if (cls == nullptr || !Usable()) return nullptr;
    // Only a class of this binding and of this script's system: found through its prototype's
    // record, never by trusting the interface pointer.
    auto* proto = reinterpret_cast<JSObject*>(cls->GetJSObject());
    ScriptRecord* protoRecord = RecordOf(proto);
    // The record's class is converted to the interface type before comparing, because the two
    // pointers to one object may differ in address.
    if (protoRecord == nullptr || static_cast<ICoScriptObject*>(protoRecord->cls) != cls) return nullptr;
    CCoScriptObject* object = protoRecord->cls;
    if (object->Withdrawn() || !object->IsClass() || object->System() != system_) return nullptr;
    JSContext* cx = system_->Context();
    JSAutoRealm realm(cx, system_->GlobalObject());
    // Allocating the new object can trigger a collection, so the prototype is rooted across it.
    JS::Rooted<JSObject*> prototype(cx, proto);
    JS::Rooted<JSObject*> made(cx, JS_NewObjectWithGivenProto(cx, object->Class(), prototype));
    if (made == nullptr) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    ScriptRecord* record = object->NewInstanceRecord(made);
    // Without a record the new object is simply left unreferenced for the collector.
    if (record == nullptr) return nullptr;
    record->pub.instance = instance;
    record->pub.item = item;
    record->pub.owned = owned ? 1 : 0;
    record->pub.nativeCreated = 1;
    return reinterpret_cast<CoJSObject*>(made.get());
}

CoJSObject* CCoScript::CreateObjectByName(const char* className, DWORD_PTR instance, DWORD_PTR item, bool owned) {
    if (className == nullptr || !Usable()) return nullptr;
    ICoScriptObject* cls = nullptr;
    if (FAILED(system_->FindObject(&cls, className)) || cls == nullptr) return nullptr;
    CoJSObject* made = CreateObject(cls, instance, item, owned);
    // FindObject handed over a reference, which is given back whether or not the creation
    // succeeded.
    cls->Release();
    return made;
}

CoJSObject* CCoScript::NewObject(const char* className, DWORD_PTR instance, DWORD_PTR item, bool owned) {
    return CreateObjectByName(className, instance, item, owned);
}

}  // namespace velmora::script

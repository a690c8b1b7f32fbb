// The binding's own helpers that the native fields share with methods and properties: the call
// context of a hook, the record a member access runs on, the tie of a member function, and
// making a callback's value safe for the calling compartment. Owner thread, inside the engine.
#pragma once

#include <jsfriendapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>
#include <js/TypeDecls.h>

#include <cstddef>

#include "framework/include/velmora/script.h"
#include "framework/script/script_record.h"

namespace velmora::script {

class CCoScript;
class CCoScriptObject;
class EngineHost;
struct MemberTie;
struct ScriptRecord;

namespace binding {

// The entered script, else the borrowed context of the class's system; null when neither exists.
CCoScript* CallContextOf(EngineHost* host, CCoScriptObject* cls);

// The record in `object`'s slot 0 when it holds one, read without calling the engine (safe in a
// finalizer). Only for objects of a class record of the binding: others have no such slot.
inline ScriptRecord* SlotRecord(JSObject* object) {
    const JS::Value& slot = JS::GetReservedSlot(object, 0);
    if (!slot.isDouble()) return nullptr;  // undefined: no record, or detached
    auto* record = static_cast<ScriptRecord*>(slot.toPrivate());
    return record != nullptr && record->pub.magic == COSCRIPTRECORD_MAGIC ? record : nullptr;
}

// A member function's call as the engine lays out every native call: vp[0] the callee (and
// then the result), vp[1] `this`, the arguments after them. Member functions are no
// constructors (the engine refuses `new` on them), so `this` is never the constructing marker
// that JS::CallArgsFromVp tests for; reading the layout directly saves that test on every call.
struct MemberCall {
    unsigned argc;
    JS::Value* vp;

    const JS::Value& calleev() const { return vp[0]; }
    const JS::Value& thisv() const { return vp[1]; }
    JS::Value* array() const { return vp + 2; }
    unsigned length() const { return argc; }
    JS::MutableHandle<JS::Value> rval() const { return JS::MutableHandle<JS::Value>::fromMarkedLocation(vp); }
};

// The tie of the method, property or field function being called: its jit information, read
// from the function object inline (no engine call).
inline const MemberTie* TieOfCall(const MemberCall& call) {
    return reinterpret_cast<const MemberTie*>(FUNCTION_VALUE_TO_JITINFO(call.calleev()));
}

// Makes `fn` serve `tie` (its jit information); see MemberTie.
void TieFunction(JSFunction* fn, MemberTie* tie);

// `this` of a member call when it is an engine object of the tie's (published, not withdrawn)
// object; null when it is none. Each published object has a class record of its own, which its
// withdrawal takes from its ties, so the class compare alone tells it; such an engine object may
// have its slot read (MemberRecordOf: the record there, or null).
inline JSObject* MemberSelfOf(const MemberCall& call, const MemberTie* tie) {
    if (!call.thisv().isObject()) return nullptr;
    JSObject* self = &call.thisv().toObject();
    return JS::GetClass(self) == tie->jsClass ? self : nullptr;
}
inline ScriptRecord* MemberRecordOf(const MemberCall& call, const MemberTie* tie) {
    JSObject* self = MemberSelfOf(call, tie);
    return self != nullptr ? SlotRecord(self) : nullptr;
}

// `value` made safe for the calling compartment: an object of another system becomes undefined,
// a string of another zone is copied. False without memory.
bool Adopt(JSContext* cx, CoJSValue value, JS::MutableHandle<JS::Value> out);

}  // namespace binding
}  // namespace velmora::script

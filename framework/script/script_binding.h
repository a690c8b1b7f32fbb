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

// The tie a method, property or field function carries in its reserved slot 0.
inline const MemberTie* TieOfFunction(JSObject* callee) {
    return static_cast<const MemberTie*>(js::GetFunctionNativeReserved(callee, 0).toPrivate());
}

// `this` of a member call as a record of the tie's (published, not withdrawn) object; null when
// it is none. An engine object of the tie's class record belongs to that object (its record holds
// it), so its slot may be read; a withdrawn object's tie matches nothing.
inline ScriptRecord* MemberRecordOf(const JS::CallArgs& args, const MemberTie* tie) {
    if (!args.thisv().isObject()) return nullptr;
    JSObject* self = &args.thisv().toObject();
    if (JS::GetClass(self) != tie->jsClass) return nullptr;
    ScriptRecord* record = SlotRecord(self);
    return record != nullptr && record->cls == tie->cls ? record : nullptr;
}

// `value` made safe for the calling compartment: an object of another system becomes undefined,
// a string of another zone is copied. False without memory.
bool Adopt(JSContext* cx, CoJSValue value, JS::MutableHandle<JS::Value> out);

}  // namespace binding
}  // namespace velmora::script

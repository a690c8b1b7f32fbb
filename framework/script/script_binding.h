// The binding's own helpers that the native fields share with methods and properties: the call
// context of a hook, the record a member access runs on, the member index of a tied accessor, and
// making a callback's value safe for the calling compartment. Owner thread, inside the engine.
#pragma once

#include <js/CallArgs.h>
#include <js/TypeDecls.h>

#include <cstddef>

#include "framework/include/velmora/script.h"

namespace velmora::script {

class CCoScript;
class CCoScriptObject;
class EngineHost;
struct ScriptRecord;

namespace binding {

// The entered script, else the borrowed context of the class's system; null when neither exists.
CCoScript* CallContextOf(EngineHost* host, CCoScriptObject* cls);

// `this` of a member call as a record of the member's (published, not withdrawn) class; null
// when it is none.
ScriptRecord* MemberRecordOf(const JS::CallArgs& args, JSObject* callee);

// The member index a tied function carries.
size_t TiedIndex(JSObject* callee);

// `value` made safe for the calling compartment: an object of another system becomes undefined,
// a string of another zone is copied. False without memory.
bool Adopt(JSContext* cx, CoJSValue value, JS::MutableHandle<JS::Value> out);

}  // namespace binding
}  // namespace velmora::script

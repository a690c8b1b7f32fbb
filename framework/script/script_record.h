// The private record of an engine object that belongs to a published object or class: the
// public CoScriptRecord first (so its address is the record's) and the binding's bookkeeping.
// A record is owned by its class object, which recycles it; the engine object's reserved slot 0
// holds the record's address as a private value until the record is detached.
#pragma once

#include <js/TypeDecls.h>
#include <js/experimental/JitInfo.h>

#include <cstddef>
#include <map>
#include <memory>
#include <type_traits>

#include "framework/include/velmora/script.h"

namespace velmora::script {

class CCoScriptObject;
class EngineHost;

struct ScriptRecord {
    CoScriptRecord pub;                  // magic, link, owner, instance, item, owned, nativeCreated
    CCoScriptObject* cls = nullptr;      // the class object (pub.owner's implementation)
    JSObject* object = nullptr;          // the engine object; null once swept or detached
    ScriptRecord* nextQueued = nullptr;  // the finalize queue's link
    ScriptRecord* prev = nullptr;        // the class's list of attached records
    ScriptRecord* next = nullptr;
    bool linked = false;                 // in the class's attached list
    bool holdsClass = false;             // an instance record: holds one record reference on its class
    // The text copies that text fields (types 8 and 9) point at, by field offset; the binding
    // owns them until the field is assigned again or the record is recycled.
    std::unique_ptr<std::map<DWORD, std::unique_ptr<char[]>>> fieldCopies;
};

// What one method, property or field function of a published object serves. Each such function
// carries its tie as the engine's per-function jit information (the friend API's SET_JITINFO),
// which a call reads inline from the function object, so a call finds its callback with no
// engine call. The jit information at the head marks a method of a class that is no DOM class:
// the engine's jits act on it only for DOM classes, so to them the function is a plain native.
// The engine host keeps ties until the thread's context ends, since a function can outlive its
// object; withdrawal clears `jsClass` and `cls`, so a function of a withdrawn object matches no
// engine object any more.
struct MemberTie {
    JSJitInfo info{};                     // first: the function's jit information points here
    EngineHost* host = nullptr;           // the host of the thread whose context runs the function
    const JSClass* jsClass = nullptr;     // the class record of the engine objects served; null once withdrawn
    CCoScriptObject* cls = nullptr;       // the published object; null once withdrawn
    void* self = nullptr;                 // methods and properties: the callback and its self
    CoScriptCallback callback = nullptr;
    DWORD offset = 0;                     // fields: the place from the instance word, the type
    DWORD fieldType = 0;
    bool writable = false;
};
static_assert(std::is_standard_layout_v<MemberTie> && offsetof(MemberTie, info) == 0,
              "a tie is reached from its function's jit information");

// The finalize steps of a record whose engine object was swept, run at a safe point: OnFinalize
// when owned with an instance word (and its class still published), recycling, and the release
// of its class reference. Defined with the binding.
void FinalizeQueuedRecord(ScriptRecord* record);

// The record of `object` when it is an engine object of the binding (ours by its class, with a
// record in its slot); null otherwise, also for null.
ScriptRecord* RecordOf(JSObject* object);

}  // namespace velmora::script

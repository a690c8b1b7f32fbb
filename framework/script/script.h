// A script and the call context of native calls (CCoScript): the object whose ICoScriptHandler
// face every native method, property and sink hook receives, and whose ICoScript face native code
// runs script through. A script made with Init runs text in a "Local" of its own (free names
// resolve through its system's "Global") and keeps argument frames, a callback map and a lock
// table, all traced by the engine while the script lives; a borrowed one (CreateBorrowed) has no
// Local and serves hooks that run outside any script (finalization at a safe point): as a
// script it is empty. Used only on the thread of its script system.
#pragma once

#include <js/TypeDecls.h>

#include <js/Value.h>

#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/report.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/utility.h"
#include "framework/script/engine_host.h"
#include "framework/script/script_arena.h"
#include "framework/script/script_record.h"
#include "framework/script/script_values.h"
#include "platform/com/com_ptr.h"

namespace velmora::script {

class CCoScriptSystem;

// The argument frames of a script: 128 of 16 slots at creation; a frame grows by 16 slots, the
// array by 128 frames.
inline constexpr size_t kInitialFrames = 128;
inline constexpr size_t kFrameSlots = 16;

// What one native call is about. A hook's scope keeps it on the stack and points the call
// context at it for the hook's length, so setting and restoring it is a pointer store each. The
// arena's position is taken only when the hook first copies a string (most hooks copy none), so
// the hook's end rewinds only then.
struct CallState {
    CallState() : cls(nullptr), record(nullptr) {}
    // A hook on `r`, a record of `c` (construction, finalization, fields).
    CallState(CCoScriptObject* c, ScriptRecord* r, JS::Value* v, unsigned n, bool w)
        : cls(c), record(r), argv(v), argc(n), flags(w ? kWrite : 0) {}
    // A member access: `v` is the native call's argument vector, so the member function and
    // `this` (an engine object of the function's class record) sit just before it and are read
    // from there when the callback asks (most never do); nothing else is kept. The class and the
    // record are looked up then, so a callback that withdrew its own object meanwhile finds
    // neither.
    CallState(JS::Value* v, unsigned n, bool w) : argv(v), argc(n), flags(kMember | (w ? kWrite : 0)) {}

    // The published object the hook serves; null when none or withdrawn (also during the hook).
    CCoScriptObject* Class() const;
    // The record the hook runs on; null when none or detached (also during the hook).
    ScriptRecord* Record() const;

    CCoScriptObject* cls;  // without `member`
    ScriptRecord* record;  // without `member`
    bool Write() const { return (flags & kWrite) != 0; }
    bool Member() const { return (flags & kMember) != 0; }
    bool Marked() const { return (flags & kMarked) != 0; }

    static constexpr uint32_t kWrite = 1;   // a property write
    static constexpr uint32_t kMember = 2;  // a member access: the function and `this` precede `argv`
    static constexpr uint32_t kMarked = 4;  // `mark` holds the arena's position before the hook's first copy

    JS::Value* argv = nullptr;
    unsigned argc = 0;
    uint32_t flags = 0;  // one word, so a hook sets them with one store
    struct {
        size_t block;
        size_t used;
    } mark;  // set with `marked`, never read without it
};

class CCoScript final : public ICoScriptHandler, public ICoScript, private DeferredClose {
public:
    // A script over `system` with its own rooted Local, in *out with one reference. It holds
    // its system and the published file system, utility and log. `stackSize` is recorded only:
    // the engine's limit comes from the thread's stack.
    static HRESULT Init(CCoScriptSystem* system, CCoScript** out, DWORD stackSize = 0);
    // Init, then RunFile of `path` when it is not null; on failure the script is released and
    // *out is null.
    static HRESULT InitFromFile(CCoScriptSystem* system, const WCHAR* path, DWORD stackSize, CCoScript** out);
    // The borrowed call context of `system` (no Local, no reference on the system).
    static CCoScript* CreateBorrowed(CCoScriptSystem* system);

    // Compiles `text` (`length` UTF-16 units) with `path` as its file name (UTF-8; null: none) and
    // runs it in the Local. S_OK; E_FAIL when it does not compile, throws or is stopped (with one
    // report line, or none when a native failed silently); RPC_E_WRONG_THREAD on another thread.
    // Internal: the scripts' own operations build on it.
    HRESULT EvaluateText(const WCHAR* text, size_t length, const char* path);
    // Loads the text file `path` through the framework file system (any of its encodings) and
    // evaluates it with `path` as its file name. The loader's failure; S_OK when it holds no
    // character; else EvaluateText's result.
    HRESULT RunFile(const WCHAR* path);

    // The state of the hook running now (an empty one outside hooks).
    const CallState& State() const { return *state_; }
    CCoScriptSystem* System() const { return system_; }
    StringArena& Arena() { return arena_; }
    DWORD StackSize() const { return stackSize_; }

    // "script".SetCallback: stores `function` under `id`, replacing (and unprotecting) an earlier
    // one. False for a borrowed script or without memory.
    bool SetCallback(DWORD id, JSObject* function);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ICoScriptHandler
    UINT STDMETHODCALLTYPE GetArgCount() override;
    CoJSValue STDMETHODCALLTYPE VoidValue() override;
    CoJSValue STDMETHODCALLTYPE NewString(const char* text) override;
    CoJSValue STDMETHODCALLTYPE BoolValue(bool value) override;
    CoJSValue STDMETHODCALLTYPE DoubleValue(double value) override;
    CoJSValue STDMETHODCALLTYPE FloatValue(FLOAT value) override;
    CoJSValue STDMETHODCALLTYPE IntValue(INT value) override;
    CoJSValue STDMETHODCALLTYPE ObjectValue(CoJSObject* object) override;
    CoJSValue STDMETHODCALLTYPE NewUCString(const WCHAR* text) override;
    INT STDMETHODCALLTYPE GetTag() override;
    const char* STDMETHODCALLTYPE GetClassName() override;
    bool STDMETHODCALLTYPE GetArgString(UINT index, const char** out) override;
    bool STDMETHODCALLTYPE GetArgBool(UINT index, bool* out) override;
    bool STDMETHODCALLTYPE GetArgChar(UINT index, signed char* out) override;
    bool STDMETHODCALLTYPE GetArgDouble(UINT index, double* out) override;
    bool STDMETHODCALLTYPE GetArgFloat(UINT index, FLOAT* out) override;
    bool STDMETHODCALLTYPE GetArgInt(UINT index, INT* out) override;
    bool STDMETHODCALLTYPE GetArgValue(UINT index, CoJSValue* out) override;
    bool STDMETHODCALLTYPE GetArgObject(UINT index, CoJSObject** out) override;
    bool STDMETHODCALLTYPE GetArgFunction(UINT index, CoJSObject** out) override;
    bool STDMETHODCALLTYPE GetArgInstance(UINT index, DWORD_PTR* out) override;
    bool STDMETHODCALLTYPE GetArgUCString(UINT index, const WCHAR** out) override;
    DWORD_PTR STDMETHODCALLTYPE GetItem() override;
    DWORD_PTR STDMETHODCALLTYPE GetInstance() override;
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject* object) override;
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject* object) override;
    HRESULT STDMETHODCALLTYPE GetScript(ICoScript** out) override;
    bool STDMETHODCALLTYPE IsGetter() override;
    HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR instance) override;
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject* object, DWORD_PTR item) override;
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject* object, DWORD_PTR instance) override;

    // ICoScript
    CoJSValue STDMETHODCALLTYPE CallFunction(const char* name) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionString(const char* name, const char* text) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionBool(const char* name, bool value) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionDouble(const char* name, double value) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionInt(const char* name, INT value) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionValue(const char* name, CoJSValue value) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionObject(const char* name, CoJSObject* object) override;
    CoJSValue STDMETHODCALLTYPE CallFunctionUCString(const char* name, const WCHAR* text) override;
    CoJSValue STDMETHODCALLTYPE Invoke(CoJSObject* function) override;
    CoJSValue STDMETHODCALLTYPE InvokeString(CoJSObject* function, const char* text) override;
    CoJSValue STDMETHODCALLTYPE InvokeBool(CoJSObject* function, bool value) override;
    CoJSValue STDMETHODCALLTYPE InvokeDouble(CoJSObject* function, double value) override;
    CoJSValue STDMETHODCALLTYPE InvokeInt(CoJSObject* function, INT value) override;
    CoJSValue STDMETHODCALLTYPE InvokeValue(CoJSObject* function, CoJSValue value) override;
    CoJSValue STDMETHODCALLTYPE InvokeObject(CoJSObject* function, CoJSObject* object) override;
    CoJSValue STDMETHODCALLTYPE InvokeUCString(CoJSObject* function, const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Evaluate(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE Execute(CoJSScript* script) override;
    HRESULT STDMETHODCALLTYPE Reserved() override;
    CoJSObject* STDMETHODCALLTYPE GetCallback(DWORD id) override;
    INT STDMETHODCALLTYPE BeginCall() override;
    INT STDMETHODCALLTYPE EndCall() override;
    HRESULT STDMETHODCALLTYPE LockObject(CoJSValue value) override;
    HRESULT STDMETHODCALLTYPE UnlockObject(CoJSValue value) override;
    HRESULT STDMETHODCALLTYPE LockValue(CoJSValue value) override;
    HRESULT STDMETHODCALLTYPE UnlockValue(CoJSValue value) override;
    CoJSObject* STDMETHODCALLTYPE GetFunction(const char* name) override;
    const char* STDMETHODCALLTYPE ValueToString(CoJSValue value) override;
    bool STDMETHODCALLTYPE ValueIsTrue(CoJSValue value) override;
    double STDMETHODCALLTYPE ValueToDouble(CoJSValue value) override;
    INT STDMETHODCALLTYPE ValueToInt(CoJSValue value) override;
    DWORD_PTR STDMETHODCALLTYPE ValueToInstance(CoJSValue value) override;
    const WCHAR* STDMETHODCALLTYPE ValueToUCString(CoJSValue value) override;
    bool STDMETHODCALLTYPE ValueIsDefined(CoJSValue value) override;
    CoJSObject* STDMETHODCALLTYPE CreateObjectByName(const char* className, DWORD_PTR instance, DWORD_PTR item,
                                                     bool owned) override;
    CoJSObject* STDMETHODCALLTYPE CreateObject(ICoScriptObject* cls, DWORD_PTR instance, DWORD_PTR item,
                                               bool owned) override;
    CoJSValue STDMETHODCALLTYPE PushNewObject(ICoScriptObject* cls, DWORD_PTR instance) override;
    CoJSValue STDMETHODCALLTYPE PushNewObjectByName(const char* className, DWORD_PTR instance) override;
    CoJSValue STDMETHODCALLTYPE PushString(const char* text) override;
    CoJSValue STDMETHODCALLTYPE PushBool(bool value) override;
    CoJSValue STDMETHODCALLTYPE PushDouble(double value) override;
    CoJSValue STDMETHODCALLTYPE PushInt(INT value) override;
    CoJSValue STDMETHODCALLTYPE PushValue(CoJSValue value) override;
    CoJSValue STDMETHODCALLTYPE PushObject(CoJSObject* object) override;
    CoJSValue STDMETHODCALLTYPE PushUCString(const WCHAR* text) override;
    CoJSObject* STDMETHODCALLTYPE NewObject(const char* className, DWORD_PTR instance, DWORD_PTR item,
                                            bool owned) override;

    // Ends a borrowed context (its system's teardown).
    void DestroyBorrowed();

    // Copies of a string's characters into the arena: narrow (low 8 bits) and UTF-16, each
    // 0-terminated; null without memory.
    const char* CopyNarrow(JSString* string);
    const WCHAR* CopyWide(JSString* string);

private:
    CCoScript(CCoScriptSystem* system, bool borrowed) : system_(system), borrowed_(borrowed) {}
    ~CCoScript();
    void CloseOnOwnerThread() override;
    // True when script operations may run: not borrowed, set up, owner thread, system alive.
    bool Usable();
    static void Trace(JSTracer* tracer, void* self);
    // Appends `value` to the current frame; false without memory.
    bool Push(const JS::Value& value);
    // Calls `function` (`byValue`) or `name` (on "Local") with the values of the current frame.
    CoJSValue Call(const char* name, JSObject* function, bool byValue);
    // Call once Usable() has answered true.
    CoJSValue CallUsable(const char* name, JSObject* function, bool byValue);
    // Pushes the value `make` answers (nothing when it cannot be made: then undefined and no
    // call), then calls as Call does.
    template <class Make>
    CoJSValue PushThenCall(const char* name, JSObject* function, bool byValue, Make make);
    // Runs `run(cx, local)` in "Local" as an entry of the engine, with the error line when it
    // answers false. S_OK, or E_FAIL when it failed or was stopped.
    using LocalRun = bool (*)(JSContext* cx, JS::Handle<JSObject*> local, void* context);
    HRESULT RunInLocalWith(LocalRun run, void* context);
    template <class Run>
    HRESULT RunInLocal(Run run) {
        return RunInLocalWith(
            [](JSContext* cx, JS::Handle<JSObject*> local, void* context) {
                return (*static_cast<Run*>(context))(cx, local);
            },
            &run);
    }
    HRESULT ChangeLock(CoJSValue value, bool lock);
    JS::Value MakeString(const char* text);
    JS::Value MakeUCString(const WCHAR* text);
    // Ends the collection bracket of a call or EndCall: at nesting 0 a collection and a drain.
    void CollectAtNestingZero();

    std::atomic<ULONG> refs_{1};
    CCoScriptSystem* system_;
    bool borrowed_;
    DWORD stackSize_ = 0;
    std::unique_ptr<JS::PersistentRooted<JSObject*>> local_;
    // Takes the arena's position for the running hook before its first string copy.
    void MarkArenaForHook() {
        if (state_ != &idle_ && !state_->Marked()) {
            const StringArena::Mark at = arena_.Position();
            state_->mark = {at.block, at.used};
            state_->flags |= CallState::kMarked;
        }
    }

    friend class CallStateScope;
    friend struct MemberState;
    CallState idle_;  // the state outside hooks; never marked
    CallState* state_ = &idle_;
    StringArena arena_;
    bool tracing_ = false;
    // Argument frames: frame i receives the values pushed for the call at nesting i.
    struct Frame {
        std::vector<JS::Value> values;
        size_t count = 0;
    };
    std::vector<Frame> frames_;
    size_t frameIndex_ = 0;
    INT nesting_ = 0;
    bool bracketEntry_ = false;  // BeginCall opened an entry of the engine host
    std::map<DWORD, JSObject*> callbacks_;
    struct Lock {
        JS::Value value;
        size_t count;
    };
    std::unordered_map<uint64_t, Lock> locks_;  // by the value's bits (nothing moves)
    plat::com::ComPtr<ICoFileSystem> fileSystem_;
    plat::com::ComPtr<ICoUtility> utility_;
    plat::com::ComPtr<ICoReport> log_;
};

// Sets the call state of `script` to `next` for the scope's length and then restores the one
// before it, also when the callback throws; the strings the hook copied go with it (the arena
// goes back to where it was before the first). The state lives in the scope; the script points
// at it.
class CallStateScope {
public:
    CallStateScope(CCoScript* script, const CallState& next) : script_(script), state_(next), saved_(script->state_) {
        script->state_ = &state_;
    }
    ~CallStateScope() {
        script_->state_ = saved_;
        if (state_.Marked()) [[unlikely]] {
            script_->arena_.RewindIfMoved(StringArena::Mark{state_.mark.block, state_.mark.used});
        }
    }
    CallStateScope(const CallStateScope&) = delete;
    CallStateScope& operator=(const CallStateScope&) = delete;

private:
    CCoScript* script_;
    CallState state_;
    CallState* saved_;
};

// The same for a member access, as two steps around the callback (the caller restores on every
// way out, exceptions included): its state is a local of the caller and no scope object is kept
// in memory, so the script and the state before it stay in registers across the call.
struct MemberState {
    // Points `script` at `state`; the state before it, for Leave.
    static CallState* Enter(CCoScript* script, CallState* state) {
        CallState* saved = script->state_;
        script->state_ = state;
        return saved;
    }
    static void Leave(CCoScript* script, const CallState& state, CallState* saved) {
        script->state_ = saved;
        if (state.Marked()) [[unlikely]] {
            script->arena_.RewindIfMoved(StringArena::Mark{state.mark.block, state.mark.used});
        }
    }
    // Leave for a callback that threw: its state is still the script's (every inner hook
    // restored its own), so the state's address need not be kept for this way out.
    [[gnu::cold]] static void Unwind(CCoScript* script, CallState* saved) { Leave(script, *script->state_, saved); }
};

// The number readers touch no state: defined here, so the framework's own callers, which hold
// the script itself, read a value without a call.
inline double CCoScript::ValueToDouble(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    if (!value.isDouble()) return 0.0;  // the tag first: every other kind answers 0.0
    return FloatOrZero(given.bits);
}

inline INT CCoScript::ValueToInt(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    if (value.isInt32()) return value.toInt32();
    int32_t integer;
    return value.isDouble() && IntegralInt32(value.toDouble(), &integer) ? integer : 0;
}

}  // namespace velmora::script

// The script system's interfaces: how native code publishes objects and classes to JavaScript
// (ICoScriptSystem, ICoScriptObject), the hooks a publisher implements (ICoScriptSink) and the
// call context every native callback receives (ICoScriptHandler). The engine's own types never
// appear here: engine objects, compiled scripts and class records are opaque handles, and engine
// values travel as one 64-bit word. A script system and everything made from it is driven by the
// thread that made it: on another thread every operation answers RPC_E_WRONG_THREAD or its
// nothing value (null, 0, -1, undefined) and touches nothing, except AddRef, Release,
// QueryInterface, ICoScriptSystem::FindObject and ICoScriptEvent::OnObjectDestroyed, which work
// on any thread (a last Release there leaves the rest of the teardown to the owner thread).
#pragma once

#include "framework/include/velmora/base.h"

struct ICoScript;  // one running script with its own context, declared with the scripts
struct ICoScriptObject;
struct ICoScriptHandler;

// Opaque handles of engine things. Native code only passes them back to the script system; the
// binding converts them to the engine's own types.
struct CoJSObject;  // an engine object (null stands for "no object")
struct CoJSScript;  // a compiled script
struct CoJSClass;   // the class record of a published object or class

// An engine value (undefined, null, boolean, integer, number, string or object), held as the
// engine's own 64-bit encoding. Only the call context makes and reads values; native code hands
// them on unchanged.
struct CoJSValue {
    ULONGLONG bits;
};

// A native method or property callback: `self` is the pointer given when the member was defined
// (the publishing object), `handler` the call context of this call. The returned value is the
// result of the call or of the property access.
typedef CoJSValue(STDMETHODCALLTYPE* CoScriptCallback)(void* self, ICoScriptHandler* handler);

// The bytes "CoJS" read as a little-endian 32-bit value.
inline constexpr DWORD COSCRIPTRECORD_MAGIC = 0x534A6F43;

// The private record of every engine object that belongs to a published object or class. The
// class object owns its records and recycles them; an engine object is a framework object exactly
// when its private pointer names a record that starts with COSCRIPTRECORD_MAGIC. The two native
// words are pointer-sized so that they can hold the native object behind the engine object.
struct CoScriptRecord {
    DWORD magic;             // COSCRIPTRECORD_MAGIC
    void* link;              // the record's entry in its class's record list
    ICoScriptObject* owner;  // the published object or class the record belongs to
    DWORD_PTR instance;      // first native word, as a rule the native object
    DWORD_PTR item;          // second native word
    BYTE owned;              // finalization tells the sink (OnFinalize) when set and instance != 0
    BYTE nativeCreated;      // made by native creation: OnConstruct is not called
};

// {4569B5A8-890B-4DC5-BA97-0E7BD75893DC}
VELMORA_GUID(IID_ICoScriptSystem, 0x4569B5A8, 0x890B, 0x4DC5, 0xBA, 0x97, 0x0E, 0x7B, 0xD7, 0x58, 0x93, 0xDC);
// {D26AFAE9-DBE5-4DBA-BDF2-3FBCD1A7B048}
VELMORA_GUID(IID_ICoScriptEvent, 0xD26AFAE9, 0xDBE5, 0x4DBA, 0xBD, 0xF2, 0x3F, 0xBC, 0xD1, 0xA7, 0xB0, 0x48);
// {6E9A7768-CD2C-40B8-8721-0507EE3493DC}
VELMORA_GUID(IID_ICoScriptObject, 0x6E9A7768, 0xCD2C, 0x40B8, 0x87, 0x21, 0x05, 0x07, 0xEE, 0x34, 0x93, 0xDC);
// {3721C717-1983-492C-93A8-53ECCA357B6B}
VELMORA_GUID(IID_ICoScriptSink, 0x3721C717, 0x1983, 0x492C, 0x93, 0xA8, 0x53, 0xEC, 0xCA, 0x35, 0x7B, 0x6B);
// {C880CC16-85C0-4A63-B6CA-B08063EAD532}
VELMORA_GUID(IID_ICoScript, 0xC880CC16, 0x85C0, 0x4A63, 0xB6, 0xCA, 0xB0, 0x80, 0x63, 0xEA, 0xD5, 0x32);
// {946B0009-D12F-4E83-99D7-EA38965ED1CD}
VELMORA_GUID(IID_ICoScriptHandler, 0x946B0009, 0xD12F, 0x4E83, 0x99, 0xD7, 0xEA, 0x38, 0x96, 0x5E, 0xD1, 0xCD);

// The hooks of a publisher, one sink for all the objects and classes it publishes (told apart by
// the handler's tag and class). Each receives the call context of the engine call.
struct ICoScriptSink : IUnknown {
    // Script code ran `new` on one of the sink's classes. The sink may make the native instance
    // and store it with the handler's SetInstance and SetItem; a failure makes `new` fail.
    virtual HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler* handler) = 0;

    // An owned engine object with a non-zero instance word is being finalized: the sink releases
    // the native instance (GetInstance, GetTag). The answer is not consulted.
    virtual HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler* handler) = 0;

    // A native object field was assigned an object of its own class; argument 0 is the new
    // object, argument 1 the field's present value. The answer is not consulted.
    virtual HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler* handler) = 0;
};

// One published object or class. Definitions go on its own engine object (for a class, the
// prototype, so every instance sees them). Names given to CreateObject are copied. Every Define*
// answers S_OK, E_FAIL when the engine refuses the name or the property (or the object is no
// longer published), E_OUTOFMEMORY when a value or a table entry cannot be made, and
// RPC_E_WRONG_THREAD on another thread, where the getters answer null, 0 or -1. When the last
// interface reference goes the object is withdrawn at once: its instances still in the engine are
// finalized (OnFinalize) and detached, its methods then give undefined and `new` fails.
struct ICoScriptObject : IUnknown {
    // Publishes a child with this object's engine object as parent, through the owning system's
    // CreateObject (names stay unique per system). Out null first; one reference on success.
    virtual HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, ICoScriptSink* sink, const char* name,
                                                   INT tag, bool isClass) = 0;

    // The object's class record.
    virtual CoJSClass* STDMETHODCALLTYPE GetClass() = 0;

    // The tag given at publication.
    virtual INT STDMETHODCALLTYPE GetTag() = 0;

    // The name given at publication (the object's own copy).
    virtual const char* STDMETHODCALLTYPE GetName() = 0;

    // The item word of its own engine object's record; 0 when none.
    virtual DWORD_PTR STDMETHODCALLTYPE GetItem() = 0;

    // Its engine object: the prototype of a class, the object itself otherwise.
    virtual CoJSObject* STDMETHODCALLTYPE GetJSObject() = 0;

    // The instance word of its own engine object's record; 0 when none.
    virtual DWORD_PTR STDMETHODCALLTYPE GetInstance() = 0;

    // A read-only constant holding a copy of the narrow text (null: the empty string).
    virtual HRESULT STDMETHODCALLTYPE DefineString(const char* name, const char* text) = 0;

    // A read-only boolean constant.
    virtual HRESULT STDMETHODCALLTYPE DefineBool(const char* name, bool value) = 0;

    // A read-only number constant.
    virtual HRESULT STDMETHODCALLTYPE DefineDouble(const char* name, double value) = 0;

    // A read-only integer constant (the whole 32-bit range).
    virtual HRESULT STDMETHODCALLTYPE DefineInt(const char* name, INT value) = 0;

    // A read-only constant holding the engine value as given.
    virtual HRESULT STDMETHODCALLTYPE DefineValue(const char* name, CoJSValue value) = 0;

    // A read-only constant holding a 2-byte-aligned native pointer as an engine private value.
    virtual HRESULT STDMETHODCALLTYPE DefinePrivate(const char* name, void* pointer) = 0;

    // A read-only constant holding a copy of the wide text (null: the empty string).
    virtual HRESULT STDMETHODCALLTYPE DefineUCString(const char* name, const WCHAR* text) = 0;

    // A property stored in native memory at the record's instance word plus `offset` (any
    // alignment), converted by the type code `fieldType`; assignable when `writable`. Types and
    // their native layout: 0 and 7 a 32-bit signed integer, 1 a byte read as a boolean, 2 an
    // unsigned byte, 3 a signed byte, 4 a double, 5 a float, 6 a 16-byte GUID (read as its
    // 38-character registry text, assigned from that text only), 8 a pointer to 0-terminated wide
    // text and 9 to narrow text (an assignment stores a copy the binding owns and frees when the
    // field is assigned again through script or the object is finalized; the publisher reads it
    // and never frees it), 10 and 11 an 8-byte engine value the publisher keeps (undefined, null
    // or an object it has locked): assigning an object of the same class copies its instance word
    // into the stored object's record (10) or calls the class's OnAssign (11); the stored value
    // never changes. A read of an object whose instance word is 0 gives undefined; a write to it,
    // or to a read-only field, ends the running script without a report line. S_OK; E_INVALIDARG
    // for a type above 11.
    virtual HRESULT STDMETHODCALLTYPE DefineField(const char* name, DWORD fieldType, DWORD offset,
                                                  bool writable) = 0;

    // A method served by `callback` with `self`.
    virtual HRESULT STDMETHODCALLTYPE DefineMethod(const char* name, void* self, CoScriptCallback callback) = 0;

    // A property served by `callback` with `self` for reading and writing (the handler's
    // IsGetter tells which).
    virtual HRESULT STDMETHODCALLTYPE DefineProperty(const char* name, void* self, CoScriptCallback callback) = 0;

    // Sets the item word of its own record. S_OK; E_FAIL when it has none.
    virtual HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR item) = 0;

    // Sets the instance word of its own record. S_OK; E_FAIL when it has none.
    virtual HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR instance) = 0;
};

// A script system: one engine runtime with its "Global" object (reached by QueryInterface for
// ICoScriptObject), the name map of published objects, and compiled scripts.
struct ICoScriptSystem : IUnknown {
    // Compiles the file at `path` (through the framework file system, each byte one character)
    // against "Global" and stores it in *out (null first); destroy it with DestroyScript. S_OK;
    // E_OUTOFMEMORY when the data cannot be loaded; E_FAIL when compiling fails; the file
    // system's failure when the file cannot be opened.
    virtual HRESULT STDMETHODCALLTYPE CompileFile(CoJSScript** out, const WCHAR* path) = 0;

    // Publishes an object (or, with isClass, a constructible class) named `name` under the engine
    // object `parent` ("Global" when null) with `sink` (no reference) and `tag`; *out (null
    // first) receives one reference. E_FAIL when the name is null, already published or the
    // definition fails; E_OUTOFMEMORY.
    virtual HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, CoJSObject* parent, ICoScriptSink* sink,
                                                   const char* name, INT tag, bool isClass) = 0;

    // A new script with `stackSize` bytes of engine stack in *out (null first).
    virtual HRESULT STDMETHODCALLTYPE CreateScript(ICoScript** out, DWORD stackSize) = 0;

    // Destroys a compiled script. S_OK; E_FAIL for null.
    virtual HRESULT STDMETHODCALLTYPE DestroyScript(CoJSScript* script) = 0;

    // A new script that has run the file at `path` (may be null: an empty script). S_OK; E_FAIL
    // when it does not compile or throws; the loader's failure.
    virtual HRESULT STDMETHODCALLTYPE LoadScript(ICoScript** out, const WCHAR* path, DWORD stackSize) = 0;

    // The tag of the object's class; -1 when it is no framework object (null included).
    virtual INT STDMETHODCALLTYPE GetObjectTag(CoJSObject* object) = 0;

    // The item word of the object's record; 0 when it has none.
    virtual DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject* object) = 0;

    // The instance word of the object's record; 0 when it has none.
    virtual DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject* object) = 0;

    // The published object `name` in *out (null first) with one reference. S_OK; E_NOINTERFACE
    // when the name (or null) is not published.
    virtual HRESULT STDMETHODCALLTYPE FindObject(ICoScriptObject** out, const char* name) = 0;

    // Sets the item word of the object's record. S_OK; E_FAIL when it is no framework object.
    virtual HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject* object, DWORD_PTR item) = 0;

    // Sets the instance word of the object's record. S_OK; E_FAIL when it is no framework object.
    virtual HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject* object, DWORD_PTR instance) = 0;
};

// How a published object tells its system that it goes away.
struct ICoScriptEvent : IUnknown {
    // Removes `name` from the name map (the object is not consulted). S_OK when it was there,
    // E_NOINTERFACE when not.
    virtual HRESULT STDMETHODCALLTYPE OnObjectDestroyed(ICoScriptObject* object, const char* name) = 0;
};

// The call context of one native call (method, property access, sink hook): its arguments with
// fixed conversion rules, the value makers, the native words of the object it runs on and the
// class it runs for. Valid only during the call it was handed to, on the script's thread.
//
// The argument getters answer true and write *out when argument `index` exists and is of a kind
// they accept; otherwise they answer false and leave *out untouched. A number counts as an
// integer when it is integral and within the 32-bit range, whatever form the engine holds it in
// (so -2.0 gives -2 exactly); other numbers are rounded as (d + 0.5) truncated toward zero, and
// NaN, the infinities and results beyond the 32-bit range give -2147483648. Strings convert from
// their own UTF-16 characters as the platform's variant conversion does (a character beyond
// ASCII makes the conversion fail).
struct ICoScriptHandler : IUnknown {
    // The number of arguments: 0 for property reads, 1 for property writes, 2 for OnAssign, the
    // caller's count for methods and construction.
    virtual UINT STDMETHODCALLTYPE GetArgCount() = 0;

    // Undefined.
    virtual CoJSValue STDMETHODCALLTYPE VoidValue() = 0;

    // A new string of the narrow text, each byte one character (null: empty); undefined without
    // memory.
    virtual CoJSValue STDMETHODCALLTYPE NewString(const char* text) = 0;

    // A boolean.
    virtual CoJSValue STDMETHODCALLTYPE BoolValue(bool value) = 0;

    // A new number; undefined without memory.
    virtual CoJSValue STDMETHODCALLTYPE DoubleValue(double value) = 0;

    // A new number of the widened float; undefined without memory.
    virtual CoJSValue STDMETHODCALLTYPE FloatValue(FLOAT value) = 0;

    // An integer; the whole 32-bit range survives.
    virtual CoJSValue STDMETHODCALLTYPE IntValue(INT value) = 0;

    // The object as a value (null gives null).
    virtual CoJSValue STDMETHODCALLTYPE ObjectValue(CoJSObject* object) = 0;

    // A new string of the wide text (null: empty); undefined without memory.
    virtual CoJSValue STDMETHODCALLTYPE NewUCString(const WCHAR* text) = 0;

    // The tag of the class the call runs for.
    virtual INT STDMETHODCALLTYPE GetTag() = 0;

    // The name of the class the call runs for.
    virtual const char* STDMETHODCALLTYPE GetClassName() = 0;

    // A string argument's narrow text (each character's low 8 bits), a copy valid until the hook
    // returns; "" when the engine cannot copy it.
    virtual bool STDMETHODCALLTYPE GetArgString(UINT index, const char** out) = 0;

    // An integer, number, boolean or convertible string as a boolean.
    virtual bool STDMETHODCALLTYPE GetArgBool(UINT index, bool* out) = 0;

    // An integer, number, boolean or convertible string as its low 8 bits.
    virtual bool STDMETHODCALLTYPE GetArgChar(UINT index, signed char* out) = 0;

    // An integer, number, boolean or convertible string as a double.
    virtual bool STDMETHODCALLTYPE GetArgDouble(UINT index, double* out) = 0;

    // An integer, number, boolean or convertible string as a float.
    virtual bool STDMETHODCALLTYPE GetArgFloat(UINT index, FLOAT* out) = 0;

    // An integer, number, boolean or convertible string as an integer.
    virtual bool STDMETHODCALLTYPE GetArgInt(UINT index, INT* out) = 0;

    // Any argument unchanged.
    virtual bool STDMETHODCALLTYPE GetArgValue(UINT index, CoJSValue* out) = 0;

    // Any object value, null included.
    virtual bool STDMETHODCALLTYPE GetArgObject(UINT index, CoJSObject** out) = 0;

    // A function object (null and other objects answer false).
    virtual bool STDMETHODCALLTYPE GetArgFunction(UINT index, CoJSObject** out) = 0;

    // For an object value, the instance word of its record (0 without one, and for null).
    virtual bool STDMETHODCALLTYPE GetArgInstance(UINT index, DWORD_PTR* out) = 0;

    // A string argument's characters, 0-terminated: a copy valid until the hook returns. False
    // also when the engine cannot copy it.
    virtual bool STDMETHODCALLTYPE GetArgUCString(UINT index, const WCHAR** out) = 0;

    // The item word of the current record (the object the call runs on).
    virtual DWORD_PTR STDMETHODCALLTYPE GetItem() = 0;

    // The instance word of the current record.
    virtual DWORD_PTR STDMETHODCALLTYPE GetInstance() = 0;

    // As ICoScriptSystem::GetObjectTag of the owning system.
    virtual INT STDMETHODCALLTYPE GetObjectTag(CoJSObject* object) = 0;

    // As ICoScriptSystem::GetObjectItem.
    virtual DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject* object) = 0;

    // As ICoScriptSystem::GetObjectInstance.
    virtual DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject* object) = 0;

    // The running script's ICoScript in *out with one reference added. S_OK. A hook that runs
    // outside any script (finalization at a safe point) gets an empty script: its calls answer
    // undefined and Evaluate E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE GetScript(ICoScript** out) = 0;

    // False while a property write is served, true otherwise.
    virtual bool STDMETHODCALLTYPE IsGetter() = 0;

    // Sets the item word of the current record. S_OK.
    virtual HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR item) = 0;

    // Sets the instance word of the current record. S_OK.
    virtual HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR instance) = 0;

    // As ICoScriptSystem::SetObjectItem.
    virtual HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject* object, DWORD_PTR item) = 0;

    // As ICoScriptSystem::SetObjectInstance.
    virtual HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject* object, DWORD_PTR instance) = 0;
};

// One script: a "Local" of its own on its system (top-level `var` and `function` of its text land
// there, free names resolve through "Global"), argument frames, a callback map, a lock table and a
// nesting counter. Native code runs text and compiled scripts in it, calls its functions with
// values pushed beforehand, and decides when collection runs: a full collection follows the end
// of every outermost native-to-script call (BeginCall/EndCall bracket several). Values handed
// out are unprotected: a caller that keeps one across further engine work locks it. A failing
// call writes one report line to the framework log at once, also when nested, and the caller's
// script goes on; a stop of the watchdog ends every level. Thread rules as the script system's.
struct ICoScript : IUnknown {
    // Calls the "Local" function `name` (own or inherited; "Global" is not searched) with the
    // values pushed since the last call and "Local" as `this`. Its result, or undefined on failure
    // (one report line). The variants push their value first; a value that cannot be made
    // answers undefined at once and calls nothing.
    virtual CoJSValue STDMETHODCALLTYPE CallFunction(const char* name) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionString(const char* name, const char* text) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionBool(const char* name, bool value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionDouble(const char* name, double value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionInt(const char* name, INT value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionValue(const char* name, CoJSValue value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionObject(const char* name, CoJSObject* object) = 0;
    virtual CoJSValue STDMETHODCALLTYPE CallFunctionUCString(const char* name, const WCHAR* text) = 0;

    // As CallFunction, calling the function object `function` (from GetFunction, GetCallback or
    // GetArgFunction); a null or non-function object fails with one report line.
    virtual CoJSValue STDMETHODCALLTYPE Invoke(CoJSObject* function) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeString(CoJSObject* function, const char* text) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeBool(CoJSObject* function, bool value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeDouble(CoJSObject* function, double value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeInt(CoJSObject* function, INT value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeValue(CoJSObject* function, CoJSValue value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeObject(CoJSObject* function, CoJSObject* object) = 0;
    virtual CoJSValue STDMETHODCALLTYPE InvokeUCString(CoJSObject* function, const WCHAR* text) = 0;

    // Runs the text in "Local" (no file name). S_OK; E_FAIL for null or empty text (the engine is
    // not touched), a compile error or an uncaught exception (one report line).
    virtual HRESULT STDMETHODCALLTYPE Evaluate(const WCHAR* text) = 0;

    // Runs a compiled script of this script's system in "Local"; it stays the caller's. S_OK;
    // E_FAIL when it throws; E_HANDLE for null; E_INVALIDARG for a handle the system never made.
    virtual HRESULT STDMETHODCALLTYPE Execute(CoJSScript* script) = 0;

    // S_OK; does nothing.
    virtual HRESULT STDMETHODCALLTYPE Reserved() = 0;

    // The function a script stored under `id` with "script".SetCallback, or null.
    virtual CoJSObject* STDMETHODCALLTYPE GetCallback(DWORD id) = 0;

    // Raises the nesting counter and answers it.
    virtual INT STDMETHODCALLTYPE BeginCall() = 0;

    // Lowers the nesting counter and answers it; a full collection runs when it drops from 1 to 0
    // (below 0 nothing runs).
    virtual INT STDMETHODCALLTYPE EndCall() = 0;

    // Protects an object or string from collection (counted; each lock wants its unlock; every
    // lock ends with the script). S_OK, also for null and for non-integral numbers, which need no
    // protection; E_FAIL for integers, booleans and undefined. Unlocking what is not locked
    // answers S_OK and changes nothing. LockValue and UnlockValue are the same operations.
    virtual HRESULT STDMETHODCALLTYPE LockObject(CoJSValue value) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockObject(CoJSValue value) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockValue(CoJSValue value) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockValue(CoJSValue value) = 0;

    // The function object of the "Local" property `name` (for Invoke); null and one report line
    // when it is missing or no function.
    virtual CoJSObject* STDMETHODCALLTYPE GetFunction(const char* name) = 0;

    // The readers never convert between kinds; integral numbers within the 32-bit range count as
    // integers. Strings come as copies valid until the hook returns when read inside one, else
    // until the script's next outermost call ends or the script is released.
    // A string's narrow text (low 8 bits; "" when it cannot be copied); null for other values.
    virtual const char* STDMETHODCALLTYPE ValueToString(CoJSValue value) = 0;
    // True only for the boolean true.
    virtual bool STDMETHODCALLTYPE ValueIsTrue(CoJSValue value) = 0;
    // A non-integral number as it is; 0.0 for integers and everything else.
    virtual double STDMETHODCALLTYPE ValueToDouble(CoJSValue value) = 0;
    // An integer as it is; 0 for other numbers and everything else.
    virtual INT STDMETHODCALLTYPE ValueToInt(CoJSValue value) = 0;
    // The instance word of a framework object; 0 otherwise.
    virtual DWORD_PTR STDMETHODCALLTYPE ValueToInstance(CoJSValue value) = 0;
    // A string's characters, 0-terminated; null for other values or when it cannot be copied.
    virtual const WCHAR* STDMETHODCALLTYPE ValueToUCString(CoJSValue value) = 0;
    // False for null and undefined only.
    virtual bool STDMETHODCALLTYPE ValueIsDefined(CoJSValue value) = 0;

    // Native creation: a new instance of the published class `className` (or `cls`) of this
    // script's system, with the class's prototype and a record {instance, item, owned} marked
    // natively created (OnConstruct is not called). Null for a plain object, "Global", a withdrawn
    // or unknown class, or without memory. The object is unprotected.
    virtual CoJSObject* STDMETHODCALLTYPE CreateObjectByName(const char* className, DWORD_PTR instance,
                                                             DWORD_PTR item, bool owned) = 0;
    virtual CoJSObject* STDMETHODCALLTYPE CreateObject(ICoScriptObject* cls, DWORD_PTR instance, DWORD_PTR item,
                                                       bool owned) = 0;
    // Native creation with item 0 and owned off, then pushed; undefined and nothing pushed when
    // it fails.
    virtual CoJSValue STDMETHODCALLTYPE PushNewObject(ICoScriptObject* cls, DWORD_PTR instance) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushNewObjectByName(const char* className, DWORD_PTR instance) = 0;

    // Pushes a value for the next call and answers it; pushed values stay protected until that
    // call ends. Text is copied (narrow text each byte one character; null gives ""); a value
    // that cannot be made answers undefined and pushes nothing.
    virtual CoJSValue STDMETHODCALLTYPE PushString(const char* text) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushBool(bool value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushDouble(double value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushInt(INT value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushValue(CoJSValue value) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushObject(CoJSObject* object) = 0;
    virtual CoJSValue STDMETHODCALLTYPE PushUCString(const WCHAR* text) = 0;

    // The same operation as CreateObjectByName.
    virtual CoJSObject* STDMETHODCALLTYPE NewObject(const char* className, DWORD_PTR instance, DWORD_PTR item,
                                                    bool owned) = 0;
};

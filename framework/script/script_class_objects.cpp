// Unstarted script objects for the class map: the interfaces with nothing behind them.
#include "framework/script/script_class_objects.h"

#include <js/Value.h>

#include "framework/include/velmora/script.h"
#include "platform/com/factory.h"
#include "platform/com/object.h"

namespace velmora::script {
namespace {

using plat::com::Entry;

// Four class objects hand out script stubs that have no engine behind them. Each public function
// at the end passes its request to a ClassFactory for one stub type, and the factory makes that
// type under the kAggregatedOnly rule. A stub method answers at once from a constant and keeps
// nothing, apart from the call nesting count of the script stub. Methods that return an interface
// through an out pointer go through NullOut, so a caller who ignores the result still finds null
// there.
template <class T>
HRESULT NullOut(T** out) {
    // A null `out` is tolerated: nothing is written and the caller still gets E_FAIL. Otherwise
    // the pointer is cleared, so a stale value is never taken for a new object.
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
}

// An unstarted script system; `kKind` tells the system (0) from the operator (1).
template <int kKind>
class CUnstartedScriptSystem final
    : public plat::com::Object<CUnstartedScriptSystem<kKind>, Entry<ICoScriptSystem, IID_ICoScriptSystem>,
                               Entry<ICoScriptSink, IID_ICoScriptSink>> {
public:
    // Goes with kAggregatedOnly below: the class object makes this type only under an outer
    // object, so the type has to accept one.
    static constexpr bool kAggregatable = true;

    // The path is not looked at, so a null path and a valid one get the same answer.
    HRESULT STDMETHODCALLTYPE CompileFile(CoJSScript** out, const WCHAR*) override { return NullOut(out); }
    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, CoJSObject*, ICoScriptSink*, const char*, INT,
                                           bool) override {
        return NullOut(out);
    }
    HRESULT STDMETHODCALLTYPE CreateScript(ICoScript** out, DWORD) override { return NullOut(out); }
    HRESULT STDMETHODCALLTYPE DestroyScript(CoJSScript*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE LoadScript(ICoScript** out, const WCHAR*, DWORD) override { return NullOut(out); }
    // -1 rather than 0 means that there is no tag. A handler reports a withdrawn class with the
    // same number.
    INT STDMETHODCALLTYPE GetObjectTag(CoJSObject*) override { return -1; }
    // Items and instances are plain words, so a caller cannot tell this 0 from a stored 0.
    DWORD_PTR STDMETHODCALLTYPE GetObjectItem(CoJSObject*) override { return 0; }
    DWORD_PTR STDMETHODCALLTYPE GetObjectInstance(CoJSObject*) override { return 0; }
    HRESULT STDMETHODCALLTYPE FindObject(ICoScriptObject** out, const char*) override {
        // The E_FAIL from NullOut is dropped on purpose: only the clearing of `out` is wanted, and
        // the lookup reports its own code.
        NullOut(out);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetObjectItem(CoJSObject*, DWORD_PTR) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetObjectInstance(CoJSObject*, DWORD_PTR) override { return E_FAIL; }
    // Of the three sink notifications only construction is refused. The other two have nothing to
    // release or copy, so they report success and the handler is not read.
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler*) override { return S_OK; }
};

// An unpublished script object: no engine object, no record, no system.
class CUnstartedScriptObject final
    : public plat::com::Object<CUnstartedScriptObject, Entry<ICoScriptObject, IID_ICoScriptObject>> {
public:
    static constexpr bool kAggregatable = true;

    HRESULT STDMETHODCALLTYPE CreateObject(ICoScriptObject** out, ICoScriptSink*, const char*, INT, bool) override {
        return NullOut(out);
    }
    CoJSClass* STDMETHODCALLTYPE GetClass() override { return nullptr; }
    INT STDMETHODCALLTYPE GetTag() override { return -1; }
    // Null, not an empty string: a caller has to test it before using it as text.
    const char* STDMETHODCALLTYPE GetName() override { return nullptr; }
    DWORD_PTR STDMETHODCALLTYPE GetItem() override { return 0; }
    CoJSObject* STDMETHODCALLTYPE GetJSObject() override { return nullptr; }
    DWORD_PTR STDMETHODCALLTYPE GetInstance() override { return 0; }
    HRESULT STDMETHODCALLTYPE DefineString(const char*, const char*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineBool(const char*, bool) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineDouble(const char*, double) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineInt(const char*, INT) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineValue(const char*, CoJSValue) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefinePrivate(const char*, void*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineUCString(const char*, const WCHAR*) override { return E_FAIL; }
    // The type code is not checked here. A code of 12 gives E_FAIL, where
    // CCoScriptObject::DefineField answers E_INVALIDARG for anything above 11.
    HRESULT STDMETHODCALLTYPE DefineField(const char*, DWORD, DWORD, bool) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineMethod(const char*, void*, CoScriptCallback) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE DefineProperty(const char*, void*, CoScriptCallback) override { return E_FAIL; }
    // Nothing is stored, so GetItem still answers 0 afterwards. SetInstance and GetInstance behave
    // the same way.
    HRESULT STDMETHODCALLTYPE SetItem(DWORD_PTR) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetInstance(DWORD_PTR) override { return E_FAIL; }
};

// A script without a system: every call answers undefined, null, 0 or a failure.
class CUnstartedScript final : public plat::com::Object<CUnstartedScript, Entry<ICoScript, IID_ICoScript>> {
public:
    static constexpr bool kAggregatable = true;

    // Wraps the engine's own bit pattern for undefined, which needs no context. A zero-filled
    // CoJSValue would not do, since all-zero bits read as the number 0.
    static CoJSValue Undefined() { return CoJSValue{JS::UndefinedValue().asRawBits()}; }

    // The call family has no HRESULT, so a caller cannot tell this answer from a function that ran
    // and returned undefined.
    CoJSValue STDMETHODCALLTYPE CallFunction(const char*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionString(const char*, const char*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionBool(const char*, bool) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionDouble(const char*, double) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionInt(const char*, INT) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionValue(const char*, CoJSValue) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionObject(const char*, CoJSObject*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE CallFunctionUCString(const char*, const WCHAR*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE Invoke(CoJSObject*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeString(CoJSObject*, const char*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeBool(CoJSObject*, bool) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeDouble(CoJSObject*, double) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeInt(CoJSObject*, INT) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeValue(CoJSObject*, CoJSValue) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeObject(CoJSObject*, CoJSObject*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE InvokeUCString(CoJSObject*, const WCHAR*) override { return Undefined(); }
    HRESULT STDMETHODCALLTYPE Evaluate(const WCHAR*) override { return E_FAIL; }
    // The handle is only compared with null, never followed: null gives E_HANDLE, and any other
    // pointer gives E_FAIL.
    HRESULT STDMETHODCALLTYPE Execute(CoJSScript* script) override { return script == nullptr ? E_HANDLE : E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved() override { return S_OK; }
    CoJSObject* STDMETHODCALLTYPE GetCallback(DWORD) override { return nullptr; }
    // Returns the depth after the change. Begin, Begin, End, End on a new object answers 1, 2, 1,
    // 0.
    INT STDMETHODCALLTYPE BeginCall() override { return ++nesting_; }
    INT STDMETHODCALLTYPE EndCall() override { return --nesting_; }
    // No lock is taken, so a value passed here is not protected from collection, and there is
    // nothing for UnlockObject to undo.
    HRESULT STDMETHODCALLTYPE LockObject(CoJSValue) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnlockObject(CoJSValue) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE LockValue(CoJSValue) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnlockValue(CoJSValue) override { return E_FAIL; }
    CoJSObject* STDMETHODCALLTYPE GetFunction(const char*) override { return nullptr; }
    const char* STDMETHODCALLTYPE ValueToString(CoJSValue) override { return nullptr; }
    // False for every value, true itself included, because the bits are not examined.
    bool STDMETHODCALLTYPE ValueIsTrue(CoJSValue) override { return false; }
    double STDMETHODCALLTYPE ValueToDouble(CoJSValue) override { return 0.0; }
    INT STDMETHODCALLTYPE ValueToInt(CoJSValue) override { return 0; }
    DWORD_PTR STDMETHODCALLTYPE ValueToInstance(CoJSValue) override { return 0; }
    const WCHAR* STDMETHODCALLTYPE ValueToUCString(CoJSValue) override { return nullptr; }
    bool STDMETHODCALLTYPE ValueIsDefined(CoJSValue) override { return false; }
    CoJSObject* STDMETHODCALLTYPE CreateObjectByName(const char*, DWORD_PTR, DWORD_PTR, bool) override {
        return nullptr;
    }
    CoJSObject* STDMETHODCALLTYPE CreateObject(ICoScriptObject*, DWORD_PTR, DWORD_PTR, bool) override {
        return nullptr;
    }
    CoJSValue STDMETHODCALLTYPE PushNewObject(ICoScriptObject*, DWORD_PTR) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushNewObjectByName(const char*, DWORD_PTR) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushString(const char*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushBool(bool) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushDouble(double) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushInt(INT) override { return Undefined(); }
    // Even a ready-made value is not passed back: the result is undefined whatever comes in.
    CoJSValue STDMETHODCALLTYPE PushValue(CoJSValue) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushObject(CoJSObject*) override { return Undefined(); }
    CoJSValue STDMETHODCALLTYPE PushUCString(const WCHAR*) override { return Undefined(); }
    CoJSObject* STDMETHODCALLTYPE NewObject(const char*, DWORD_PTR, DWORD_PTR, bool) override { return nullptr; }

private:
    // Belongs to one script object and starts at 0. BeginCall and EndCall are its only users, and
    // no other answer depends on it.
    INT nesting_ = 0;
};

// One policy shared by all four class objects, so a change here changes how each of them creates
// its objects.
constexpr auto kAggregatedOnly = plat::com::FactoryCreation::kAggregatedOnly;

}  // namespace

// `iid` names the interface wanted on the class object itself, not on the script object it will
// make later.
HRESULT CoScriptObjectClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CUnstartedScriptObject, kAggregatedOnly>::GetClassObject(iid, out);
}

HRESULT CoScriptClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CUnstartedScript, kAggregatedOnly>::GetClassObject(iid, out);
}

// The template arguments 0 and 1 give the system and the operator separate types, and so separate
// factories. No method reads kKind, so both answer alike.
HRESULT CoScriptSystemClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CUnstartedScriptSystem<0>, kAggregatedOnly>::GetClassObject(iid, out);
}

HRESULT CoScriptSystemOperatorClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CUnstartedScriptSystem<1>, kAggregatedOnly>::GetClassObject(iid, out);
}

}  // namespace velmora::script

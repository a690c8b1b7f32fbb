// Native fields: properties whose value lives in the native object at the record's instance word
// plus an offset, read and written through memcpy (any alignment) and converted by a type code
// with the call context's argument rules.
#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>

#include <cstring>
#include <new>

#include "framework/script/script.h"
#include "framework/script/script_binding.h"
#include "framework/script/script_object.h"
#include "framework/script/script_system.h"
#include "framework/script/script_values.h"
#include "platform/com/guid_text.h"

namespace velmora::script {

namespace {

constexpr DWORD kLastFieldType = 11;

template <class T>
T Load(const ScriptRecord* record, DWORD offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(record->pub.instance) + offset, sizeof(T));
    return value;
}

template <class T>
void Store(ScriptRecord* record, DWORD offset, const T& value) {
    std::memcpy(reinterpret_cast<char*>(record->pub.instance) + offset, &value, sizeof(T));
}

// The engine value of a field; false without memory.
bool ReadField(JSContext* cx, const ScriptRecord* record, const MemberTie& field,
               JS::MutableHandle<JS::Value> out) {
    JSString* text = nullptr;
    switch (field.fieldType) {
        case 0:
        case 7: out.setInt32(Load<int32_t>(record, field.offset)); return true;
        case 1: out.setBoolean(Load<uint8_t>(record, field.offset) != 0); return true;
        case 2: out.setInt32(Load<uint8_t>(record, field.offset)); return true;
        case 3: out.setInt32(Load<int8_t>(record, field.offset)); return true;
        case 4: out.set(JS::CanonicalizedDoubleValue(Load<double>(record, field.offset))); return true;
        case 5: out.set(JS::CanonicalizedDoubleValue(static_cast<double>(Load<float>(record, field.offset)))); return true;
        case 6: {
            const std::u16string registry = plat::GuidToString(Load<GUID>(record, field.offset));
            text = JS_NewUCStringCopyN(cx, registry.data(), registry.size());
            break;
        }
        case 8: {
            const auto* chars = Load<const WCHAR*>(record, field.offset);
            text = JS_NewUCStringCopyZ(cx, chars != nullptr ? chars : u"");
            break;
        }
        case 9: {
            const auto* chars = Load<const char*>(record, field.offset);
            text = JS_NewStringCopyZ(cx, chars != nullptr ? chars : "");
            break;
        }
        default: return binding::Adopt(cx, CoJSValue{Load<ULONGLONG>(record, field.offset)}, out);
    }
    if (text == nullptr) return false;
    out.setString(text);
    return true;
}

bool ScriptFieldGet(JSContext* cx, unsigned argc, JS::Value* vp) {
    const binding::MemberCall args{argc, vp};
    const MemberTie* field = binding::TieOfCall(args);
    EngineHost* host = field->host;  // the host of this thread's context
    try {
        if (host->HasQueued()) [[unlikely]] host->Drain();
        ScriptRecord* record = binding::MemberRecordOf(args, field);
        args.rval().setUndefined();
        // No record, another class, a withdrawn class or no native object: the access passes.
        if (record == nullptr || record->pub.instance == 0) [[unlikely]] return true;
        if (!ReadField(cx, record, *field, args.rval())) [[unlikely]] {
            JS_ClearPendingException(cx);
            args.rval().setUndefined();
        }
        return true;
    } catch (...) {
        args.rval().setUndefined();
        return !host->Stopping();
    }
}

// Copies `length` units of text (with room for its 0) into the record's own copy for `offset`,
// replacing the copy before; the new address, or null without memory.
template <class Char>
Char* KeepCopy(ScriptRecord* record, DWORD offset, const Char* text, size_t length) {
    try {
        if (record->fieldCopies == nullptr) record->fieldCopies = std::make_unique<std::map<DWORD, std::unique_ptr<char[]>>>();
        auto copy = std::unique_ptr<char[]>(new char[(length + 1) * sizeof(Char)]);
        std::memcpy(copy.get(), text, (length + 1) * sizeof(Char));
        auto* address = reinterpret_cast<Char*>(copy.get());
        (*record->fieldCopies)[offset] = std::move(copy);  // the old copy goes after the new one is in
        return address;
    } catch (...) {
        return nullptr;
    }
}

// Types 10 and 11: only an object of the same class as the stored one changes anything.
void AssignObject(JSContext* cx, CCoScript* context, ScriptRecord* record, const MemberTie& field) {
    CoJSObject* given = nullptr;
    if (!context->GetArgObject(0, &given) || given == nullptr) return;
    const JS::Value stored = JS::Value::fromRawBits(Load<ULONGLONG>(record, field.offset));
    if (!stored.isObject()) return;
    ScriptRecord* storedRecord = RecordOf(&stored.toObject());
    ScriptRecord* givenRecord = RecordOf(reinterpret_cast<JSObject*>(given));
    if (storedRecord == nullptr || givenRecord == nullptr || storedRecord->cls != givenRecord->cls ||
        givenRecord->cls->Withdrawn()) {
        return;
    }
    if (field.fieldType == 10) {
        storedRecord->pub.instance = givenRecord->pub.instance;
        return;
    }
    CCoScriptObject* cls = givenRecord->cls;
    if (cls->Sink() == nullptr) return;
    JS::RootedValueArray<2> pair(cx);
    pair[0].setObject(*reinterpret_cast<JSObject*>(given));
    pair[1].set(stored);
    // The sink may withdraw the value's class or the holder's (whose record this is): both stay
    // in memory until it returns, and nothing of the record is touched after it.
    RecordRefHold holdValueClass(cls);
    RecordRefHold holdHolderClass(record->cls);
    CallStateScope scope(context, CallState{cls, record, pair.begin(), 2, true});
    cls->Sink()->OnAssign(context);
}

// Numbers and booleans (types 0 to 5 and 7) convert straight from the assigned value with the
// getters' rules: no hook runs, so no call state is needed. False for the other types.
bool WriteScalarField(JSContext* cx, const JS::Value& assigned, ScriptRecord* record,
                      const MemberTie& field) {
    switch (field.fieldType) {
        case 0:
        case 7: {
            int32_t value;
            if (ConvertToInt(cx, assigned, &value)) Store(record, field.offset, value);
            return true;
        }
        case 1: {
            bool value;
            if (ConvertToBool(cx, assigned, &value)) Store<uint8_t>(record, field.offset, value ? 1 : 0);
            return true;
        }
        case 2:
        case 3: {
            signed char value;
            if (ConvertToChar(cx, assigned, &value)) Store(record, field.offset, value);
            return true;
        }
        case 4: {
            double value;
            if (ConvertToDouble(cx, assigned, &value)) Store(record, field.offset, value);
            return true;
        }
        case 5: {
            float value;
            if (ConvertToFloat(cx, assigned, &value)) Store(record, field.offset, value);
            return true;
        }
        default: return false;
    }
}

// Converts argument 0 of the call state by the field's type (text and object types) and stores
// it; a value that does not convert leaves the field as it was.
void WriteField(JSContext* cx, CCoScript* context, ScriptRecord* record, const MemberTie& field) {
    switch (field.fieldType) {
        case 6: {
            const WCHAR* text = nullptr;
            GUID parsed;
            if (context->GetArgUCString(0, &text) && plat::GuidFromString(text, &parsed)) {
                Store(record, field.offset, parsed);
            }
            return;
        }
        case 8: {
            const WCHAR* text = nullptr;
            if (!context->GetArgUCString(0, &text)) return;
            size_t length = 0;
            while (text[length] != 0) ++length;
            if (const WCHAR* kept = KeepCopy(record, field.offset, text, length)) Store(record, field.offset, kept);
            return;
        }
        case 9: {
            const char* text = nullptr;
            if (!context->GetArgString(0, &text)) return;
            if (const char* kept = KeepCopy(record, field.offset, text, std::strlen(text))) {
                Store(record, field.offset, kept);
            }
            return;
        }
        default: AssignObject(cx, context, record, field); return;
    }
}

bool ScriptFieldSet(JSContext* cx, unsigned argc, JS::Value* vp) {
    const binding::MemberCall args{argc, vp};
    if (args.length() < 1) return true;  // nothing assigned
    const MemberTie* field = binding::TieOfCall(args);
    EngineHost* host = field->host;  // the host of this thread's context
    try {
        if (host->HasQueued()) [[unlikely]] host->Drain();
        ScriptRecord* record = binding::MemberRecordOf(args, field);
        args.rval().setUndefined();
        if (record == nullptr) [[unlikely]] return true;
        // No native object, or a read-only field: the assignment fails and ends the script
        // without a report (nothing is pending).
        if (record->pub.instance == 0 || !field->writable) [[unlikely]] return false;
        if (WriteScalarField(cx, args.array()[0], record, *field)) return !host->Stopping();
        CCoScript* context = binding::CallContextOf(host, record->cls);
        if (context == nullptr) return true;
        {
            CallStateScope scope(context, CallState{record->cls, record, args.array(), 1, true});
            WriteField(cx, context, record, *field);
        }
        return !host->Stopping();
    } catch (...) {
        return !host->Stopping();
    }
}

}  // namespace

HRESULT CCoScriptObject::DefineField(const char* name, DWORD fieldType, DWORD offset, bool writable) {
    if (host_ != nullptr && !host_->OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (fieldType > kLastFieldType) return E_INVALIDARG;
    if (name == nullptr || !Usable()) return E_FAIL;
    JSContext* cx = system_->Context();
    JSAutoRealm realm(cx, system_->GlobalObject());
    MemberTie* tie = NewTie();
    if (tie == nullptr) return E_OUTOFMEMORY;
    tie->offset = offset;
    tie->fieldType = fieldType;
    tie->writable = writable;
    // The setter is there for read-only fields too: their assignments must fail, not pass.
    return DefineAccessors(name, ScriptFieldGet, ScriptFieldSet, tie);
}

}  // namespace velmora::script

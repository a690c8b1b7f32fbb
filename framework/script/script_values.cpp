// Value conversion: the kinds of engine values, the call context's argument getters and value
// makers, the script's value readers, and the string arena they copy text into.
#include "framework/script/script_values.h"

#include <jsapi.h>
#include <js/Object.h>
#include <js/String.h>
#include <mozilla/Range.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/script/script.h"
#include "framework/script/script_object.h"
#include "framework/script/script_system.h"
#include "platform/com/variant.h"

namespace velmora::script {

// --- Number rules ----------------------------------------------------------------------------------

int32_t RoundNumber(double d) {
    const double t = d + 0.5;
    // The cast truncates toward zero; outside (-2^31 - 1, 2^31) it would be undefined. NaN fails.
    if (!(t > -2147483649.0 && t < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(t);
}

float NarrowToFloat(double d) {
    constexpr double kFirstOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(d) >= kFirstOverflow) return d > 0 ? HUGE_VALF : -HUGE_VALF;
    if (std::fabs(d) > FLT_MAX) return d > 0 ? FLT_MAX : -FLT_MAX;  // rounds down to the largest float
    return static_cast<float>(d);
}

// --- The arena --------------------------------------------------------------------------------------

namespace {
constexpr size_t kBlockSize = 16 * 1024;
constexpr size_t kLargestKept = 1024 * 1024;
}  // namespace

void StringArena::TrimLarge() {
    for (size_t i = blocks_.size(); i-- > 0;) {
        if (blocks_[i].size > kLargestKept) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    hasLarge_ = false;
}

void* StringArena::Allocate(size_t bytes) {
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    if (!blocks_.empty() && blocks_[current_].size - used_ >= bytes) {
        void* at = blocks_[current_].data.get() + used_;
        used_ += bytes;
        return at;
    }
    const size_t next = blocks_.empty() ? 0 : current_ + 1;
    try {
        // Blocks after the current one hold nothing live: a small one may be replaced.
        if (next < blocks_.size() && blocks_[next].size < bytes) blocks_.erase(blocks_.begin() + next);
        if (next >= blocks_.size()) {
            const size_t size = std::max(bytes, kBlockSize);
            Block block{std::unique_ptr<char[]>(new char[size]), size};
            blocks_.insert(blocks_.begin() + next, std::move(block));
            if (size > kLargestKept) hasLarge_ = true;
        }
    } catch (...) {
        return nullptr;
    }
    current_ = next;
    used_ = bytes;
    return blocks_[current_].data.get();
}

namespace {

// Converts the string's own UTF-16 characters as a BSTR to `vt` into *out. False when a
// character is not ASCII, the conversion fails or memory runs out.
bool ConvertString(JSContext* cx, JSString* string, VARTYPE vt, VARIANT* out) {
    const size_t length = JS_GetStringLength(string);
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (text == nullptr) return false;
    bool ok = JS_CopyStringChars(cx, mozilla::Range<char16_t>(text, length), string);
    if (!ok) JS_ClearPendingException(cx);
    for (size_t i = 0; ok && i < length; ++i) ok = text[i] < 0x80;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = text;
    VariantInit(out);
    if (ok) ok = SUCCEEDED(VariantChangeType(out, &source, 0, vt));
    VariantClear(&source);
    return ok;
}

// The conversion of one getter, by kind of argument.
struct BoolRule {
    using Type = bool;
    static constexpr VARTYPE kVariant = VT_BOOL;
    static bool FromInteger(int32_t n) { return n != 0; }
    static bool FromFloat(double d) { return RoundNumber(d) != 0; }
    static bool FromBoolean(bool b) { return b; }
    static bool FromVariant(const VARIANT& v) { return v.boolVal != 0; }
};
struct CharRule {
    using Type = signed char;
    static constexpr VARTYPE kVariant = VT_I1;
    static signed char FromInteger(int32_t n) { return static_cast<signed char>(static_cast<uint8_t>(n)); }
    static signed char FromFloat(double d) { return FromInteger(RoundNumber(d)); }
    static signed char FromBoolean(bool b) { return b ? 1 : 0; }
    static signed char FromVariant(const VARIANT& v) { return v.cVal; }
};
struct IntRule {
    using Type = INT;
    static constexpr VARTYPE kVariant = VT_INT;
    static INT FromInteger(int32_t n) { return n; }
    static INT FromFloat(double d) { return RoundNumber(d); }
    static INT FromBoolean(bool b) { return b ? 1 : 0; }
    static INT FromVariant(const VARIANT& v) { return v.intVal; }
};
struct DoubleRule {
    using Type = double;
    static constexpr VARTYPE kVariant = VT_R8;
    static double FromInteger(int32_t n) { return n; }
    static double FromFloat(double d) { return d; }
    static double FromBoolean(bool b) { return b ? 1.0 : 0.0; }
    static double FromVariant(const VARIANT& v) { return v.dblVal; }
};
struct FloatRule {
    using Type = FLOAT;
    static constexpr VARTYPE kVariant = VT_R4;
    static FLOAT FromInteger(int32_t n) { return static_cast<FLOAT>(n); }
    static FLOAT FromFloat(double d) { return NarrowToFloat(d); }
    static FLOAT FromBoolean(bool b) { return b ? 1.0f : 0.0f; }
    static FLOAT FromVariant(const VARIANT& v) { return v.fltVal; }
};

// Strings go through the variant conversion, kept out of line so that the number and boolean
// cases inline into every getter.
template <class Rule>
[[gnu::noinline]] bool ConvertStringValue(JSContext* cx, JSString* string, typename Rule::Type* out) {
    VARIANT converted;
    if (!ConvertString(cx, string, Rule::kVariant, &converted)) return false;
    *out = Rule::FromVariant(converted);
    return true;
}

template <class Rule>
inline bool ConvertValue(JSContext* cx, const JS::Value& value, typename Rule::Type* out) {
    int32_t integer = 0;
    double number = 0;
    switch (KindOf(value, &integer, &number)) {
        case ValueKind::kInteger: *out = Rule::FromInteger(integer); return true;
        case ValueKind::kFloat: *out = Rule::FromFloat(number); return true;
        case ValueKind::kBoolean: *out = Rule::FromBoolean(value.toBoolean()); return true;
        case ValueKind::kString: return ConvertStringValue<Rule>(cx, value.toString(), out);
        case ValueKind::kOther: return false;
    }
    return false;
}

template <class Rule>
bool ReadArgument(const CallState& state, CCoScriptSystem* system, UINT index, typename Rule::Type* out) {
    if (out == nullptr || index >= state.argc || !system->OnOwnerThread()) return false;
    return ConvertValue<Rule>(system->Context(), state.argv[index], out);
}

}  // namespace

bool ConvertToBool(JSContext* cx, const JS::Value& value, bool* out) { return ConvertValue<BoolRule>(cx, value, out); }
bool ConvertToChar(JSContext* cx, const JS::Value& value, signed char* out) {
    return ConvertValue<CharRule>(cx, value, out);
}
bool ConvertToInt(JSContext* cx, const JS::Value& value, int32_t* out) { return ConvertValue<IntRule>(cx, value, out); }
bool ConvertToDouble(JSContext* cx, const JS::Value& value, double* out) {
    return ConvertValue<DoubleRule>(cx, value, out);
}
bool ConvertToFloat(JSContext* cx, const JS::Value& value, float* out) {
    return ConvertValue<FloatRule>(cx, value, out);
}

// --- String copies ------------------------------------------------------------------------------------

namespace {

// Widens `length` Latin-1 characters to UTF-16, eight at a time where SSE2 is there: a string
// of eight or more ends with one more group of eight that overlaps the last one (the same
// values written again), so no character is read or written outside the two strings.
void WidenLatin1(char16_t* out, const JS::Latin1Char* in, size_t length) {
    size_t i = 0;
#if defined(__SSE2__)
    if (length >= 8) {
        const __m128i zero = _mm_setzero_si128();
        const auto group = [&](size_t at) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_unpacklo_epi8(bytes, zero));
        };
        for (; i + 8 <= length; i += 8) group(i);
        if (i < length) group(length - 8);
        return;
    }
#endif
    for (; i < length; ++i) out[i] = in[i];
}

// A 0-terminated copy of the string's characters in `arena`, each converted to Char (a narrow
// copy keeps the low 8 bits); null without memory.
template <class Char>
Char* CopyChars(JSContext* cx, JSObject* global, StringArena& arena, JSString* string) {
    // A linear string is read in place; only a rope is flattened, which allocates in a realm.
    JSLinearString* linear = nullptr;
    if (JS::shadow::AsShadowString(string)->isLinear()) {
        linear = JS_ASSERT_STRING_IS_LINEAR(string);
    } else {
        JSAutoRealm realm(cx, global);
        linear = JS_EnsureLinearString(cx, string);
        if (linear == nullptr) {
            JS_ClearPendingException(cx);
            return nullptr;
        }
    }
    const size_t length = JS::GetLinearStringLength(linear);
    auto* out = static_cast<Char*>(arena.Allocate((length + 1) * sizeof(Char)));
    if (out == nullptr) return nullptr;
    JS::AutoCheckCannotGC nogc;
    if (JS::LinearStringHasLatin1Chars(linear)) {
        const JS::Latin1Char* chars = JS::GetLatin1LinearStringChars(nogc, linear);
        if constexpr (sizeof(Char) == 1) {
            std::memcpy(out, chars, length);
        } else {
            WidenLatin1(out, chars, length);
        }
    } else {
        const char16_t* chars = JS::GetTwoByteLinearStringChars(nogc, linear);
        if constexpr (sizeof(Char) == 2) {
            std::memcpy(out, chars, length * 2);
        } else {
            for (size_t i = 0; i < length; ++i) out[i] = static_cast<Char>(chars[i]);
        }
    }
    out[length] = 0;
    return out;
}

}  // namespace

const char* CCoScript::CopyNarrow(JSString* string) {
    MarkArenaForHook();
    return CopyChars<char>(system_->Context(), system_->GlobalObject(), arena_, string);
}

const WCHAR* CCoScript::CopyWide(JSString* string) {
    MarkArenaForHook();
    return CopyChars<WCHAR>(system_->Context(), system_->GlobalObject(), arena_, string);
}

// --- Argument getters ---------------------------------------------------------------------------------

bool CCoScript::GetArgBool(UINT index, bool* out) { return ReadArgument<BoolRule>(*state_, system_, index, out); }

bool CCoScript::GetArgChar(UINT index, signed char* out) {
    return ReadArgument<CharRule>(*state_, system_, index, out);
}

bool CCoScript::GetArgDouble(UINT index, double* out) {
    return ReadArgument<DoubleRule>(*state_, system_, index, out);
}

bool CCoScript::GetArgFloat(UINT index, FLOAT* out) { return ReadArgument<FloatRule>(*state_, system_, index, out); }

bool CCoScript::GetArgInt(UINT index, INT* out) { return ReadArgument<IntRule>(*state_, system_, index, out); }

bool CCoScript::GetArgString(UINT index, const char** out) {
    if (out == nullptr || index >= state_->argc || !state_->argv[index].isString()) return false;
    if (!system_->OnOwnerThread()) return false;
    const char* text = CopyNarrow(state_->argv[index].toString());
    *out = text != nullptr ? text : "";
    return true;
}

bool CCoScript::GetArgUCString(UINT index, const WCHAR** out) {
    if (out == nullptr || index >= state_->argc || !state_->argv[index].isString()) return false;
    if (!system_->OnOwnerThread()) return false;
    const WCHAR* text = CopyWide(state_->argv[index].toString());
    if (text == nullptr) return false;
    *out = text;
    return true;
}

bool CCoScript::GetArgFunction(UINT index, CoJSObject** out) {
    if (out == nullptr || index >= state_->argc) return false;
    const JS::Value& value = state_->argv[index];
    if (!value.isObject() || !JS_ObjectIsFunction(&value.toObject())) return false;
    *out = reinterpret_cast<CoJSObject*>(&value.toObject());
    return true;
}

bool CCoScript::GetArgInstance(UINT index, DWORD_PTR* out) {
    if (out == nullptr || index >= state_->argc) return false;
    const JS::Value& value = state_->argv[index];
    if (value.isNull()) {
        *out = 0;
        return true;
    }
    if (!value.isObject()) return false;
    ScriptRecord* record = RecordOf(&value.toObject());
    *out = record != nullptr ? record->pub.instance : 0;
    return true;
}

// --- Value makers ---------------------------------------------------------------------------------

namespace {

// Enters the system's realm unless the context is already in its compartment, as it is inside
// every hook of a running script (one realm per system compartment; strings belong to its zone),
// which saves the realm switch of each string a native makes.
class SystemRealm {
public:
    SystemRealm(JSContext* cx, JSObject* global) {
        if (js::GetContextCompartment(cx) != JS::GetCompartment(global)) realm_.emplace(cx, global);
    }

private:
    std::optional<JSAutoRealm> realm_;
};

}  // namespace

JS::Value CCoScript::MakeString(const char* text) {
    if (!system_->OnOwnerThread()) return JS::UndefinedValue();
    JSContext* cx = system_->Context();
    SystemRealm realm(cx, system_->GlobalObject());
    JSString* string = JS_NewStringCopyZ(cx, text != nullptr ? text : "");
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return JS::UndefinedValue();
    }
    return JS::StringValue(string);
}

JS::Value CCoScript::MakeUCString(const WCHAR* text) {
    if (!system_->OnOwnerThread()) return JS::UndefinedValue();
    JSContext* cx = system_->Context();
    SystemRealm realm(cx, system_->GlobalObject());
    JSString* string = JS_NewUCStringCopyZ(cx, text != nullptr ? text : u"");
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return JS::UndefinedValue();
    }
    return JS::StringValue(string);
}

CoJSValue CCoScript::NewString(const char* text) { return CoJSValue{MakeString(text).asRawBits()}; }

CoJSValue CCoScript::NewUCString(const WCHAR* text) { return CoJSValue{MakeUCString(text).asRawBits()}; }

// A NaN with payload bits would decode as another kind of value: every double is canonicalized.
CoJSValue CCoScript::DoubleValue(double value) { return CoJSValue{JS::CanonicalizedDoubleValue(value).asRawBits()}; }

CoJSValue CCoScript::FloatValue(FLOAT value) {
    return CoJSValue{JS::CanonicalizedDoubleValue(static_cast<double>(value)).asRawBits()};
}

// --- Value readers --------------------------------------------------------------------------------

const char* CCoScript::ValueToString(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    if (!value.isString() || !system_->OnOwnerThread()) return nullptr;
    const char* text = CopyNarrow(value.toString());
    return text != nullptr ? text : "";
}

const WCHAR* CCoScript::ValueToUCString(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    if (!value.isString() || !system_->OnOwnerThread()) return nullptr;
    return CopyWide(value.toString());
}

bool CCoScript::ValueIsTrue(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    return value.isBoolean() && value.toBoolean();
}

DWORD_PTR CCoScript::ValueToInstance(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    if (!value.isObject() || !system_->OnOwnerThread()) return 0;
    ScriptRecord* record = RecordOf(&value.toObject());
    return record != nullptr ? record->pub.instance : 0;
}

bool CCoScript::ValueIsDefined(CoJSValue given) {
    const JS::Value value = JS::Value::fromRawBits(given.bits);
    return !value.isNullOrUndefined();
}

}  // namespace velmora::script

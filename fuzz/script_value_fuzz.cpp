// Engine values from outside: the input decodes into a sequence of values (int32s, doubles from
// raw bits with NaN payloads, -0, strings as UTF-16 with lone surrogates and digit look-alikes,
// booleans, null, undefined, plain objects, instances of a test class, functions). Each goes
// through PushValue and CallFunction into a script that hands it to a native method, which runs
// every getter against a model of the conversion table written here (a false answer must leave
// the out value untouched); the returned value is read by every ValueTo* reader against the
// model; it is assigned to a field of each type and read back; and strings go through
// VariantChangeType to each target, whose successes must re-parse to the same value.
#include <jsapi.h>
#include <js/String.h>
#include <js/Value.h>
#include <mozilla/Range.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/script/script.h"
#include "framework/script/script_system.h"
#include "fuzz/fuzz_support.h"
#include "platform/com/variant.h"
#include "platform/win32/settings.h"

namespace {

using velmora::script::CCoScript;
using velmora::script::CCoScriptSystem;

// Aborts rather than using assert, so the checks also work in builds that define NDEBUG.
void Check(bool condition) {
    if (!condition) std::abort();
}

// --- The model ------------------------------------------------------------------------------------

enum class Kind { kInteger, kFloat, kBoolean, kString, kOther };

// Only the member that belongs to kind has a meaning; the others keep their defaults. For kOther
// none of them does.
struct Model {
    Kind kind = Kind::kOther;
    int32_t integer = 0;
    double number = 0;
    bool boolean = false;
    std::u16string text;
};

Model ModelOf(const JS::Value& v, JSContext* cx) {
    Model m;
    if (v.isInt32()) {
        m.kind = Kind::kInteger;
        m.integer = v.toInt32();
    } else if (v.isDouble()) {
        const double d = v.toDouble();
        // Negative zero passes this test too (floor gives -0.0, which equals itself) and becomes
        // the integer 0. The range test comes before the cast because converting a double outside
        // the int32 range is undefined.
        if (std::isfinite(d) && std::floor(d) == d && d >= INT32_MIN && d <= INT32_MAX) {
            m.kind = Kind::kInteger;
            m.integer = static_cast<int32_t>(d);
        } else {
            m.kind = Kind::kFloat;
            m.number = d;
        }
    } else if (v.isBoolean()) {
        m.kind = Kind::kBoolean;
        m.boolean = v.toBoolean();
    } else if (v.isString()) {
        m.kind = Kind::kString;
        const size_t length = JS_GetStringLength(v.toString());
        m.text.resize(length);
        Check(JS_CopyStringChars(cx, mozilla::Range<char16_t>(m.text.data(), length), v.toString()));
    }
    return m;
}

// (d + 0.5) toward zero, INT32_MIN outside the range and for NaN.
int32_t Rounded(double d) {
    // Halves go up, not away from zero: 2.5 becomes 3.0 and gives 3, while -2.5 becomes -2.0 and
    // gives -2.
    const double t = d + 0.5;
    // The bounds apply to the sum before truncation, so 2147483647.4 still gives 2147483647, and
    // anything above -2147483649.0 truncates to INT32_MIN at the lowest. Without this test the
    // cast below would be undefined.
    if (std::isnan(t) || t >= 2147483648.0 || t <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(t);
}

// Converts to float as rounding to nearest does, but handles everything beyond the float range by
// hand, since the plain cast is undefined there.
float Narrowed(double d) {
    if (std::isnan(d)) return NAN;
    // Neighbouring floats just below FLT_MAX are 2^104 apart, so half a step above it is FLT_MAX +
    // 2^103. From that point on a value rounds to infinity; between FLT_MAX and the limit it
    // rounds back to FLT_MAX.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (d >= limit) return INFINITY;
    if (d <= -limit) return -INFINITY;
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

// The text converted by the platform, only for ASCII text; false otherwise.
bool FromText(const std::u16string& text, VARTYPE vt, VARIANT* out) {
    // Returns before out is initialised, so callers may read out only after a true answer.
    for (char16_t c : text) {
        if (c > 0x7F) return false;
    }
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = b;
    VariantInit(out);
    const bool ok = SUCCEEDED(VariantChangeType(out, &source, 0, vt));
    // Frees the BSTR made above. The targets asked for in this program are plain numbers and
    // booleans, so callers have nothing to clear in out.
    VariantClear(&source);
    return ok;
}

// NaN counts as equal to NaN, whatever its payload, and 0.0 as equal to -0.0.
bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Every getter on argument 0 against the model.
CoJSValue STDMETHODCALLTYPE CheckGetters(void* self, ICoScriptHandler* handler) {
    // The self pointer is the engine context that World passed to DefineMethod; ModelOf needs it
    // to copy string characters.
    auto* cx = static_cast<JSContext*>(self);
    CoJSValue raw{};
    Check(handler->GetArgValue(0, &raw));
    const JS::Value value = JS::Value::fromRawBits(raw.bits);
    const Model m = ModelOf(value, cx);

    // Each out value starts from something a getter would hardly write by default. That is why b
    // starts as true: a refusal that reset it to false would show.
    INT i = 12345;
    const bool gotI = handler->GetArgInt(0, &i);
    bool b = true;
    const bool gotB = handler->GetArgBool(0, &b);
    signed char c = 99;
    const bool gotC = handler->GetArgChar(0, &c);
    double d = 12.5;
    const bool gotD = handler->GetArgDouble(0, &d);
    FLOAT f = 12.5f;
    const bool gotF = handler->GetArgFloat(0, &f);
    switch (m.kind) {
        case Kind::kInteger:
            Check(gotI && i == m.integer && gotB && b == (m.integer != 0));
            // The char getter keeps the low byte and reads it as signed: 300 (0x12C) gives 44, and
            // 200 gives -56.
            Check(gotC && c == static_cast<signed char>(static_cast<uint8_t>(m.integer)));
            Check(gotD && d == m.integer && gotF && f == static_cast<float>(m.integer));
            break;
        case Kind::kFloat: {
            const int32_t r = Rounded(m.number);
            // Int, bool and char all start from the rounded integer, so 0.4 counts as false and
            // 0.5 as true. NaN rounds to INT32_MIN, which gives true for the bool and 0 for the
            // char.
            Check(gotI && i == r && gotB && b == (r != 0) && gotC && c == static_cast<signed char>(static_cast<uint8_t>(r)));
            Check(gotD && SameDouble(d, m.number) && gotF && SameDouble(f, Narrowed(m.number)));
            break;
        }
        case Kind::kBoolean:
            Check(gotI && i == (m.boolean ? 1 : 0) && gotB && b == m.boolean && gotC && c == (m.boolean ? 1 : 0));
            Check(gotD && d == (m.boolean ? 1.0 : 0.0) && gotF && f == (m.boolean ? 1.0f : 0.0f));
            break;
        case Kind::kString: {
            VARIANT v;
            // The getter must succeed exactly when the platform's conversion does, so text with
            // any non-ASCII character must be refused. The order inside each Check matters: v is
            // read only once both are known to have succeeded.
            Check(gotI == FromText(m.text, VT_INT, &v) && (!gotI || i == v.intVal));
            // A true VARIANT_BOOL is -1, hence the comparison with 0 rather than 1.
            Check(gotB == FromText(m.text, VT_BOOL, &v) && (!gotB || b == (v.boolVal != 0)));
            Check(gotC == FromText(m.text, VT_I1, &v) && (!gotC || c == v.cVal));
            Check(gotD == FromText(m.text, VT_R8, &v) && (!gotD || SameDouble(d, v.dblVal)));
            Check(gotF == FromText(m.text, VT_R4, &v) && (!gotF || SameDouble(f, v.fltVal)));
            break;
        }
        case Kind::kOther: Check(!gotI && !gotB && !gotC && !gotD && !gotF); break;
    }
    // False answers leave their out values untouched.
    if (!gotI) Check(i == 12345);
    if (!gotB) Check(b);
    if (!gotC) Check(c == 99);
    if (!gotD) Check(d == 12.5);
    if (!gotF) Check(f == 12.5f);

    const WCHAR* wide = u"sentinel";
    const bool gotW = handler->GetArgUCString(0, &wide);
    const char* narrow = "sentinel";
    const bool gotN = handler->GetArgString(0, &narrow);
    Check(gotW == (m.kind == Kind::kString) && gotN == gotW);
    if (gotW) {
        // A C string ends at its first zero unit, so only the part up to there can be compared
        // with the model.
        Check(std::u16string(wide) == m.text.substr(0, std::u16string(wide).size()));
        // The narrow form keeps the low byte of each unit: U+4E32 becomes 0x32, the character '2'.
        // A unit such as U+0100 becomes 0 and ends the narrow string early, which is why the loop
        // stops there.
        for (size_t k = 0; k < m.text.size() && narrow[k] != 0; ++k) Check(narrow[k] == static_cast<char>(m.text[k]));
    }
    CoJSObject* object = reinterpret_cast<CoJSObject*>(8);
    // Null passes as an object while undefined does not; the function getter below refuses both.
    Check(handler->GetArgObject(0, &object) == (value.isObject() || value.isNull()));
    // The address 8 is only a marker and is never dereferenced. It is not null, so a refusal that
    // cleared the out value would be noticed.
    CoJSObject* function = reinterpret_cast<CoJSObject*>(8);
    const bool gotFn = handler->GetArgFunction(0, &function);
    Check(gotFn == (value.isObject() && JS_ObjectIsFunction(&value.toObject())));
    if (!gotFn) Check(function == reinterpret_cast<CoJSObject*>(8));
    // Handing the argument back makes it the result of the script's pass function, where the fuzz
    // loop reads it again.
    return raw;
}

// --- The world ------------------------------------------------------------------------------------

struct Native {
    // The digit in each field name is the type number that World gives to DefineField for it; the
    // two must be changed together.
    int32_t i0;
    uint8_t b1, u2;
    int8_t s3;
    double d4;
    float f5;
    GUID g6;
    const WCHAR* w8;
    const char* n9;
};

// The sink is a member of World, so the reference counts are constants and Release frees nothing.
// OnFinalize has nothing to free either: the one record in use is World's own member.
struct NoSink : ICoScriptSink {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler*) override { return S_OK; }
};

struct World {
    NoSink sink;
    CCoScriptSystem* system = nullptr;
    CCoScript* script = nullptr;
    ICoScriptObject* probe = nullptr;
    ICoScriptObject* rec = nullptr;
    // Storage behind the script's global r. It is shared by all inputs, so a field can still hold
    // what an earlier input assigned.
    Native native{};

    World() {
        plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "1000");
        if (CCoScriptSystem::Create(&system) != S_OK || CCoScript::Init(system, &script) != S_OK) std::abort();
        if (system->CreateObject(&probe, nullptr, &sink, "probe", 0, false) != S_OK) std::abort();
        // The context travels as the method's self pointer and comes back as the first parameter
        // of CheckGetters.
        probe->DefineMethod("check", system->Context(), CheckGetters);
        if (system->CreateObject(&rec, nullptr, &sink, "Rec", 1, true) != S_OK) std::abort();
        rec->DefineField("i0", 0, offsetof(Native, i0), true);
        rec->DefineField("b1", 1, offsetof(Native, b1), true);
        rec->DefineField("u2", 2, offsetof(Native, u2), true);
        rec->DefineField("s3", 3, offsetof(Native, s3), true);
        rec->DefineField("d4", 4, offsetof(Native, d4), true);
        rec->DefineField("f5", 5, offsetof(Native, f5), true);
        rec->DefineField("g6", 6, offsetof(Native, g6), true);
        rec->DefineField("w8", 8, offsetof(Native, w8), true);
        rec->DefineField("n9", 9, offsetof(Native, n9), true);
        // The global r keeps the record reachable for the collector. pass leads into CheckGetters,
        // and assign writes one value to all nine fields, then reads each of them back to build
        // the array.
        const std::u16string text =
            u"var r; function keep(o) { r = o; } function pass(x) { return probe.check(x); }"
            u"function assign(x) { r.i0 = x; r.b1 = x; r.u2 = x; r.s3 = x; r.d4 = x; r.f5 = x; r.g6 = x; r.w8 = x;"
            u" r.n9 = x; return [r.i0, r.b1, r.u2, r.s3, r.d4, r.f5, r.g6, r.w8, r.n9].length; }"
            u"function fn() { return 1; } function obj() { return {a: 1}; }";
        if (script->EvaluateText(text.data(), text.size(), "values.js") != S_OK) std::abort();
        // Binds the script object to the native member, so assignments in the script can be
        // checked directly in C++. This has to follow the evaluation above, which defines keep.
        CoJSObject* made = script->CreateObject(rec, reinterpret_cast<DWORD_PTR>(&native), 0, false);
        script->CallFunctionObject("keep", made);
    }
};

World& TheWorld() {
    static World* world = new World();  // lives to the end of the process
    return *world;
}

// Reads values from the input.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    // Gives 0 after the end, so a value cut short by the end of the input is completed with zeros.
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    template <class T>
    T Raw() {
        // Copying bytes with memcpy allows any bit pattern, NaN payloads included, and needs no
        // alignment of the input. T must be trivially copyable.
        T value{};
        uint8_t bytes[sizeof(T)] = {};
        for (uint8_t& b : bytes) b = Byte();
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
};

// Texts at the edges of number parsing: digits from other scripts, surrounding blanks, exponents,
// hexadecimal, a comma, and 1e400, which is beyond a double. 127 and 128 lie on either side of the
// signed char limit, and U+4E32 would look like '2' if cut to its low byte.
const char16_t* const kLookAlikes[] = {u"\u4E32", u"\u0663", u"\uFF14\uFF12", u" 42 ", u"1e5", u"-0", u"2.5", u"True",
                                       u"0x10", u"1,5", u".5", u"1e400", u"\xD800", u"nan", u"", u"127", u"128"};

// Each numeric field holds what the getters' rules make of `m` (or what it held when they refuse).
void CheckFields(const Native& before, const Native& after, const Model& m) {
    if (m.kind == Kind::kOther) {
        Check(after.i0 == before.i0 && after.b1 == before.b1 && after.u2 == before.u2 && after.s3 == before.s3);
        // SameDouble is needed because a field may still hold a NaN from an earlier value, and NaN
        // never equals itself under ==.
        Check(SameDouble(after.d4, before.d4) && SameDouble(after.f5, before.f5));
    }
    if (m.kind == Kind::kInteger) {
        Check(after.i0 == m.integer && after.b1 == (m.integer != 0 ? 1 : 0));
        // Both take the low byte: -1 gives 255 in u2 and -1 in s3, and 300 gives 44 in both.
        Check(after.u2 == static_cast<uint8_t>(m.integer) && after.s3 == static_cast<int8_t>(static_cast<uint8_t>(m.integer)));
        Check(after.d4 == m.integer);
    }
    if (m.kind == Kind::kFloat) {
        Check(after.i0 == Rounded(m.number) && SameDouble(after.d4, m.number) && SameDouble(after.f5, Narrowed(m.number)));
    }
    // The two string fields accept only strings; any other value must leave even the pointers as
    // they were.
    if (m.kind != Kind::kString) Check(after.w8 == before.w8 && after.n9 == before.n9);
    if (m.kind == Kind::kString && after.w8 != nullptr) Check(std::u16string(after.w8) == m.text.substr(0, std::u16string(after.w8).size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = TheWorld();
    CCoScript* script = world.script;
    JSContext* cx = world.system->Context();
    Reader in{data, size};
    script->BeginCall();
    // At most 64 values are taken from one input, and each pass uses up at least the byte that
    // selects the kind.
    for (int count = 0; in.More() && count < 64; ++count) {
        CoJSValue value{};
        switch (in.Byte() % 12) {
            case 0: value = script->IntValue(in.Raw<int32_t>()); break;
            case 1: value = script->DoubleValue(in.Raw<double>()); break;
            case 2: value = script->DoubleValue(-0.0); break;
            case 3: {
                // The length is 0 to 23 units, but the string passed on ends at the first zero
                // unit, so it can be shorter.
                std::u16string text(in.Byte() % 24, u'\0');
                for (char16_t& unit : text) unit = in.Raw<char16_t>();
                value = script->NewUCString(text.c_str());
                break;
            }
            case 4: value = script->BoolValue(in.Byte() & 1); break;
            case 5: value = script->ObjectValue(nullptr); break;
            case 6: value = script->VoidValue(); break;
            case 7: value = script->CallFunction("obj"); break;
            case 8: value = script->ObjectValue(script->CreateObjectByName("Rec", 0, 0, false)); break;
            case 9: value = script->ObjectValue(script->GetFunction("fn")); break;
            case 10: value = script->NewUCString(kLookAlikes[in.Byte() % (sizeof kLookAlikes / sizeof *kLookAlikes)]); break;
            // Scales a 16-bit integer by a power of two from 2^-40 to 2^39. This reaches fractions
            // and values around the int32 limits far more often than raw bits do: 5 with exponent
            // -1 is 2.5, and 3 with exponent 30 is 3221225472, just too large for an int32.
            default: value = script->DoubleValue(std::ldexp(static_cast<double>(in.Raw<int16_t>()), in.Byte() % 80 - 40)); break;
        }
        // Native code keeps the value across calls: protected, as the interface asks.
        script->LockValue(value);
        // Through a push, a call, the native getters and back.
        const CoJSValue back = script->CallFunctionValue("pass", value);
        // The model comes from the value that went in, and the readers below are applied to the
        // one that came back, so a change on the way shows as a mismatch.
        const Model m = ModelOf(JS::Value::fromRawBits(value.bits), cx);
        const Model r = ModelOf(JS::Value::fromRawBits(back.bits), cx);
        Check(r.kind == m.kind);
        // Unlike the argument getters, these readers do not convert: ValueToInt gives 0 for 2.5 or
        // true, and ValueToDouble gives 0.0 for the integer 3.
        Check(script->ValueToInt(back) == (m.kind == Kind::kInteger ? m.integer : 0));
        Check(SameDouble(script->ValueToDouble(back), m.kind == Kind::kFloat ? m.number : 0.0));
        Check(script->ValueIsTrue(back) == (m.kind == Kind::kBoolean && m.boolean));
        const JS::Value decoded = JS::Value::fromRawBits(back.bits);
        Check(script->ValueIsDefined(back) == !decoded.isNullOrUndefined());
        const WCHAR* wide = script->ValueToUCString(back);
        Check((wide != nullptr) == (m.kind == Kind::kString));
        if (wide != nullptr) Check(std::u16string(wide) == m.text.substr(0, std::u16string(wide).size()));

        // Into a field of each type and back.
        const Native before = world.native;
        script->CallFunctionValue("assign", value);
        CheckFields(before, world.native, m);

        // Text conversions that succeed re-parse to the same value.
        if (m.kind == Kind::kString) {
            VARIANT v;
            if (FromText(m.text, VT_R8, &v)) {
                // Copying unit by unit loses nothing here, since FromText succeeds only for ASCII
                // text.
                std::string ascii(m.text.begin(), m.text.end());
                Check(SameDouble(std::strtod(ascii.c_str(), nullptr), v.dblVal));
            }
            VARIANT i;
            // Rounding to an integer moves a number by 0.5 at most, so 2.5 may become 2 or 3 but
            // nothing else.
            if (FromText(m.text, VT_INT, &i) && FromText(m.text, VT_R8, &v)) Check(std::fabs(v.dblVal - i.intVal) <= 0.5);
            if (FromText(m.text, VT_I1, &i)) Check(i.cVal >= -128 && i.cVal <= 127);
            // Reading text as a float must give the same as reading it as a double and narrowing
            // that.
            if (FromText(m.text, VT_R4, &i) && FromText(m.text, VT_R8, &v)) Check(SameDouble(i.fltVal, Narrowed(v.dblVal)));
        }
        // Pairs with the LockValue above, once per value. Nothing between the two leaves the loop
        // early, so the pairs stay balanced, as do BeginCall and EndCall around it.
        script->UnlockValue(value);
    }
    script->EndCall();
    return 0;
}

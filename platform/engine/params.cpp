// Parameter types, their one text form (defaults, compositions and value-as-text), and the
// typed reads and writes of parameters.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/engine/context.h"

namespace {

using K = EngineValueKind;
namespace T = engine_types;

// Each flag is its own bit, so a combined value such as 5 (Center and Right) has no name here: it
// is read as a number and written back as "5".
const char kAlignEnum[] = "Center=1,Left=2,Right=4,Top=8,Bottom=16,VCenter=32,HCenter=64";
const char kWeightEnum[] =
    "THIN=100,EXTRALIGHT=200,LIGHT=300,NORMAL=400,MEDIUM=500,DEMIBOLD=600,BOLD=700,EXTRABOLD=800,HEAVY=900";
const char kErrorEnum[] =
    "OK=0,No Prototype=-6,Plug-ins Missing=-55,Not A Composition=-100,Bad Composition=-101,"
    "File Not Found=-102,Path Refused=-103,Read Error=-104,No Composition Open=-105,"
    "Invalid Argument=-106,Type Mismatch=-107,Not Found=-108,Over A Limit=-109,"
    "Out Of Memory=-110,Wrong Thread=-111,Not Started=-112,"
    "Not Implemented=-113";
const char kDuplicateEnum[] = "Ignore=0,Rename=2,Use Current=3,Replace=1";

// One row per type: name, GUID, value kind, name list, object class. Enum rows must carry a list,
// since parsing and formatting read it without a null check, and Object rows carry the class their
// values are checked against. Parameters keep pointers to these rows, so the table must stay
// constant.
const std::vector<EngineParameterType> kTypes = {
    {"Integer", T::kInteger, K::Integer, nullptr, 0},
    {"Float", T::kFloat, K::Float, nullptr, 0},
    {"String", T::kString, K::String, nullptr, 0},
    {"Boolean", T::kBoolean, K::Boolean, nullptr, 0},
    {"Time", T::kTime, K::Time, nullptr, 0},
    {"Percentage", T::kPercentage, K::Percentage, nullptr, 0},
    {"Vector", T::kVector, K::Vector, nullptr, 0},
    {"Vector 2D", T::kVector2D, K::Vector2, nullptr, 0},
    {"Color", T::kColor, K::Color, nullptr, 0},
    {"Rectangle", T::kRectangle, K::Rect, nullptr, 0},
    {"Sprite Text Alignment", T::kSpriteTextAlignment, K::Enum, kAlignEnum, 0},
    {"Registered Class", T::kRegisteredClass, K::ClassId, nullptr, 0},
    {"Copy Dependencies", T::kCopyDependencies, K::Flags, nullptr, 0},
    {"Object", T::kObject, K::Object, nullptr, CKCID_OBJECT},
    {"BeObject", T::kBeObject, K::Object, nullptr, CKCID_BEOBJECT},
    {"Entity3D", T::kEntity3D, K::Object, nullptr, CKCID_3DENTITY},
    {"Entity2D", T::kEntity2D, K::Object, nullptr, CKCID_2DENTITY},
    {"Texture", T::kTexture, K::Object, nullptr, CKCID_TEXTURE},
    {"Group", T::kGroup, K::Object, nullptr, CKCID_GROUP},
    {"ObjectArray", T::kObjectArray, K::ObjectArray, nullptr, 0},
    {"Sprite Text Holder", T::kSpriteTextHolder, K::Object, nullptr, CKCID_SPRITETEXT},
    {"Font Weight", T::kFontWeight, K::Enum, kWeightEnum, 0},
    {"Error", T::kError, K::Enum, kErrorEnum, 0},
    {"On Duplicate", T::kOnDuplicate, K::Enum, kDuplicateEnum, 0},
};

// Strips spaces and tabs only, so a line break left in a number makes it fail to parse. The result
// is a view into the caller's text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Accepts an optional sign, then decimal or 0x digits, and refuses anything left over, such as
// "12x". The digits are read unsigned into 64 bits, so a second sign fails and the 32-bit range
// can be checked afterwards.
bool ParseInt(std::string_view s, int32_t* out) {
    s = Trim(s);
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    // Unsigned hex may use all 32 bits, so 0xFFFFFFFF is read as -1, while decimal 4294967295 is
    // refused below.
    if (base == 16 && !neg) {
        if (v > 0xFFFFFFFFull) return false;
        *out = static_cast<int32_t>(static_cast<uint32_t>(v));
        return true;
    }
    // The negative side reaches one further: -2147483648 passes, and it is negated in 64 bits
    // because its magnitude does not fit an int32_t.
    if (neg ? v > 2147483648ull : v > 2147483647ull) return false;
    *out = neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

// Can write *out and still return false, so the callers here pass a local.
bool ParseFloat(std::string_view s, float* out) {
    s = Trim(s);
    // std::from_chars takes a leading minus but not a plus.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars also reads "nan" and "inf", which the finite check turns away.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return false;
    *out = static_cast<float>(d);
    // A text such as 1e39 fits a double but not a float, so the narrowed value is checked again.
    return std::isfinite(*out);
}

// Reads between min and max comma-separated numbers. max must not exceed 4, the size of v, and out
// is written only once the whole list is accepted.
bool ParseFloats(std::string_view s, float* out, int min, int max) {
    int n = 0;
    float v[4];
    while (true) {
        size_t comma = s.find(',');
        std::string_view part = s.substr(0, comma);
        // The count is tested first, so a surplus number is refused before it could be stored past
        // the end of v.
        if (n == max || !ParseFloat(part, &v[n])) return false;
        ++n;
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    if (n < min) return false;
    for (int i = 0; i < n; ++i) out[i] = v[i];
    return true;
}

// std::to_chars without a precision gives the shortest text that reads back as the same float, so
// 0.1f becomes "0.1" and not a long decimal.
std::string FormatFloat(float f) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

std::string FormatDouble(double d) {
    char buf[40];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// Folds ASCII letters only and ignores the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Looks `name` up in "Name=value,..." (exact names).
bool EnumValue(const char* list, std::string_view name, int32_t* out) {
    std::string_view l(list);
    while (!l.empty()) {
        size_t comma = l.find(',');
        std::string_view item = l.substr(0, comma);
        size_t eq = item.find('=');
        // The first item with that name decides; the part after '=' is read by ParseInt, so
        // negative numbers work too.
        if (item.substr(0, eq) == name) return ParseInt(item.substr(eq + 1), out);
        if (comma == std::string_view::npos) break;
        l.remove_prefix(comma + 1);
    }
    return false;
}

// "1m 2s 500ms" -> 62500; also a plain number of milliseconds.
bool ParseTime(std::string_view s, float* out) {
    s = Trim(s);
    float plain;
    // Tried first so that "1500" counts as milliseconds; a text with units fails here and goes on
    // to the loop.
    if (ParseFloat(s, &plain)) {
        *out = plain;
        return true;
    }
    double total = 0;
    bool any = false;
    while (!s.empty()) {
        size_t sp = s.find(' ');
        std::string_view part = s.substr(0, sp);
        s = sp == std::string_view::npos ? std::string_view() : Trim(s.substr(sp + 1));
        double scale;
        std::string_view num;
        // "ms" must be tested before "s", because "500ms" also ends in s and would leave "500m" as
        // the number.
        if (part.size() > 2 && part.substr(part.size() - 2) == "ms") {
            scale = 1, num = part.substr(0, part.size() - 2);
        } else if (part.size() > 1 && part.back() == 's') {
            scale = 1000, num = part.substr(0, part.size() - 1);
        } else if (part.size() > 1 && part.back() == 'm') {
            scale = 60000, num = part.substr(0, part.size() - 1);
        } else {
            return false;
        }
        float v;
        if (!ParseFloat(num, &v)) return false;
        // Parts are simply added, in any order and with repeats: "1m 2s 500ms" gives 60000 + 2000
        // + 500.
        total += static_cast<double>(v) * scale;
        any = true;
    }
    // Empty text leaves any false, and a sum too large for a float is refused as well.
    if (!any || !std::isfinite(static_cast<float>(total))) return false;
    *out = static_cast<float>(total);
    return true;
}

// Splits into whole minutes, whole seconds and the remaining milliseconds: 121250.5 gives 2
// minutes, then 1 second out of 1250.5, then 250.5, written "2m 1s 250.5ms".
std::string FormatTime(float ms) {
    const double f = ms;
    const bool neg = f < 0;
    const double a = neg ? -f : f;
    const double m = std::floor(a / 60000.0);
    const double s = std::floor((a - m * 60000.0) / 1000.0);
    const double rest = a - m * 60000.0 - s * 1000.0;
    std::string out = neg ? "-" : "";
    // A negative time keeps the plain-number form (the unit form has no sign).
    if (neg) return FormatFloat(ms);
    out += FormatDouble(m) + "m " + FormatDouble(s) + "s " + FormatDouble(rest) + "ms";
    return out;
}

}  // namespace

const std::vector<EngineParameterType>& EngineParameterTypes() { return kTypes; }

// Linear search; the result points into the constant table, so it can be kept and must not be
// freed. Null means an unknown GUID.
const EngineParameterType* EngineFindParameterType(const EngineGuid& guid) {
    for (const EngineParameterType& t : kTypes)
        if (t.guid == guid) return &t;
    return nullptr;
}

const EngineParameterType* EngineFindParameterTypeByName(std::string_view name) {
    for (const EngineParameterType& t : kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// Color starts as opaque white; the other kinds keep what EngineValue sets up itself. Parsing
// starts from this value too, which is where a missing alpha comes from.
EngineValue EngineDefaultValue(const EngineParameterType& type) {
    EngineValue v;
    if (type.kind == K::Color) v.f[0] = v.f[1] = v.f[2] = v.f[3] = 1.0f;
    return v;
}

// Builds the value in a local and moves it to *out at the end, so a refused text leaves the
// caller's value as it was.
bool EngineParseValue(const EngineParameterType& type, std::string_view text, EngineValue* out) {
    EngineValue v = EngineDefaultValue(type);
    switch (type.kind) {
    case K::Integer:
    case K::Flags:
        if (!ParseInt(text, &v.i)) return false;
        break;
    case K::Float:
        if (!ParseFloat(text, &v.f[0])) return false;
        break;
    case K::String:
        v.s = std::string(text);
        // An embedded NUL is refused, since C-string readers would stop there and lose the rest.
        if (v.s.find('\0') != std::string::npos) return false;
        break;
    case K::Boolean: {
        std::string_view t = Trim(text);
        if (EqualsNoCase(t, "TRUE") || t == "1") v.i = 1;
        else if (EqualsNoCase(t, "FALSE") || t == "0") v.i = 0;
        else return false;
        break;
    }
    case K::Time:
        if (!ParseTime(text, &v.f[0])) return false;
        break;
    case K::Percentage: {
        float p;
        if (!ParseFloat(text, &p)) return false;
        // Stored as a fraction: "50" becomes 0.5, and EngineFormatValue multiplies by 100 again.
        v.f[0] = static_cast<float>(static_cast<double>(p) / 100.0);
        break;
    }
    case K::Vector:
        if (!ParseFloats(text, v.f, 3, 3)) return false;
        break;
    case K::Vector2:
        if (!ParseFloats(text, v.f, 2, 2)) return false;
        break;
    case K::Color:
        // With three numbers f[3] keeps the default of 1, so "1,0,0" is opaque red.
        if (!ParseFloats(text, v.f, 3, 4)) return false;
        break;
    case K::Rect:
        if (!ParseFloats(text, v.f, 4, 4)) return false;
        break;
    case K::Enum:
        // Names are tried before numbers, and a number need not be in the list, which lets
        // combined flags through.
        if (!EnumValue(type.enumText, Trim(text), &v.i) && !ParseInt(text, &v.i)) return false;
        break;
    case K::ClassId: {
        // A class name wins; otherwise the text must be a number that EngineClassName knows, so
        // "999" is refused where no such class exists.
        CK_CLASSID cid = EngineClassByName(Trim(text));
        if (cid) v.i = cid;
        else if (!ParseInt(text, &v.i) || !EngineClassName(v.i)) return false;
        break;
    }
    case K::Object: {
        int32_t id = 0;
        // Blank text means no object and gives id 0. Whether the id exists is not checked here;
        // ParameterSetValueFromText does that.
        if (!Trim(text).empty() && (!ParseInt(text, &id) || id < 0)) return false;
        v.object = static_cast<EngineObjectId>(id);
        break;
    }
    case K::ObjectArray: {
        std::string_view s = Trim(text);
        while (!s.empty()) {
            size_t comma = s.find(',');
            int32_t id;
            // Unlike a single object, an array element must be a real id: 0 and an empty piece, as
            // in "1,,2", are refused.
            if (!ParseInt(s.substr(0, comma), &id) || id <= 0) return false;
            v.array.ids.push_back(static_cast<EngineObjectId>(id));
            if (comma == std::string_view::npos) break;
            s.remove_prefix(comma + 1);
        }
        break;
    }
    }
    *out = std::move(v);
    return true;
}

// Writes text that EngineParseValue accepts for the same type. Objects appear as ids here, not as
// names.
std::string EngineFormatValue(const EngineParameterType& type, const EngineValue& v) {
    switch (type.kind) {
    case K::Integer:
    case K::Flags:
    case K::Boolean:
        return std::to_string(v.i);
    case K::Float: return FormatFloat(v.f[0]);
    case K::String: return v.s;
    case K::Time: return FormatTime(v.f[0]);
    case K::Percentage: return FormatDouble(static_cast<double>(v.f[0]) * 100.0);
    case K::Vector: return FormatFloat(v.f[0]) + "," + FormatFloat(v.f[1]) + "," + FormatFloat(v.f[2]);
    case K::Vector2: return FormatFloat(v.f[0]) + "," + FormatFloat(v.f[1]);
    case K::Color:
    case K::Rect:
        return FormatFloat(v.f[0]) + "," + FormatFloat(v.f[1]) + "," + FormatFloat(v.f[2]) + "," +
               FormatFloat(v.f[3]);
    case K::Enum: {
        std::string_view l(type.enumText);
        while (!l.empty()) {
            size_t comma = l.find(',');
            std::string_view item = l.substr(0, comma);
            size_t eq = item.find('=');
            int32_t n;
            // The first entry with this number gives the name; a number without an entry falls
            // through to plain decimal.
            if (ParseInt(item.substr(eq + 1), &n) && n == v.i) return std::string(item.substr(0, eq));
            if (comma == std::string_view::npos) break;
            l.remove_prefix(comma + 1);
        }
        return std::to_string(v.i);
    }
    case K::ClassId: {
        const char* name = EngineClassName(v.i);
        return name ? name : std::to_string(v.i);
    }
    // Id 0 becomes empty text, which parses back to 0.
    case K::Object: return v.object ? std::to_string(v.object) : std::string();
    case K::ObjectArray: {
        std::string out;
        for (EngineObjectId id : v.array.ids) {
            if (!out.empty()) out += ',';
            out += std::to_string(id);
        }
        return out;
    }
    }
    return std::string();
}

// ---- parameters ---------------------------------------------------------------------------------

const EngineParameter* ParameterFollowSource(const EngineParameter* p) {
    // Walks towards the origin and stays on the last parameter found when a source id no longer
    // resolves, so a broken link falls back to that parameter's own value. The bound of 64 hops
    // keeps the walk finite.
    for (int depth = 0; p && p->source && depth < 64; ++depth) {
        const EngineParameter* next =
            p->GetContext()->FindAs<EngineParameter>(p->source, CKCID_PARAMETER);
        if (!next) break;
        p = next;
    }
    return p;
}

EngineParameter* ParameterGetSource(const EngineParameter* p) {
    return p && p->source ? p->GetContext()->FindAs<EngineParameter>(p->source, CKCID_PARAMETER) : nullptr;
}

// Links p to source, or unlinks it when source is null. The link is held as an id, not a pointer,
// so each read looks the source up again.
CKERROR ParameterSetSource(EngineParameter* p, EngineParameter* source) {
    if (!p) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!source) {
        p->source = 0;
        return ENGINE_OK;
    }
    // Climbs from the new source: meeting p means the link would close a cycle (p as its own
    // source included). Depth starts at 1 for p itself, so at most 63 parameters may stand above
    // it.
    int depth = 1;
    for (const EngineParameter* s = source; s; s = ParameterGetSource(s)) {
        if (s == p) return ENGINE_ERR_INVALID_ARGUMENT;
        if (++depth > 64) return ENGINE_ERR_OVER_LIMIT;
    }
    p->source = source->GetID();
    return ENGINE_OK;
}

namespace {
// Shared first step of the reads: a nonzero follow reads the end of the source chain, zero reads p
// itself. Null passes through for the caller to reject.
const EngineParameter* Resolve(const EngineParameter* p, int follow) {
    if (!p) return nullptr;
    return follow ? ParameterFollowSource(p) : p;
}
// These three kinds share f[0]: a number, milliseconds or a fraction.
bool IsFloatKind(K k) { return k == K::Float || k == K::Time || k == K::Percentage; }
}  // namespace

CKERROR ParameterGetValue(const EngineParameter* p, int32_t* out, int follow) {
    return ParameterReadOwnValue(Resolve(p, follow), out);
}

CKERROR ParameterGetValue(const EngineParameter* p, float* out, int follow) {
    // The type check below applies to the parameter at the end of the chain, not to the one passed
    // in.
    p = Resolve(p, follow);
    if (!p || !out || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!IsFloatKind(p->type->kind)) return ENGINE_ERR_TYPE_MISMATCH;
    *out = p->value.f[0];
    return ENGINE_OK;
}

namespace {
template <class V, int N>
CKERROR GetFloats(const EngineParameter* p, V* out, int follow, K kind) {
    return ParameterReadOwnFloats<V, N>(Resolve(p, follow), out, kind);
}
}  // namespace

CKERROR ParameterGetValue(const EngineParameter* p, VxVector* out, int follow) {
    return GetFloats<VxVector, 3>(p, out, follow, K::Vector);
}
CKERROR ParameterGetValue(const EngineParameter* p, Vx2DVector* out, int follow) {
    return GetFloats<Vx2DVector, 2>(p, out, follow, K::Vector2);
}
CKERROR ParameterGetValue(const EngineParameter* p, VxColor* out, int follow) {
    return GetFloats<VxColor, 4>(p, out, follow, K::Color);
}
CKERROR ParameterGetValue(const EngineParameter* p, VxRect* out, int follow) {
    return GetFloats<VxRect, 4>(p, out, follow, K::Rect);
}

CKERROR ParameterGetValue(const EngineParameter* p, std::string* out, int follow) {
    p = Resolve(p, follow);
    if (!p || !out || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (p->type->kind != K::String) return ENGINE_ERR_TYPE_MISMATCH;
    *out = p->value.s;
    return ENGINE_OK;
}

// Copies at most size - 1 bytes and always terminates on success, so a long string is cut without
// an error: "hello" into 3 bytes gives "he". On failure the buffer is not touched.
CKERROR ParameterGetString(const EngineParameter* p, char* buffer, size_t size, int follow) {
    if (!buffer || size == 0) return ENGINE_ERR_INVALID_ARGUMENT;
    p = Resolve(p, follow);
    if (!p || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (p->type->kind != K::String) return ENGINE_ERR_TYPE_MISMATCH;
    const size_t n = std::min(size - 1, p->value.s.size());
    std::memcpy(buffer, p->value.s.data(), n);
    buffer[n] = 0;
    return ENGINE_OK;
}

CKObject* ParameterGetObject(const EngineParameter* p, int follow) {
    p = Resolve(p, follow);
    if (!p || !p->type || p->type->kind != K::Object || !p->value.object) return nullptr;
    // The id and the class are checked on every read, because the object may have been destroyed
    // since it was set.
    CKObject* o = p->GetContext()->Find(p->value.object);
    return EngineIsKindOf(o, p->type->objectClass) ? o : nullptr;
}

// Gives direct access to p's own array without following its source; edits through the pointer
// change the parameter at once.
EngineObjectArray* ParameterGetArray(EngineParameter* p) {
    if (!p || !p->type || p->type->kind != K::ObjectArray) return nullptr;
    return &p->value.array;
}

CKERROR ParameterSetValue(EngineParameter* p, int32_t value) {
    if (!p || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!EngineIsIntKind(p->type->kind)) return ENGINE_ERR_TYPE_MISMATCH;
    // Booleans are stored as 0 or 1, so writing 5 reads back as 1. Other integer kinds keep the
    // number as given, with no check against an enum's names.
    p->value.i = p->type->kind == K::Boolean ? (value != 0) : value;
    return ENGINE_OK;
}

CKERROR ParameterSetValue(EngineParameter* p, float value) {
    if (!p || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!IsFloatKind(p->type->kind)) return ENGINE_ERR_TYPE_MISMATCH;
    // A Percentage takes the fraction here, not the number shown in text: pass 0.5 for 50.
    p->value.f[0] = value;
    return ENGINE_OK;
}

namespace {
template <class V>
CKERROR SetFloats(EngineParameter* p, const V& v, K kind) {
    if (!p || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (p->type->kind != kind) return ENGINE_ERR_TYPE_MISMATCH;
    // Copies the raw bytes, so V must consist of plain floats in the order of the text form and
    // must not be larger than value.f.
    std::memcpy(p->value.f, static_cast<const void*>(&v), sizeof(V));
    return ENGINE_OK;
}
}  // namespace

CKERROR ParameterSetValue(EngineParameter* p, const VxVector& v) { return SetFloats(p, v, K::Vector); }
CKERROR ParameterSetValue(EngineParameter* p, const Vx2DVector& v) { return SetFloats(p, v, K::Vector2); }
CKERROR ParameterSetValue(EngineParameter* p, const VxColor& v) { return SetFloats(p, v, K::Color); }
CKERROR ParameterSetValue(EngineParameter* p, const VxRect& v) { return SetFloats(p, v, K::Rect); }

// Stores the text as it is, for String parameters only; ParameterSetValueFromText is the one that
// parses by type.
CKERROR ParameterSetValue(EngineParameter* p, const char* text) {
    if (!p || !p->type || !text) return ENGINE_ERR_INVALID_ARGUMENT;
    if (p->type->kind != K::String) return ENGINE_ERR_TYPE_MISMATCH;
    p->value.s = text;
    return ENGINE_OK;
}

CKERROR ParameterSetObject(EngineParameter* p, CKObject* object) {
    if (!p || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (p->type->kind != K::Object) return ENGINE_ERR_TYPE_MISMATCH;
    // Null skips the class check and clears the value to id 0.
    if (object && !EngineIsKindOf(object, p->type->objectClass)) return ENGINE_ERR_TYPE_MISMATCH;
    p->value.object = object ? object->GetID() : 0;
    return ENGINE_OK;
}

CKERROR ParameterSetValueFromText(EngineParameter* p, const char* text) {
    if (!p || !p->type || !text) return ENGINE_ERR_INVALID_ARGUMENT;
    EngineValue v;
    if (!EngineParseValue(*p->type, text, &v)) return ENGINE_ERR_INVALID_ARGUMENT;
    // Parsing accepts any nonnegative id, so the object is looked up and its class checked before
    // p changes. Id 0 needs no lookup and clears the value.
    if (p->type->kind == K::Object && v.object) {
        CKObject* o = p->GetContext()->Find(v.object);
        if (!EngineIsKindOf(o, p->type->objectClass)) return ENGINE_ERR_TYPE_MISMATCH;
    }
    p->value = std::move(v);
    return ENGINE_OK;
}

// Follows the source and shows an object by its name, so for object types this text is for display
// and cannot be fed back to ParameterSetValueFromText.
std::string ParameterGetValueAsText(const EngineParameter* p) {
    p = Resolve(p, 1);
    if (!p || !p->type) return std::string();
    if (p->type->kind == K::Object) {
        CKObject* o = ParameterGetObject(p, 0);
        return o ? o->Name() : std::string();
    }
    return EngineFormatValue(*p->type, p->value);
}

EngineGuid ParameterGetType(const EngineParameter* p) {
    return p && p->type ? p->type->guid : EngineGuid();
}

// An unknown GUID changes nothing. Otherwise the old value is dropped, since its fields would mean
// something else under the new kind; a source link stays in place.
CKERROR ParameterSetType(EngineParameter* p, EngineGuid type) {
    const EngineParameterType* t = EngineFindParameterType(type);
    if (!p || !t) return ENGINE_ERR_INVALID_ARGUMENT;
    p->type = t;
    p->value = EngineDefaultValue(*t);
    return ENGINE_OK;
}

// The setters above do not touch changeCount, so a caller that wants a write to be counted must
// call this as well.
void ParameterOutDataChanged(EngineParameter* p) {
    if (p) ++p->changeCount;
}

// Parameter types and parameters. The type table is fixed: each type has a name, a GUID (part
// of the composition format) and a value form. A parameter is an object of the context holding
// one value, or a link to a source parameter whose value it reads. Reads are typed: a read
// names the form it writes and refuses a value of another form with ENGINE_ERR_TYPE_MISMATCH,
// writing nothing.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/engine_objects.h"

// How a parameter type's value is held.
enum class EngineValueKind {
    Integer,     // int32
    Float,       // float
    String,      // code page 936 text
    Boolean,     // int32 0 or 1
    Time,        // float milliseconds
    Percentage,  // float fraction (1 = 100 %)
    Vector,
    Vector2,
    Color,
    Rect,
    Enum,        // int32 with named values
    Flags,       // int32 mask
    ClassId,     // int32 class id with the class names
    Object,      // an object id, checked against the type's class
    ObjectArray, // a list of object ids
};

struct EngineParameterType {
    const char* name;
    EngineGuid guid;
    EngineValueKind kind;
    // Enumerations: "Name=value,..." ; others null.
    const char* enumText;
    // Object types: the class the object must be of.
    CK_CLASSID objectClass;
};

// Type GUIDs used by blocks and compositions.
namespace engine_types {
constexpr EngineGuid kInteger{0x5A5716FD, 0x44E276D7};
constexpr EngineGuid kFloat{0x47884C3F, 0x432C2C20};
constexpr EngineGuid kString{0x6BD010E2, 0x115617EA};
constexpr EngineGuid kBoolean{0x1AD52A8E, 0x5E741920};
constexpr EngineGuid kTime{0x54B4422B, 0x730F0F4F};
constexpr EngineGuid kPercentage{0xF3C84B4E, 0x0FFACC34};
constexpr EngineGuid kVector{0x48824EAE, 0x2FE47960};
constexpr EngineGuid kVector2D{0x4EFCB34A, 0x6079E42F};
constexpr EngineGuid kColor{0x57D42FEE, 0x7CBB3B91};
constexpr EngineGuid kRectangle{0x7AB20D20, 0x693044A9};
constexpr EngineGuid kSpriteTextAlignment{0x6E49509A, 0x2F067425};
constexpr EngineGuid kRegisteredClass{0x19644E43, 0x4D6F6123};
constexpr EngineGuid kCopyDependencies{0x748D4E0D, 0x3BF7195B};
constexpr EngineGuid kObject{0x30EC20AB, 0x6DF6517D};
constexpr EngineGuid kBeObject{0x71D80779, 0x402F42F3};
constexpr EngineGuid kEntity3D{0x5B8A05D5, 0x31EA28D4};
constexpr EngineGuid kEntity2D{0x181671E3, 0x1BDC1503};
constexpr EngineGuid kTexture{0x155B2870, 0x183679F8};
constexpr EngineGuid kGroup{0x5C0F151B, 0x6F0547FD};
constexpr EngineGuid kObjectArray{0x71DF7142, 0xC437133A};
constexpr EngineGuid kSpriteTextHolder{0x5C2E69E3, 0xFE156F09};
constexpr EngineGuid kFontWeight{0x4376013F, 0x0B3462C0};
constexpr EngineGuid kError{0x03F35054, 0x0CF137C5};
constexpr EngineGuid kOnDuplicate{0x09694A19, 0x35A2358B};
}  // namespace engine_types

// The type of `guid` / of `name` (exact), or null.
const EngineParameterType* EngineFindParameterType(const EngineGuid& guid);
const EngineParameterType* EngineFindParameterTypeByName(std::string_view name);
// Every type, in table order.
const std::vector<EngineParameterType>& EngineParameterTypes();

// A value of any form.
struct EngineValue {
    int32_t i = 0;
    float f[4] = {0, 0, 0, 0};
    std::string s;
    EngineObjectId object = 0;  // Object kinds
    EngineObjectArray array;    // ObjectArray
};

// The default value of a type (white for colours, empty otherwise).
EngineValue EngineDefaultValue(const EngineParameterType& type);
// Parses `text` in the type's text form. False on text that does not parse (value untouched).
// Object ids are not checked here (a context checks them when the value is set).
bool EngineParseValue(const EngineParameterType& type, std::string_view text, EngineValue* out);
// The value in the type's text form; parsing it gives the same value back.
std::string EngineFormatValue(const EngineParameterType& type, const EngineValue& value);
// Class names of the "Registered Class" enumeration ("3D Object" -> 41); null for an unknown id.
const char* EngineClassName(CK_CLASSID cid);
CK_CLASSID EngineClassByName(std::string_view name);

// Where a parameter sits.
enum class EngineParameterRole { Standalone, Input, Output, Local, Setting, Attribute };

class EngineParameter : public CKObject {
public:
    EngineParameter(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CKObject(c, cid, id) {}
    const EngineParameterType* type = nullptr;
    EngineValue value;
    // The parameter whose value this one reads (0: none).
    EngineObjectId source = 0;
    EngineParameterRole role = EngineParameterRole::Standalone;
    EngineObjectId ownerBehavior = 0;
    int32_t changeCount = 0;
};

// Typed reads of `p`'s own value (a link is not followed), inline for code that reads the same
// pins every frame; ParameterGetValue(p, out, 0) answers the same.
inline bool EngineIsIntKind(EngineValueKind k) {
    return k == EngineValueKind::Integer || k == EngineValueKind::Boolean || k == EngineValueKind::Enum ||
           k == EngineValueKind::Flags || k == EngineValueKind::ClassId;
}

inline CKERROR ParameterReadOwnValue(const EngineParameter* p, int32_t* out) {
    if (!p || !out || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!EngineIsIntKind(p->type->kind)) return ENGINE_ERR_TYPE_MISMATCH;
    *out = p->value.i;
    return ENGINE_OK;
}

// The first N floats of the value, for a parameter of form `kind`.
template <class V, int N>
inline CKERROR ParameterReadOwnFloats(const EngineParameter* p, V* out, EngineValueKind kind) {
    if (!p || !out || !p->type) return ENGINE_ERR_INVALID_ARGUMENT;
    if (p->type->kind != kind) return ENGINE_ERR_TYPE_MISMATCH;
    static_assert(sizeof(V) == N * sizeof(float));
    std::memcpy(static_cast<void*>(out), p->value.f, sizeof(V));
    return ENGINE_OK;
}

inline CKERROR ParameterReadOwnValue(const EngineParameter* p, Vx2DVector* out) {
    return ParameterReadOwnFloats<Vx2DVector, 2>(p, out, EngineValueKind::Vector2);
}

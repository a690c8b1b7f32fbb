// Plain types of the 3D engine stand-in: result codes, the engine's two-word GUID, object ids,
// class ids, flags and the small math records that objects store. Nothing here allocates or
// locks; every value is a fixed part of the engine's file format or API once published.
#pragma once

#include <cstdint>
#include <cstring>

// An engine result: 0 for success, a negative engine code, or a block's own positive code.
typedef int32_t CKERROR;

// Codes of the engine. They are also the values of the "Error" enumeration parameter type.
enum EngineErrorCode : int32_t {
    ENGINE_OK = 0,
    ENGINE_ERR_NO_PROTOTYPE = -6,        // a block's prototype could not be created
    ENGINE_ERR_PLUGINS_MISSING = -55,    // composition needs plug-ins the engine lacks; still loadable
    ENGINE_ERR_NOT_COMPOSITION = -100,   // the bytes do not start with the composition magic
    ENGINE_ERR_BAD_COMPOSITION = -101,   // the composition is malformed (see the reader's last error)
    ENGINE_ERR_FILE_NOT_FOUND = -102,
    ENGINE_ERR_PATH_REFUSED = -103,
    ENGINE_ERR_READ = -104,
    ENGINE_ERR_NO_FILE_OPEN = -105,      // FileLoadData without a successful open
    ENGINE_ERR_INVALID_ARGUMENT = -106,
    ENGINE_ERR_TYPE_MISMATCH = -107,     // a typed read or write of a value of another form
    ENGINE_ERR_NOT_FOUND = -108,
    ENGINE_ERR_OVER_LIMIT = -109,
    ENGINE_ERR_OUT_OF_MEMORY = -110,
    ENGINE_ERR_WRONG_THREAD = -111,      // a call reserved to the context's own thread
    ENGINE_ERR_NOT_STARTED = -112,       // EngineStartUp has not run
    ENGINE_ERR_NOT_IMPLEMENTED = -113,   // the operation or block is declared but not built yet
};

// Behaviour results with a fixed meaning.
constexpr int ENGINE_BEHAVIOR_DONE = 0;
constexpr int ENGINE_BEHAVIOR_AGAIN = 1;

// The engine's GUID: two 32-bit words, both compared. Distinct from the COM GUID.
struct EngineGuid {
    uint32_t d1 = 0;
    uint32_t d2 = 0;
    constexpr EngineGuid() = default;
    constexpr EngineGuid(uint32_t a, uint32_t b) : d1(a), d2(b) {}
    constexpr bool operator==(const EngineGuid& o) const { return d1 == o.d1 && d2 == o.d2; }
    constexpr bool operator!=(const EngineGuid& o) const { return !(*this == o); }
    constexpr bool operator<(const EngineGuid& o) const {
        return d1 != o.d1 ? d1 < o.d1 : d2 < o.d2;
    }
};

// An object id: never 0, never reused within a process.
typedef uint32_t EngineObjectId;

// Class ids. 19, 25, 27 and 41 are fixed by the games; the others are the engine's own.
typedef int32_t CK_CLASSID;
enum : CK_CLASSID {
    CKCID_OBJECT = 1,
    CKCID_PARAMETER = 2,
    CKCID_BEHAVIOR = 3,
    CKCID_SCENEOBJECT = 4,
    CKCID_LEVEL = 5,
    CKCID_SCENE = 6,
    CKCID_GROUP = 7,
    CKCID_MESH = 8,
    CKCID_TEXTURE = 9,
    CKCID_SOUND = 10,
    CKCID_RENDEROBJECT = 11,
    CKCID_3DENTITY = 12,
    CKCID_BODYPART = 13,
    CKCID_CAMERA = 14,
    CKCID_TARGETCAMERA = 15,
    CKCID_CURVE = 16,
    CKCID_CHARACTER = 17,
    CKCID_SPRITE3D = 18,
    CKCID_BEOBJECT = 19,
    CKCID_SPRITE = 20,
    CKCID_SPRITETEXT = 21,
    CKCID_WAVESOUND = 25,
    CKCID_2DENTITY = 27,
    CKCID_3DOBJECT = 41,
    CKCID_MAXCLASSID = 42,
};

// Visibility values of CKObject::Show.
enum EngineShowOption : int32_t { CKHIDE = 0, CKSHOW = 1 };

// Render options. The six bits of 0xF3 are the ones the player clears together.
enum : uint32_t {
    CK_RENDER_BACKGROUNDSPRITES = 0x01,
    CK_RENDER_FOREGROUNDSPRITES = 0x02,
    CK_RENDER_CLEARZ = 0x10,
    CK_RENDER_CLEARBACK = 0x20,
    CK_RENDER_CLEARSTENCIL = 0x40,
    CK_RENDER_DOBACKTOFRONT = 0x80,
    CK_RENDER_CLEARVIEWPORT = 0x04,
    CK_RENDER_SKIP3D = 0x08,
    CK_RENDER_WAITVBL = 0x100,
};

// Load options of the composition reader, load flags of EngineContextLoadFile, copy flags and
// creation options. The engine stores them; 0x10 means "dynamic" in each family.
enum : uint32_t {
    ENGINE_LOAD_MEMORY_OPTIONS = 3,
    ENGINE_LOAD_PATH_OPTIONS = 0x83,
    ENGINE_LOAD_DYNAMIC = 0x10,
    ENGINE_COPY_DYNAMIC = 0x10,
    ENGINE_COPY_AWAKE = 0x20,
    ENGINE_CREATE_DYNAMIC = 16,
    // Object flags of which any one bit marks the object as never saved.
    ENGINE_OBJECT_NOT_SAVED = 0x23,
};

// Copy Dependencies bits: what EngineContextCopyObjects copies instead of sharing.
enum : int32_t {
    ENGINE_COPY_MESH = 0x1,
    ENGINE_COPY_CHILDREN = 0x2,
    ENGINE_COPY_TEXTURES = 0x4,
    ENGINE_COPY_ATTRIBUTES = 0x8,
};

// Plug-in types of the plug-in manager and of a composition's "needs" list.
enum : int32_t {
    ENGINE_PLUGIN_RENDER = 1,
    ENGINE_PLUGIN_READER = 2,
    ENGINE_PLUGIN_MANAGER = 3,
    ENGINE_PLUGIN_BEHAVIOR = 4,
};

// Declaration type of a building block.
constexpr int32_t ENGINE_DECLARATION_BEHAVIOR = 4;

// Behaviour flag: the behaviour acts on the object of its target parameter.
constexpr uint32_t ENGINE_BEHAVIOR_TARGETABLE = 0x40000;

// Math records.
struct VxVector {
    float x = 0, y = 0, z = 0;
    bool operator==(const VxVector& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct Vx2DVector {
    float x = 0, y = 0;
    bool operator==(const Vx2DVector& o) const { return x == o.x && y == o.y; }
};
// Left, top, right, bottom.
struct VxRect {
    float left = 0, top = 0, right = 0, bottom = 0;
    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    bool operator==(const VxRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};
struct VxColor {
    float r = 1, g = 1, b = 1, a = 1;
    bool operator==(const VxColor& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
// Row-major 4 x 4 matrix; rows 0..2 are the axes, row 3 the position.
struct VxMatrix {
    float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};
struct VxBbox {
    VxVector min, max;
};

// Packs a colour as 0xAARRGGBB: each channel times 255, rounded, clamped to 0..255.
uint32_t EngineColorToArgb(const VxColor& color);

class CKRenderObject;
class CK2dEntity;

// What a pick or a ray test hit. Filled by the render half of the engine.
struct VxIntersectionDesc {
    CKRenderObject* object = nullptr;   // the entity or body part hit
    CK2dEntity* sprite = nullptr;       // the picked 2D entity, if any
    VxVector point;                     // hit point in the hit part's frame
    VxVector normal;                    // hit normal in the hit part's frame
    float u = 0, v = 0;
    int32_t faceIndex = -1;
    float distance = 0;
};

// Composition files: the parsed and validated form of one file (records with resolved
// references), the parser that builds it, the loader that turns it into objects of a context
// and the writer of the canonical text. The format is described in docs/composition-format.md.
#pragma once

#include <string>
#include <vector>

#include "platform/engine/context.h"

namespace composition {

// Limits checked before anything is allocated for them.
constexpr size_t kMaxFileBytes = 256u * 1024 * 1024;
constexpr size_t kMaxLineBytes = 64u * 1024;
constexpr size_t kMaxRecords = 1000000;
constexpr size_t kMaxVertices = 1000000;
constexpr int kMaxImageSide = 4096;
// All image slots of one composition together (256 MiB of pixels).
constexpr uint64_t kMaxImagePixels = 64ull * 1024 * 1024;
constexpr int kMaxChain = 64;

// Property keywords.
enum class PropKey : uint8_t {
    Hidden,
    Attribute,
    StartScene,
    Member,
    Inactive,
    Position,
    Axes,
    Parent,
    Mesh,
    ZOrder,
    Fov,
    Near,
    Far,
    Part,
    Size,
    Texture,
    Vertex,
    Triangle,
    Color,
    Rect,
    Homogeneous,
    Source,
    UseSource,
    Pickable,
    ClipToParent,
    AbsoluteChildren,
    Background,
    Image,
    Row,
    Text,
    TextColor,
    Align,
    Font,
    Surface,
    Length,
    Object,
    Name,
    Target,
    Version,
    Flags,
    In,
    Setting,
    Local,
    Link,
    Start,
};

// One property line of a record, its arguments converted and checked.
struct Prop {
    std::string key;
    PropKey id = PropKey::Hidden;
    int line = 0, column = 0;
    std::vector<double> numbers;
    std::vector<std::string> texts;  // code page 936
    std::vector<int> refs;           // record indexes
    EngineImage image;               // "image"
};

enum class Kind { Level, Scene, Mesh, Texture, Group, WaveSound, Object, Parameter, Behavior };

struct Record {
    Kind kind = Kind::Object;
    CK_CLASSID cid = 0;
    std::string label;
    std::string name;
    int line = 0, column = 0;
    // Behaviours: the block and the owner record.
    EngineGuid block;
    int owner = -1;
    // Parameters: type and value text.
    const EngineParameterType* type = nullptr;
    std::string value;
    bool hasValue = false;
    std::vector<Prop> props;
};

struct AttributeType {
    std::string name;
    const EngineParameterType* type = nullptr;
};

struct Directive {
    EngineTimelineDirective::Kind kind;
    bool atFrame = false;
    double at = 0;
    bool once = false;
    int target = -1;
    std::string name, value;
    bool hasValue = false;
};

struct Model {
    std::vector<std::pair<int32_t, EngineGuid>> needs;
    std::vector<AttributeType> attributeTypes;
    std::vector<std::pair<std::string, int32_t>> variables;
    std::vector<Record> records;
    int level = -1;
    std::vector<Directive> timeline;
};

// Parses and validates `size` bytes. False with "line:column: cause" in *error and the code
// (not a composition, bad composition, over a limit, out of memory) in *code.
bool Parse(const char* data, size_t size, Model* model, std::string* error, CKERROR* code);

// Creates the model's objects into `load` (not yet in the context), with the context's
// blocks. Left-out behaviours are reported on the console. False (nothing kept) when a test
// hook makes it fail. `ids` gets every object but parameters in file order.
bool Instantiate(EngineContext* context, const Model& model, EngineStagedLoad* load,
                 std::vector<EngineObjectId>* ids, std::string* error);

// The canonical text of the context's saved objects.
std::string Write(EngineContext* context);

}  // namespace composition

// The composition reader of engine.h.
class EngineFile {
public:
    explicit EngineFile(EngineContext* c) : context(c) {}
    EngineContext* context;
    bool open = false;
    composition::Model model;
    std::vector<EnginePluginNeeds> needs;
    std::string lastError;
};

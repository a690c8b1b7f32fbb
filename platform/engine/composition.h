// Composition files: the parsed and validated form of one file (records with resolved
// references), the parser that builds it, the loader that turns it into objects of a context
// and the writer of the canonical text. The format is described in docs/composition-format.md.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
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

// The object as a T when its class is `cid` or one derived from it. Every class id has its own
// C++ type in the same tree (EngineContext::NewObject), so the class id decides the cast.
template <class T>
T* As(CKObject* o, CK_CLASSID cid) {
    return EngineIsKindOf(o, cid) ? static_cast<T*>(o) : nullptr;
}
template <class T>
const T* As(const CKObject* o, CK_CLASSID cid) {
    return EngineIsKindOf(o, cid) ? static_cast<const T*>(o) : nullptr;
}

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

// A short list held inside its owner, so a property line costs no allocation for its numbers
// and references. Holds at most N items; the parser never gives it more.
template <class T, size_t N>
class InlineList {
public:
    InlineList() = default;
    InlineList(std::initializer_list<T> items) {
        for (const T& v : items) push_back(v);
    }
    // Copies only the items in use (the rest of the storage is never read).
    InlineList(const InlineList& o) : size_(o.size_) { std::copy(o.items_, o.items_ + o.size_, items_); }
    InlineList& operator=(const InlineList& o) {
        size_ = o.size_;
        std::copy(o.items_, o.items_ + o.size_, items_);
        return *this;
    }
    void push_back(T v) {
        if (size_ == N) throw std::length_error("InlineList is full");
        items_[size_++] = v;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }

private:
    T items_[N];
    uint8_t size_ = 0;
};

// One property line of a record, its arguments converted and checked.
struct Prop {
    const char* key = "";  // the property's keyword
    PropKey id = PropKey::Hidden;
    int line = 0, column = 0;
    InlineList<double, 9> numbers;   // "axes" has the most
    InlineList<int, 2> refs;         // record indexes
    std::vector<std::string> texts;  // code page 936
    std::unique_ptr<EngineImage> image;  // "image" only
};

enum class Kind : uint8_t { Level, Scene, Mesh, Texture, Group, WaveSound, Object, Parameter, Behavior };

// A mesh's "triangle" line. It keeps where it was written for the index check that runs once
// the record's vertices are all known.
struct MeshFace {
    EngineMesh::Face face;
    int line = 0, column = 0;
};

// One record. A large file holds hundreds of thousands, so the fields are packed: the label
// lives in the model's label text, the properties and a mesh's "vertex" and "triangle" lines
// in the model's lists (a record's lines follow one another, so each is one stretch of them).
struct Record {
    CK_CLASSID cid = 0;
    int line = 0, column = 0;
    int owner = -1;  // behaviours: the owner record
    uint32_t labelAt = 0, labelSize = 0;  // in Model::labels; size 0: no label
    uint32_t propAt = 0, propCount = 0;   // in Model::props
    uint32_t vertexAt = 0, vertexCount = 0, faceAt = 0, faceCount = 0;  // in Model::vertices, faces
    EngineGuid block;  // behaviours: the block
    const EngineParameterType* type = nullptr;  // parameters: the type, the value text
    std::string value;
    std::string name;
    Kind kind = Kind::Object;
    bool hasValue = false;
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
    // Every record's label, one after another (see Record::labelAt).
    std::string labels;
    std::string_view Label(const Record& r) const { return std::string_view(labels).substr(r.labelAt, r.labelSize); }
    // Every record's properties, vertices and faces, record after record.
    std::vector<Prop> props;
    std::vector<EngineMesh::Vertex> vertices;
    std::vector<MeshFace> faces;
    std::span<const Prop> Props(const Record& r) const { return {props.data() + r.propAt, r.propCount}; }
    std::span<const EngineMesh::Vertex> Vertices(const Record& r) const { return {vertices.data() + r.vertexAt, r.vertexCount}; }
    std::span<const MeshFace> Faces(const Record& r) const { return {faces.data() + r.faceAt, r.faceCount}; }
    std::vector<std::pair<int32_t, EngineGuid>> needs;
    std::vector<AttributeType> attributeTypes;
    std::vector<std::pair<std::string, int32_t>> variables;
    std::vector<Record> records;
    int level = -1;
    std::vector<Directive> timeline;
};

// A number as compositions write it: one optional sign, then a decimal in the C locale (as
// std::from_chars reads it) or a hexadecimal "0x" whole number below 2^32; finite. False for
// anything else.
bool ParseNumber(std::string_view w, double* out);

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

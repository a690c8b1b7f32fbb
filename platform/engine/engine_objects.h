// The engine's objects: every object of a context (levels, scenes, entities, meshes, textures,
// sounds, groups, parameters and behaviours) is one of these classes. Objects belong to their
// context, which makes and destroys them; callers hold plain pointers that stay valid until the
// object is destroyed and look objects up again by id when they keep them across frames.
// This half stores the data and offers the plain calls that read or set it; what computes
// geometry or draws is added to the same classes by the render half.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/engine/engine_types.h"
#include "platform/engine/id_table.h"

class EngineContext;
class EngineParameter;
class EngineBehavior;
class EngineMesh;
class EngineTexture;

// A list of object ids. Ids of destroyed objects stay in it (they look up as null).
class EngineObjectArray {
public:
    std::vector<EngineObjectId> ids;
};

// An image slot: width, height and 32-bit ARGB pixels, row by row.
struct EngineImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
};

// Every object: id, class, name (code page 936 bytes), flags and visibility. Attributes are
// handled by the attribute calls of engine.h.
class CKObject {
public:
    virtual ~CKObject();
    CKObject(const CKObject&) = delete;
    CKObject& operator=(const CKObject&) = delete;

    EngineObjectId GetID() const { return id_; }
    CK_CLASSID GetClassID() const { return classId_; }
    EngineContext* GetContext() const { return context_; }
    // The name; never null.
    const char* GetName() const { return name_.c_str(); }
    const std::string& Name() const { return name_; }
    void SetName(const char* name) { name_ = name ? name : ""; }
    // Shows (CKSHOW) or hides (CKHIDE) the object.
    void Show(EngineShowOption show = CKSHOW) { visible_ = show != CKHIDE; }
    bool IsVisible() const { return visible_; }
    uint32_t GetObjectFlags() const { return flags_; }
    void ModifyObjectFlags(uint32_t add, uint32_t remove) { flags_ = (flags_ | add) & ~remove; }
    // True once the object is destroyed (only seen by code that still holds it during a run).
    bool IsDestroyed() const { return destroyed_; }

    // Attributes: type id and its parameter (0 when the type has none).
    struct Attribute {
        int32_t type;
        EngineObjectId parameter;
    };
    std::vector<Attribute>& Attributes() { return attributes_; }
    const std::vector<Attribute>& Attributes() const { return attributes_; }
    // Behaviours owned by this object, in creation order.
    std::vector<EngineObjectId>& Behaviors() { return behaviors_; }

protected:
    CKObject(EngineContext* context, CK_CLASSID classId, EngineObjectId id);
    bool InTable() const { return inTable_; }

private:
    friend class EngineContext;
    EngineContext* context_;
    CK_CLASSID classId_;
    EngineObjectId id_;
    std::string name_;
    uint32_t flags_ = 0;
    bool visible_ = true;
    std::vector<Attribute> attributes_;
    std::vector<EngineObjectId> behaviors_;
    size_t orderIndex_ = 0;   // place in the context's creation order
    bool destroyed_ = false;  // out of the table (its memory may wait for a run to return)
    // In the table: set and cleared by the owning thread only, so an object a load is still
    // building on another thread reads false and keeps its changes to itself.
    bool inTable_ = false;
};

class EngineSceneObject : public CKObject {
protected:
    using CKObject::CKObject;
};

class EngineBeObject : public EngineSceneObject {
protected:
    using EngineSceneObject::EngineSceneObject;
};

// An ordered set of objects.
class EngineGroup : public EngineBeObject {
public:
    EngineGroup(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : EngineBeObject(c, cid, id) {}
    int GetObjectCount() const { return static_cast<int>(members_.size()); }
    // The member at `index`, or null for an index out of range or a destroyed member.
    CKObject* GetObject(int index) const;
    std::vector<EngineObjectId>& Members() { return members_; }
    const std::vector<EngineObjectId>& Members() const { return members_; }

private:
    std::vector<EngineObjectId> members_;
};

// Triangles over vertices with texture coordinates.
class EngineMesh : public EngineBeObject {
public:
    struct Vertex {
        VxVector position;
        float u = 0, v = 0;
    };
    struct Face {
        int32_t a = 0, b = 0, c = 0;
    };
    EngineMesh(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : EngineBeObject(c, cid, id) {}
    ~EngineMesh() override;
    int GetVertexCount() const { return static_cast<int>(vertices_.size()); }
    int GetFaceCount() const { return static_cast<int>(faces_.size()); }
    // False for an index out of range (outputs untouched).
    bool GetVertexPosition(int index, VxVector* out) const;
    bool GetVertexUV(int index, float* u, float* v) const;
    bool GetFaceVertexIndex(int face, int* a, int* b, int* c) const;
    // Reaching the vertices for writing forgets the cached box and triangles (see GetLocalBox).
    std::vector<Vertex>& Vertices() {
        boxKnown_ = false;
        trianglesKnown_ = false;
        MarkEdited();
        return vertices_;
    }
    const std::vector<Vertex>& Vertices() const { return vertices_; }
    // The box of the vertex positions; false without vertices. Worked out once and kept until
    // the vertices are next reached through the non-const Vertices(), so a caller that writes
    // vertices reaches them again for each change.
    bool GetLocalBox(VxBbox* out) const;
    // Reaching the faces for writing forgets the cached triangles.
    std::vector<Face>& Faces() {
        trianglesKnown_ = false;
        MarkEdited();
        return faces_;
    }
    const std::vector<Face>& Faces() const { return faces_; }
    // Changes each time the vertices or the faces are reached for writing (0 before the first
    // time): what is worked out from them (here and in a render context's Pick) stays right
    // while it is unchanged. Stamps come from one process-wide counter, so LastEditStamp
    // unchanged means no mesh anywhere has been reached for writing.
    uint64_t EditStamp() const { return editStamp_; }
    static uint64_t LastEditStamp();
    // How many meshes the process has freed so far. While it is unchanged, a mesh pointer
    // taken earlier still points at that mesh (which may since have been destroyed: see
    // IsDestroyed).
    static uint64_t FreedCount();
    // The corners of every face whose three indices name vertices, in face order, with the
    // face's index: what a ray test reads, in one array. Kept like the box until the vertices or
    // the faces are next reached for writing.
    struct Triangle {
        VxVector a, b, c;
        int32_t face;
    };
    const std::vector<Triangle>& GetTriangles() const;
    VxColor color;

private:
    std::vector<Vertex> vertices_;
    std::vector<Face> faces_;
    mutable VxBbox box_;
    mutable bool boxKnown_ = false;
    mutable std::vector<Triangle> triangles_;
    mutable bool trianglesKnown_ = false;
    uint64_t editStamp_ = 0;
    void MarkEdited();
};

class EngineTexture : public EngineBeObject {
public:
    EngineTexture(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : EngineBeObject(c, cid, id) {}
    std::vector<EngineImage> slots;
};

class EngineSound : public EngineBeObject {
protected:
    using EngineBeObject::EngineBeObject;
};

class CK3dEntity;

class CKWaveSound : public EngineSound {
public:
    CKWaveSound(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : EngineSound(c, cid, id) {}
    // Plays one instance: the call goes to the context's sound log, and to the machine's sound
    // device when there is one (platform/media/sound.h).
    CKERROR PlayMinion(bool is2d, CK3dEntity* follow, const VxVector* position,
                       const VxVector* direction, float minDelay, float volume);
    // The sound's length in milliseconds.
    int32_t GetSoundLength() const { return lengthMs_; }
    void SetSoundLength(int32_t ms) { lengthMs_ = ms < 0 ? 0 : ms; }

private:
    int32_t lengthMs_ = 0;
};

class CKRenderObject : public EngineBeObject {
public:
    void SetZOrder(int32_t z) { zOrder_ = z; }
    int32_t GetZOrder() const { return zOrder_; }

protected:
    using EngineBeObject::EngineBeObject;

private:
    int32_t zOrder_ = 0;
};

// A 3D entity: local position and orthonormal basis relative to its parent, and a mesh.
class CK3dEntity : public CKRenderObject {
public:
    CK3dEntity(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CKRenderObject(c, cid, id) {}
    // The current mesh, or null (also when it was destroyed).
    EngineMesh* GetCurrentMesh() const;
    void SetCurrentMesh(EngineMesh* mesh);
    EngineObjectId CurrentMeshId() const { return mesh_; }
    void SetCurrentMeshId(EngineObjectId id) { mesh_ = id; }
    // The parent entity, or null.
    CK3dEntity* GetParent() const;
    // Attaches to `parent` (null detaches). Refuses a cycle or a chain deeper than 64 (false).
    bool SetParent(CK3dEntity* parent);
    EngineObjectId ParentId() const { return parent_; }
    VxVector position;
    VxVector axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

    // Geometry (geometry.cpp). A null referential is the world. Dir is local +z, Up +y, Right
    // +x; `keepChildren` leaves the children where they are in the world.
    VxMatrix WorldMatrix() const;
    void GetPosition(VxVector* pos, const CK3dEntity* ref = nullptr) const;
    void SetPosition(const VxVector* pos, const CK3dEntity* ref = nullptr, bool keepChildren = false);
    void GetOrientation(VxVector* dir, VxVector* up, VxVector* right, const CK3dEntity* ref = nullptr) const;
    // Orthonormalises (Dir normalised, Up made perpendicular, Right = Up x Dir); a triple that is
    // already orthonormal is stored as given.
    void SetOrientation(const VxVector* dir, const VxVector* up, const VxVector* right,
                        const CK3dEntity* ref = nullptr, bool keepChildren = false);
    // Points Dir at `point` keeping Up as near the current Up as it can.
    void LookAt(const VxVector* point, const CK3dEntity* ref = nullptr, bool keepChildren = false);
    // Turns by `angle` radians about `axis` given in the referential's frame; a positive angle
    // about Up turns Dir toward Right.
    void Rotate(const VxVector* axis, float angle, const CK3dEntity* ref = nullptr, bool keepChildren = false);
    // Local point or vector of this entity to the referential's frame.
    void Transform(VxVector* out, const VxVector* in, const CK3dEntity* ref = nullptr) const;
    void TransformVector(VxVector* out, const VxVector* in, const CK3dEntity* ref = nullptr) const;
    // The world box of the current mesh's local box (local != 0: the local box); a character:
    // the union of its parts. Empty (min = max = position) without a mesh.
    VxBbox GetBoundingBox(int local = 0) const;
    // Half the local box's diagonal, and that box's centre in the world (a character: half the
    // diagonal and the centre of its parts' world box). The sphere holds every vertex.
    float GetRadius() const;
    void GetBaryCenter(VxVector* out) const;
    // The half-line from p1 through p2 (in the referential's frame) against the current mesh's
    // triangles, two-sided, nearest. Returns 1 with *desc filled (point, normal in this
    // entity's frame, distance in world units), 0 without a hit.
    int RayIntersection(const VxVector* p1, const VxVector* p2, VxIntersectionDesc* desc,
                        const CK3dEntity* ref = nullptr, int flags = 0);

private:
    friend class EngineContext;
    // Local pose from a world pose (through the parent).
    void SetWorldPose(const VxVector& pos, const VxVector world[3], bool keepChildren);
    EngineObjectId mesh_ = 0;
    EngineObjectId parent_ = 0;
};

class Engine3dObject : public CK3dEntity {
public:
    using CK3dEntity::CK3dEntity;
};

class EngineBodyPart : public Engine3dObject {
public:
    using Engine3dObject::Engine3dObject;
};

class CKCamera : public CK3dEntity {
public:
    CKCamera(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CK3dEntity(c, cid, id) {}
    // Field of view in radians.
    float GetFov() const { return fov_; }
    void SetFov(float radians) { fov_ = radians; }
    float nearPlane = 0.1f;
    float farPlane = 4000.0f;

private:
    float fov_ = 0.8f;
};

class EngineTargetCamera : public CKCamera {
public:
    using CKCamera::CKCamera;
};

class EngineCurve : public CK3dEntity {
public:
    using CK3dEntity::CK3dEntity;
};

class CKCharacter : public CK3dEntity {
public:
    CKCharacter(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CK3dEntity(c, cid, id) {}
    int GetBodyPartCount() const { return static_cast<int>(parts_.size()); }
    // The body part at `index`, or null.
    EngineBodyPart* GetBodyPart(int index) const;
    std::vector<EngineObjectId>& BodyParts() { return parts_; }
    const std::vector<EngineObjectId>& BodyParts() const { return parts_; }

private:
    std::vector<EngineObjectId> parts_;
};

class EngineSprite3D : public CK3dEntity {
public:
    EngineSprite3D(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CK3dEntity(c, cid, id) {}
    Vx2DVector size{1, 1};
    EngineObjectId texture = 0;
};

// A 2D entity: a rectangle in pixels relative to the view origin (or homogeneous), Z order,
// parent, source rectangle and its switch, colour and options.
class CK2dEntity : public CKRenderObject {
public:
    CK2dEntity(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CKRenderObject(c, cid, id) {}
    // The parent, or null. SetParent refuses cycles and chains over 64 (false).
    CK2dEntity* GetParent() const;
    bool SetParent(CK2dEntity* parent);
    EngineObjectId ParentId() const { return parent_; }
    bool IsHomogeneousCoordinates() const { return homogeneous_; }
    void SetHomogeneousCoordinates(bool on) { homogeneous_ = on; }
    void GetRect(VxRect* out) const { *out = rect_; }
    void SetRect(const VxRect& r) { rect_ = r; }
    Vx2DVector GetSize() const { return {rect_.Width(), rect_.Height()}; }
    void SetSize(const Vx2DVector& s) {
        rect_.right = rect_.left + s.x;
        rect_.bottom = rect_.top + s.y;
    }
    // Moves the rectangle's origin to the origin of `relativeTo` (null: the view origin) plus
    // `pos` (homogeneous: in fractions of the view rectangle's size), keeping its size.
    // Children move with it unless kept (entity2d.cpp).
    void SetPosition(const Vx2DVector& pos, bool homogeneous = false, bool keepChildren = false,
                     const CK2dEntity* relativeTo = nullptr);
    // The rectangle in fractions of the size of the view rectangle of the level's render context
    // (else the engine context's first render context; without one, pixels are kept as they are).
    void GetHomogeneousRect(VxRect* out) const;
    void SetHomogeneousRect(const VxRect& r);
    void GetSourceRect(VxRect* out) const { *out = source_; }
    void SetSourceRect(const VxRect& r) { source_ = r; }
    void UseSourceRect(bool on) { useSource_ = on; }
    bool IsUsingSourceRect() const { return useSource_; }
    VxColor color;
    // Options: picked by the mouse; clipped to the parent; children placed absolutely; drawn
    // as background.
    bool pickable = true;
    bool clipToParent = false;
    bool absoluteChildren = false;
    bool background = false;

private:
    EngineObjectId parent_ = 0;
    bool homogeneous_ = false;
    VxRect rect_;
    VxRect source_{0, 0, 1, 1};
    bool useSource_ = false;
};

class CKSprite : public CK2dEntity {
public:
    CKSprite(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CK2dEntity(c, cid, id) {}
    void ReleaseAllSlots() { slots.clear(); }
    // Width and height of the first image slot (0 without one).
    int32_t GetWidth() const { return slots.empty() ? 0 : slots[0].width; }
    int32_t GetHeight() const { return slots.empty() ? 0 : slots[0].height; }
    std::vector<EngineImage> slots;
};

// A sprite that shows a text on a 32-bit surface of its own.
class EngineSpriteText : public CKSprite {
public:
    struct Font {
        std::string name;
        int32_t size = 12;
        int32_t weight = 400;
        bool italic = false;
        int32_t underline = 0;
    };
    EngineSpriteText(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : CKSprite(c, cid, id) {}
    // Creates the drawing surface. Refuses (false, old surface kept) a size outside 1..4096,
    // a depth other than 32 or a non-finite size.
    bool CreateSurface(float width, float height, int32_t bitsPerPixel);
    int32_t SurfaceWidth() const { return surfaceW_; }
    int32_t SurfaceHeight() const { return surfaceH_; }
    void SetText(const char* text);
    const char* GetText() const { return text_.c_str(); }
    size_t TextLength() const { return text_.size(); }
    void SetTextColor(uint32_t argb) { textColor_ = argb; }
    uint32_t GetTextColor() const { return textColor_; }
    void SetAlign(int32_t align) {
        align_ = align;
        placement_.known = false;
    }
    int32_t GetAlign() const { return align_; }
    void SetFont(const char* name, int32_t size, int32_t weight, bool italic, int32_t underline);
    const Font& GetFont() const { return font_; }
    // How often the text was set and a font applied (for tests).
    int32_t TextSetCount() const { return textSets_; }
    int32_t FontSetCount() const { return fontSets_; }
    // Where drawing puts the text (text_font.cpp works it out): its dot size, the pixels it may
    // ink, its origin after alignment and its dot rows. It is kept with what it came from (the
    // rectangle bit for bit, the clip and the target's size) and used again while those are the
    // same; setting the text, font or alignment drops it. A sprite text is drawn on its
    // context's thread only, so drawing through a const object may keep it.
    struct Placement {
        struct From {
            VxRect rect;
            int32_t clip[4] = {};
            int32_t targetW = 0, targetH = 0;
        } from;
        bool known = false;
        bool empty = true;         // nothing can be inked
        bool whole = false;        // origin on whole pixels and the dot rows inside the box
        int32_t scale = 1, cellW = 4;
        struct Box {
            int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        } box;                     // the pixels that may be inked: rectangle, target and clip
        float x0 = 0, y0 = 0;      // the text's origin
        int32_t left = 0, top = 0; // the same in pixels, when `whole`
        bool rowsKnown = false;    // rowFrom and rowTo worked out (only once a glyph is cut)
        int32_t rowFrom[5] = {}, rowTo[5] = {};   // each dot row's pixel rows within the box
        size_t count = 0;          // glyphs to read at most
    };
    Placement& KeptPlacement() const { return placement_; }

private:
    int32_t surfaceW_ = 0, surfaceH_ = 0;
    std::string text_;
    uint32_t textColor_ = 0xFFFFFFFFu;
    int32_t align_ = 2;
    Font font_;
    int32_t textSets_ = 0, fontSets_ = 0;
    mutable Placement placement_;
};

// A set of object ids (what a destruction takes).
using EngineIdSet = std::unordered_set<EngineObjectId>;

// A scene: members in order, each with its initial state when it has one, and the behaviours
// marked inactive in it.
class EngineScene : public EngineBeObject {
public:
    struct InitialState {
        EngineObjectId object = 0;
        bool visible = true;
        VxVector position;
        VxVector axes[3];
        VxRect rect, source;
        bool useSource = false;
    };
    EngineScene(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : EngineBeObject(c, cid, id), stamp_(NextStamp()) {}
    bool HasMember(EngineObjectId id) const { return memberSet_.contains(id); }
    // Makes room for `more` members, so adding a large load does not grow the set as it goes.
    void ReserveMembers(size_t more);
    // Appends a member; false when it already is one.
    bool AddMember(EngineObjectId id);
    bool RemoveMember(EngineObjectId id);
    // Removes every member in `ids` in one pass, keeping the order of the rest; the count removed.
    size_t RemoveMembers(const EngineIdSet& ids);
    const std::vector<EngineObjectId>& Members() const { return members_; }
    // Changes whenever the member set changes. Stamps come from one process-wide counter, so
    // no two scenes (nor two states of one scene) ever share one, and 0 is never given: a
    // cached answer keyed on a stamp stays right even when a scene's memory is reused.
    // A change only marks the stamp stale; the next read takes a new one, so adding many members
    // costs one stamp.
    uint64_t MembershipStamp() const {
        if (stampStale_) {
            stamp_ = NextStamp();
            stampStale_ = false;
        }
        return stamp_;
    }
    std::vector<InitialState> initialStates;
    std::vector<EngineObjectId> inactiveBehaviors;

private:
    static uint64_t NextStamp();
    std::vector<EngineObjectId> members_;
    EngineIdTableSet memberSet_;
    mutable uint64_t stamp_;
    mutable bool stampStale_ = false;
};

// A level: its scenes, its own scene (which holds every object of the level) and the starting
// scene chosen by the composition.
class EngineLevel : public EngineBeObject {
public:
    EngineLevel(EngineContext* c, CK_CLASSID cid, EngineObjectId id) : EngineBeObject(c, cid, id) {}
    std::vector<EngineObjectId> scenes;
    EngineObjectId levelScene = 0;
    EngineObjectId startScene = 0;
    bool inAddSequence = false;
};

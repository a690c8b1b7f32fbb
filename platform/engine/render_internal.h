// The inside of the render half, shared by its files: the render manager's state and the access
// the manager has to a render context while making it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "platform/engine/engine_render.h"

struct EngineRenderManager::State {
    bool driversKnown = false;
    std::vector<EngineRasterizerDriver> drivers;
    std::vector<CKRenderContext*> contexts;   // owned
    std::map<EngineObjectId, CKRenderContext*> levelContexts;
};

struct EngineRenderAccess {
    // Sets up a new render context: its rasterizer context (null factory: draws nothing), back
    // buffer, window surface, view rectangle and options.
    static void Init(CKRenderContext* rc, EngineRenderManager* rm, void* window, int driver, bool fullScreen,
                     EngineRasterizerContextFactory factory, int32_t w, int32_t h);
};

namespace engine_render {
std::unique_ptr<CKRenderContext> NewRenderContext();
// The manager's state with its drivers collected.
EngineRenderManager::State& StateOf(EngineRenderManager* rm);
bool ForceFullScreen();
// Frame dumps (framedump.cpp): the settings read at creation, and the step of each present.
void ReadFrameDumpSettings(CKRenderContext* rc);
void DumpPresent(CKRenderContext* rc);
// Sprite text alignment bits, the values of the "Sprite Text Alignment" enumeration (none: left,
// top; Center is both centres).
constexpr int32_t kTextAlignCenter = 1, kTextAlignLeft = 2, kTextAlignRight = 4, kTextAlignTop = 8,
                  kTextAlignBottom = 16, kTextAlignVCenter = 32, kTextAlignHCenter = 64;
// Draws the sprite text's text into `rect` (pixels of the target), clipped to `clip`.
void DrawSpriteText(engine_raster::Surface& target, const engine_raster::PixelRect& clip, const VxRect& rect,
                    const EngineSpriteText* text);
// The 2D entity's rectangle in pixels relative to the view origin (homogeneous ones scaled by
// the view rectangle's size).
VxRect PixelRectOf(const CK2dEntity* e, const VxRect& view);
// The visible 2D entities of `scene` in drawing order: ascending Z order, creation order on a tie.
std::vector<CK2dEntity*> Visible2dEntities(EngineContext* context, EngineScene* scene);

// What Pick keeps between calls: the 2D and 3D entities of the current scene, each plain mesh
// entity with the world box of its mesh and what that box was made from (pick.cpp).
class PickCache {
public:
    struct Entry {
        CK3dEntity* entity = nullptr;
        EngineObjectId entityId = 0;
        uint64_t order = 0;            // member index << 32: the tie-break of equal distances
        EngineMesh* mesh = nullptr;    // the mesh of meshId, looked up while the freed count holds
        EngineObjectId meshId = 0;
        // What the box was made from: the parent, the mesh's edit count and the world pose.
        bool known = false;
        EngineObjectId parent = 0;
        uint64_t meshEdits = 0;        // the mesh's edit stamp
        VxVector pos, axes[3];
        // The world box grown by a margin; without it (`boxed` false: a pose that is not finite
        // or not orthonormal) the entity is tested at every Pick. `empty`: a mesh without vertices.
        bool boxed = false, empty = false;
        VxBbox box;
    };
    EngineContext* context = nullptr;
    EngineScene* scene = nullptr;   // compared only, never followed unless current
    uint64_t membership = 0;
    uint64_t meshesFreed = 0;
    uint64_t meshEpoch = ~0ull;     // the meshes' last edit stamp when every box was last checked
    std::vector<Entry> entries;
    // 3D sprites and characters, with their order: tested whole at every Pick.
    std::vector<std::pair<CK3dEntity*, uint64_t>> others;
    // The 2D entities of the scene, in member order.
    std::vector<CK2dEntity*> flat;
    // What one Pick tests, nearest box first (kept to reuse its memory).
    struct Candidate {
        float enter;
        uint64_t order;
        CK3dEntity* tested;
        CKRenderObject* answer;
        CK3dEntity* part;
    };
    std::vector<Candidate> candidates;
};
}  // namespace engine_render

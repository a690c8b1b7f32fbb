// The render manager: drivers collected from the rasterizer list, render contexts made and
// freed, the level's render context, and the controls tests use to change drivers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "platform/engine/context.h"
#include "platform/engine/engine_render.h"
#include "platform/engine/render_internal.h"

namespace {

// Process-wide switches shared by every render manager. The mutex guards the set, the map and the
// factory pointer; the two flags are atomic, so they are read without taking it. Both containers
// are keyed by driver name.
struct RenderHooks {
    std::mutex mutex;
    std::set<std::string> disabled;
    // Replacement values in the order hardware, software, caps; StateOf writes them over what the
    // rasterizer offered.
    std::map<std::string, std::array<int32_t, 3>> words;
    std::atomic<bool> forceFullScreen{false};
    std::atomic<bool> failCreate{false};
    EngineRasterizerContextFactory direct3d9 = nullptr;
};

RenderHooks& hooks() {
    // A function-local static is built on first use, so a call made during another file's static
    // initialisation still finds a constructed object.
    static RenderHooks h;
    return h;
}

std::unique_ptr<EngineRasterizerContext> SoftwareContext() { return std::make_unique<EngineRasterizerContext>(); }

// The "DirectX 9" rasterizer: offers its driver once the Direct3D 9 device has installed its
// factory (platform/d3d9 does this in its initialisation function).
void DirectX9Init(EngineRasterizerInfo* info) {
    EngineRasterizerContextFactory f;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        f = hooks().direct3d9;
    }
    // Without a factory the entry is left out altogether, so the drivers after it move down one
    // index.
    if (!info || !f) return;
    info->drivers.push_back({EngineMakeDriverDescription("DirectX 9", 1, 0, 0x20), f});
}

}  // namespace

void EngineOpenGLRasterizerInit(EngineRasterizerInfo* info) {
    if (!info) return;
    info->drivers.push_back({EngineMakeDriverDescription("OpenGL 1.5", 1, 0, 0x800), SoftwareContext});
}

EngineRasterizerInitFunction EngineRasterizerDirectX9() { return DirectX9Init; }
EngineRasterizerInitFunction EngineRasterizerOpenGL() { return EngineOpenGLRasterizerInit; }

// A manager that has already collected its drivers keeps the factory it copied then; set this
// before the first StateOf call.
void EngineRenderSetDirect3D9Factory(EngineRasterizerContextFactory factory) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().direct3d9 = factory;
}

EngineDriverDescription EngineMakeDriverDescription(const char* name, int32_t hardware, int32_t software,
                                                    uint32_t caps) {
    EngineDriverDescription d;
    // snprintf cuts a long name to the array and still terminates it.
    std::snprintf(d.name, sizeof d.name, "%s", name ? name : "");
    std::snprintf(d.description, sizeof d.description, "%s (software)", name ? name : "");
    d.hardware = hardware;
    d.software = software;
    d.caps = caps;
    return d;
}

// ---- rasterizer context -------------------------------------------------------------------------

EngineRasterizerContext::~EngineRasterizerContext() = default;

// The new size is tried on a separate surface, so a refused size leaves the old back buffer and
// viewport untouched. On success the viewport is reset to the whole buffer, dropping any narrower
// one.
bool EngineRasterizerContext::ResizeBackBuffer(int32_t w, int32_t h) {
    engine_raster::Surface s;
    if (!s.Resize(w, h)) return false;
    backBuffer = std::move(s);
    viewport = backBuffer.Bounds();
    return true;
}

engine_raster::DepthStencil* EngineRasterizerContext::Depth() {
    engine_raster::Surface* t = Target();
    // The depth buffer grows per side and never shrinks here: a 128 x 48 buffer with a 64 x 96
    // target becomes 128 x 96. Without a target, 1 x 1 is asked for.
    int32_t w = std::max(t ? t->width : 1, depth.width), h = std::max(t ? t->height : 1, depth.height);
    if (w != depth.width || h != depth.height) depth.Resize(w, h);
    return &depth;
}

// ---- render manager -----------------------------------------------------------------------------

EngineRenderManager::EngineRenderManager(EngineContext* c)
    : EngineManager(c, engine_managers::kRender), state(std::make_unique<State>()) {}

EngineRenderManager::~EngineRenderManager() {
    // The manager owns its contexts, so pointers still held by callers end with it.
    for (CKRenderContext* rc : state->contexts) delete rc;
}

namespace engine_render {

// Collects the drivers once per manager. Later calls return the same vector unchanged, which keeps
// driver indexes and the description pointers handed out from it steady; later hook changes do not
// reach it.
EngineRenderManager::State& StateOf(EngineRenderManager* rm) {
    EngineRenderManager::State& s = *rm->state;
    if (s.driversKnown) return s;
    // Set before the rasterizers run, so a nested call returns the list as it stands instead of
    // collecting again.
    s.driversKnown = true;
    std::set<std::string> disabled;
    std::map<std::string, std::array<int32_t, 3>> words;
    {
        // The hooks are copied and the lock released before any rasterizer runs: DirectX9Init
        // takes the same non-recursive mutex and would deadlock otherwise.
        std::lock_guard<std::mutex> lock(hooks().mutex);
        disabled = hooks().disabled;
        words = hooks().words;
    }
    std::vector<EngineRasterizerDriver> all;
    for (EngineRasterizerInitFunction init : engine_internal::RegisteredRasterizers()) {
        EngineRasterizerInfo info;
        init(&info);
        for (auto& d : info.drivers) all.push_back(std::move(d));
    }
    all.push_back({EngineMakeDriverDescription("NULL Rasterizer", 0, 0, 0), nullptr});
    for (auto& d : all) {
        std::string name = d.description.name;
        // Only drivers with a factory can be disabled, so the null rasterizer stays and the list
        // is never empty. With both others disabled it is driver 0.
        if (d.factory && disabled.count(name)) continue;
        auto w = words.find(name);
        if (w != words.end()) {
            d.description.hardware = w->second[0];
            d.description.software = w->second[1];
            d.description.caps = static_cast<uint32_t>(w->second[2]);
        }
        s.drivers.push_back(std::move(d));
    }
    return s;
}

bool ForceFullScreen() { return hooks().forceFullScreen; }

}  // namespace engine_render

int RenderManagerGetDriverCount(EngineRenderManager* rm) {
    return rm ? static_cast<int>(engine_render::StateOf(rm).drivers.size()) : 0;
}

const EngineDriverDescription* RenderManagerGetDriverDescription(EngineRenderManager* rm, int index) {
    if (!rm) return nullptr;
    auto& drivers = engine_render::StateOf(rm).drivers;
    if (index < 0 || index >= static_cast<int>(drivers.size())) return nullptr;
    return &drivers[static_cast<size_t>(index)].description;
}

CKRenderContext* RenderManagerCreateRenderContext(EngineRenderManager* rm, void* window, int driver,
                                                  const VxRect* rect, bool fullScreen, int bpp, int z,
                                                  int stencil, int refresh) {
    (void)refresh;
    if (!rm || !rect || hooks().failCreate) return nullptr;
    auto& s = engine_render::StateOf(rm);
    if (driver < 0 || driver >= static_cast<int>(s.drivers.size())) return nullptr;
    // Each depth takes -1 or its one supported value. None is passed on to Init, so the accepted
    // choices give the same context.
    if ((bpp != -1 && bpp != 32) || (z != -1 && z != 24) || (stencil != -1 && stencil != 8)) return nullptr;
    // Subtracting as doubles keeps two huge floats from overflowing. The range checks come before
    // the casts below, which need a value that fits; a width of 64.9 becomes 64.
    double w = static_cast<double>(rect->right) - rect->left, h = static_cast<double>(rect->bottom) - rect->top;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > engine_raster::kMaxSurfaceSide ||
        h > engine_raster::kMaxSurfaceSide)
        return nullptr;
    auto rc = engine_render::NewRenderContext();
    EngineRenderAccess::Init(rc.get(), rm, window, driver, fullScreen, s.drivers[static_cast<size_t>(driver)].factory,
                             static_cast<int32_t>(w), static_cast<int32_t>(h));
    // A factory that yields no rasterizer context fails the creation, and rc is freed on return,
    // before it is listed. A null factory is allowed to have none.
    if (s.drivers[static_cast<size_t>(driver)].factory && !rc->Rasterizer()) return nullptr;
    // Listed before release, so the unique_ptr still frees the context if push_back throws.
    s.contexts.push_back(rc.get());
    return rc.release();
}

CKERROR RenderManagerDestroyRenderContext(EngineRenderManager* rm, CKRenderContext* rc) {
    if (!rm || !rc) return ENGINE_ERR_INVALID_ARGUMENT;
    auto& s = *rm->state;
    // Compares addresses without following rc, so a context already destroyed is refused.
    auto it = std::find(s.contexts.begin(), s.contexts.end(), rc);
    if (it == s.contexts.end()) return ENGINE_ERR_INVALID_ARGUMENT;
    s.contexts.erase(it);
    // Several levels may share one context; every link must go before the delete, or
    // LevelGetRenderContext would return a dangling pointer.
    for (auto l = s.levelContexts.begin(); l != s.levelContexts.end();)
        l = l->second == rc ? s.levelContexts.erase(l) : std::next(l);
    if (EngineContext* c = rm->GetContext()) ++c->renderLinks;
    delete rc;
    return ENGINE_OK;
}

int RenderManagerGetRenderContextCount(EngineRenderManager* rm) {
    return rm ? static_cast<int>(rm->state->contexts.size()) : 0;
}

CKERROR LevelAddRenderContext(EngineLevel* level, CKRenderContext* rc, int background) {
    (void)background;
    if (!level || !rc || !level->GetContext() || !level->GetContext()->render) return ENGINE_ERR_INVALID_ARGUMENT;
    auto& s = *level->GetContext()->render->state;
    if (std::find(s.contexts.begin(), s.contexts.end(), rc) == s.contexts.end()) return ENGINE_ERR_INVALID_ARGUMENT;
    // Replaces the level's earlier link; the earlier context stays alive in the manager's list.
    s.levelContexts[level->GetID()] = rc;
    ++level->GetContext()->renderLinks;
    return ENGINE_OK;
}

CKRenderContext* LevelGetRenderContext(const EngineLevel* level) {
    if (!level || !level->GetContext() || !level->GetContext()->render) return nullptr;
    auto& s = *level->GetContext()->render->state;
    // Uses find because operator[] would add a null link for an unlinked level.
    auto it = s.levelContexts.find(level->GetID());
    return it == s.levelContexts.end() ? nullptr : it->second;
}

// ---- controls -----------------------------------------------------------------------------------

void EngineRenderControlEnableDriver(const char* name, bool on) {
    if (!name) return;
    std::lock_guard<std::mutex> lock(hooks().mutex);
    if (on)
        hooks().disabled.erase(name);
    else
        hooks().disabled.insert(name);
}

void EngineRenderControlSetDriverWords(const char* name, const int32_t* words3) {
    if (!name) return;
    std::lock_guard<std::mutex> lock(hooks().mutex);
    // The three values are copied, so the caller's array need not outlive the call. Null brings
    // back the rasterizer's own values for managers that collect later.
    if (words3)
        hooks().words[name] = {words3[0], words3[1], words3[2]};
    else
        hooks().words.erase(name);
}

// Read afresh by each ForceFullScreen call, unlike the driver hooks, so it also reaches contexts
// that already exist.
void EngineRenderControlForceFullScreen(bool on) { hooks().forceFullScreen = on; }
void EngineRenderControlFailCreateRenderContext(bool on) { hooks().failCreate = on; }

// Leaves the Direct3D 9 factory installed; that is cleared separately by passing null to its
// setter.
void EngineRenderControlResetHooks() {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().disabled.clear();
    hooks().words.clear();
    hooks().forceFullScreen = false;
    hooks().failCreate = false;
}

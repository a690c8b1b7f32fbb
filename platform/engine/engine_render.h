// The render half of the engine stand-in: the render manager's drivers (one per rasterizer on
// the plug-in manager's list, then the "NULL Rasterizer"), render contexts with their back
// buffer, window surface, view rectangle, options and attached camera, and the calls that
// clear, draw and present them. Everything runs on the context's thread. A render context
// belongs to its render manager; RenderManagerDestroyRenderContext (or the end of the engine
// context) frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/raster.h"

struct IDirect3DDevice9;
class CKRenderContext;
namespace engine_render {
std::unique_ptr<CKRenderContext> NewRenderContext();
class Presenter;
class PickCache;
}

// What a render context draws into: the back buffer, the current colour target (the back buffer
// or, on a device, the surface set as its render target 0), the depth-stencil buffer, the
// device viewport and scissor. The software rasterizers use this class as it is; the "DirectX 9"
// rasterizer derives from it and hands out its device.
class EngineRasterizerContext {
public:
    EngineRasterizerContext() = default;
    virtual ~EngineRasterizerContext();
    EngineRasterizerContext(const EngineRasterizerContext&) = delete;
    EngineRasterizerContext& operator=(const EngineRasterizerContext&) = delete;

    // The Direct3D 9 device, borrowed (the caller adds no reference), or null.
    virtual IDirect3DDevice9* GetDevice() { return nullptr; }
    // Makes the back buffer w x h (and the depth buffer at least as large). False, unchanged,
    // for a side outside 1..4096.
    virtual bool ResizeBackBuffer(int32_t w, int32_t h);
    // The back buffer presents show, the current colour target and a number naming it in the
    // draw log (the back buffer is 1).
    virtual engine_raster::Surface* BackBuffer() { return &backBuffer; }
    virtual engine_raster::Surface* Target() { return &backBuffer; }
    virtual uint32_t TargetId() const { return 1; }
    // The depth-stencil buffer, grown to cover the current target.
    engine_raster::DepthStencil* Depth();

    engine_raster::Surface backBuffer;
    engine_raster::DepthStencil depth;
    engine_raster::PixelRect viewport;   // bounds the device's own clears and draws
    bool scissorTest = false;
    engine_raster::PixelRect scissor;
    // The render context this rasterizer context draws for (set when it is made).
    CKRenderContext* owner = nullptr;
};

// A driver as a rasterizer describes it, and the function that makes its rasterizer contexts
// (null: the "NULL Rasterizer", whose render contexts draw nothing).
typedef std::unique_ptr<EngineRasterizerContext> (*EngineRasterizerContextFactory)();
struct EngineRasterizerDriver {
    EngineDriverDescription description;
    EngineRasterizerContextFactory factory = nullptr;
};
// Filled by a rasterizer's initialisation function: the drivers it offers.
struct EngineRasterizerInfo {
    std::vector<EngineRasterizerDriver> drivers;
};

// Installs the factory of the "DirectX 9" driver's rasterizer contexts (the Direct3D 9 device).
// Until one is installed, EngineRasterizerDirectX9's function offers no driver.
void EngineRenderSetDirect3D9Factory(EngineRasterizerContextFactory factory);

// Fills a description record: name, the three words the player tests, a text.
EngineDriverDescription EngineMakeDriverDescription(const char* name, int32_t hardware, int32_t software,
                                                    uint32_t caps);

// ---- Render manager ------------------------------------------------------------------------------

// The drivers: those of each rasterizer on the list (asked once, when first needed), in list
// order, then the "NULL Rasterizer".
int RenderManagerGetDriverCount(EngineRenderManager* rm);
// Driver `index`'s record, or null out of range.
const EngineDriverDescription* RenderManagerGetDriverDescription(EngineRenderManager* rm, int index);
// A render context on `driver` sized by `rect` (left, top, right, bottom) with a back buffer and a
// window surface of that size. bpp, z and stencil -1 take the defaults (32, 24, 8). Null for a
// bad driver index, a size outside 1..4096, a non-finite rectangle or when the hook says so.
CKRenderContext* RenderManagerCreateRenderContext(EngineRenderManager* rm, void* window, int driver,
                                                  const VxRect* rect, bool fullScreen, int bpp, int z,
                                                  int stencil, int refresh);
// Frees the render context (it is no longer the level's). Null or unknown: ENGINE_ERR_INVALID_ARGUMENT.
CKERROR RenderManagerDestroyRenderContext(EngineRenderManager* rm, CKRenderContext* rc);
int RenderManagerGetRenderContextCount(EngineRenderManager* rm);

// ---- Render contexts -----------------------------------------------------------------------------

// One entry of a render context's draw log (read and cleared by tests and tools).
struct EngineDrawLogEntry {
    enum Kind { Clear, DrawScene, Present, DeviceClear, DevicePresent, SetRenderTarget, DrawPrimitive };
    Kind kind = Clear;
    uint32_t options = 0;
    EngineObjectId camera = 0;
    VxVector position, dir, up, right;
    float fov = 0;
    VxRect viewRect;
    engine_raster::PixelRect viewport;
    uint32_t target = 0;
    bool scissorTest = false;
    engine_raster::PixelRect scissor;
    int64_t triangles = 0;   // triangles drawn
    int64_t sprites = 0;     // 2D entities drawn
};

class CKRenderContext {
public:
    ~CKRenderContext();
    CKRenderContext(const CKRenderContext&) = delete;
    CKRenderContext& operator=(const CKRenderContext&) = delete;

    bool IsFullScreen() const;
    // The attached camera, or null (also once it is destroyed).
    CKCamera* GetAttachedCamera() const;
    // Attaches the viewpoint to `camera` (null detaches).
    void AttachViewpointToCamera(CKCamera* camera);
    // The object under pixel (x, y) of the view rectangle: the nearest 3D hit (null without one)
    // with the details in *desc when given (field `sprite`: the top-most pickable 2D entity).
    CKRenderObject* Pick(int x, int y, VxIntersectionDesc* desc, int flags);

    EngineContext* GetContext() const { return context_; }
    void* GetWindow() const { return window_; }
    int GetDriver() const { return driver_; }
    // False for the "NULL Rasterizer", whose render contexts draw nothing.
    bool Draws() const { return rasterizer_ != nullptr; }
    EngineRasterizerContext* Rasterizer() const { return rasterizer_.get(); }
    // What the last present showed.
    const engine_raster::Surface& WindowSurface() const { return window_surface_; }
    int64_t PresentCount() const { return presents_; }
    std::vector<EngineDrawLogEntry>& DrawLog() { return log_; }
    uint32_t backgroundColor = 0xFF000000u;

private:
    friend std::unique_ptr<CKRenderContext> engine_render::NewRenderContext();
    CKRenderContext() = default;

public:
    // The state below belongs to the render half's own files; callers use the functions.
    EngineContext* context_ = nullptr;
    EngineRenderManager* manager_ = nullptr;
    void* window_ = nullptr;
    int driver_ = 0;
    bool fullScreen_ = false;
    std::unique_ptr<EngineRasterizerContext> rasterizer_;
    engine_raster::Surface window_surface_;
    int32_t width_ = 0, height_ = 0;   // the context's size (also for the NULL Rasterizer)
    uint32_t options_ = 0;
    VxRect viewRect_;
    EngineObjectId camera_ = 0;
    struct CameraShot {
        bool valid = false;
        EngineObjectId camera = 0;
        VxVector position, dir{0, 0, 1}, up{0, 1, 0}, right{1, 0, 0};
        float fov = 0.8f, nearPlane = 0.1f, farPlane = 4000.0f;
    } shot_;
    int64_t presents_ = 0;
    std::vector<EngineDrawLogEntry> log_;
    // Frame dumps: the folder (empty: off), every N-th present, files written so far.
    std::string dumpDir_;
    int64_t dumpEvery_ = 1;
    int64_t dumpsWritten_ = 0;
    // The on-screen presenter (VELMORA_DISPLAY), or null: headless.
    std::unique_ptr<engine_render::Presenter> presenter_;
    // What Pick keeps between calls (pick.cpp), made by the first Pick.
    std::unique_ptr<engine_render::PickCache> pick_;
};

// The width and height of the context (the back buffer's size).
int32_t RenderContextGetWidth(const CKRenderContext* rc);
int32_t RenderContextGetHeight(const CKRenderContext* rc);
// Resizes the back buffer and the window surface to w x h (x, y and flags are kept for the
// caller's records). ENGINE_ERR_INVALID_ARGUMENT, unchanged, for a size outside 1..4096.
CKERROR RenderContextResize(CKRenderContext* rc, int x, int y, int w, int h, uint32_t flags);
// Options 0 means the context's current options in each call below.
uint32_t RenderContextGetRenderOptions(const CKRenderContext* rc);
void RenderContextSetRenderOptions(CKRenderContext* rc, uint32_t options);
// Clears colour (background colour), depth and stencil as the option bits say, the view
// rectangle only with CK_RENDER_CLEARVIEWPORT, else the whole target.
CKERROR RenderContextClear(CKRenderContext* rc, uint32_t options, uint32_t stencil);
// Snapshots the attached camera (pose, field of view, planes) for the next DrawScene.
CKERROR RenderContextPrepareCameras(CKRenderContext* rc, int flags);
// The 3D pass (unless CK_RENDER_SKIP3D) and the 2D passes the sprite bits ask for, into the
// rasterizer context's current target, mapped onto the view rectangle and clipped to it, the
// target and the scissor when its test is on.
CKERROR RenderContextDrawScene(CKRenderContext* rc, uint32_t options);
// Copies the back buffer to the window surface and counts a frame.
CKERROR RenderContextPresent(CKRenderContext* rc, uint32_t options);
// Where presents are dumped as PNG (empty: nowhere) and how often; the render context reads
// VELMORA_FRAMEDUMP and VELMORA_FRAMEDUMP_EVERY when it is made.
void RenderContextSetFrameDump(CKRenderContext* rc, const std::string& folder, int64_t every);
int64_t RenderContextFramesDumped(const CKRenderContext* rc);
// The X window of the render context's presenter (VELMORA_DISPLAY=x11, read when the render
// context is made), or 0 when it is headless; Sync returns once the X server has shown every
// present sent so far (false when headless).
uint64_t RenderContextPresenterWindow(const CKRenderContext* rc);
bool RenderContextSyncPresenter(CKRenderContext* rc);
// Clear, prepare, draw and present.
CKERROR RenderContextRender(CKRenderContext* rc, uint32_t options);
void RenderContextSetViewRect(CKRenderContext* rc, const VxRect* rect);
void RenderContextGetViewRect(const CKRenderContext* rc, VxRect* out);
// Sets the device viewport (rounded to pixels, clipped to the current target).
void RenderContextSetViewport(CKRenderContext* rc, const VxRect* rect);
EngineRasterizerContext* RenderContextGetRasterizerContext(CKRenderContext* rc);

// Makes `rc` the level's render context (`background` kept for the record). The behaviour
// context of the level's behaviours carries it from then on.
CKERROR LevelAddRenderContext(EngineLevel* level, CKRenderContext* rc, int background);
// The level's render context, or null.
CKRenderContext* LevelGetRenderContext(const EngineLevel* level);

// The slab test of the half-line origin + t * direction (t >= 0) against a box; true for an
// origin inside.
bool EngineRayHitsBox(const VxVector& origin, const VxVector& direction, const VxBbox& box);

// ---- Controls (tests and tools) -------------------------------------------------------------------

// Switches the drivers named `name` ("DirectX 9", "OpenGL 1.5") off or on for render managers
// that collect their drivers afterwards; the NULL Rasterizer always stays.
void EngineRenderControlEnableDriver(const char* name, bool on);
// Replaces the three tested words of every driver named `name` (null: restore).
void EngineRenderControlSetDriverWords(const char* name, const int32_t* words3);
void EngineRenderControlForceFullScreen(bool on);
void EngineRenderControlFailCreateRenderContext(bool on);
void EngineRenderControlResetHooks();
// The X display presenters open (null: the DISPLAY of the environment).
void EngineRenderControlSetX11Display(const char* name);
// Appends an entry to the context's draw log (used by the device for its own calls).
void EngineRenderLog(CKRenderContext* rc, EngineDrawLogEntry entry);
// The "OpenGL 1.5" rasterizer's initialisation function (software, no Direct3D 9 device).
void EngineOpenGLRasterizerInit(EngineRasterizerInfo* info);

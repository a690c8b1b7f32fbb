// Render contexts: size, options, view rectangle and viewport, clears, the camera snapshot, the
// 3D pass (flat-shaded meshes with a depth test, 3D sprites), the 2D passes and presents.
#include <algorithm>
#include <cmath>

#include "platform/engine/context.h"
#include "platform/engine/presenter.h"
#include "platform/engine/render_internal.h"
#include "platform/engine/vx_math.h"

using engine_raster::PixelRect;

namespace {

// Init gives a new context these options. CK_RENDER_CLEARVIEWPORT is not among them, so a default
// clear covers the whole target and not just the view rectangle.
constexpr uint32_t kDefaultOptions = CK_RENDER_BACKGROUNDSPRITES | CK_RENDER_FOREGROUNDSPRITES |
                                     CK_RENDER_CLEARBACK | CK_RENDER_CLEARZ | CK_RENDER_CLEARSTENCIL;

bool Finite(const VxRect& r) {
    return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

// Scales red, green and blue by k and keeps alpha. Without the clamp a channel could pass 255 and
// spill into the next one. With k = 0.35 a channel of 255 gives 89.25, rounded to 89.
uint32_t Shade(uint32_t argb, float k) {
    k = std::clamp(k, 0.0f, 1.0f);
    uint32_t out = argb & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t c = (argb >> shift) & 0xFF;
        out |= static_cast<uint32_t>(std::lround(c * k)) << shift;
    }
    return out;
}

// The camera as DrawScene projects with it.
struct View {
    // ToCamera takes dot products with right, up and dir, so they must be perpendicular and of
    // unit length for an undistorted picture.
    VxVector pos, right, up, dir;
    float focal = 1;    // pixels per unit at depth 1
    float cx = 0, cy = 0;
    // MakeView replaces both. Project divides by z and by farPlane - nearPlane, so the near plane
    // must be above 0 and the far plane beyond it.
    float nearPlane = 0.1f, farPlane = 4000.0f;
};

// A triangle corner between ToCamera and Project. It carries u and v so that near-plane clipping
// can interpolate them along a cut edge.
struct CamPoint {
    VxVector c;   // camera space: x right, y up, z forward
    float u, v;
};

// Needs z above 0, which the near-plane clip in DrawCamTriangle ensures. With focal 400 and cx
// 400, a point at x 1, z 2 lands at 400 + 1/2 * 400 = 600. Depth is far from even in z: with
// planes at 1 and 101, z = 2 already gives 101 * 1 / (2 * 100) = 0.505.
engine_raster::ScreenVertex Project(const View& view, const CamPoint& p, uint32_t argb) {
    engine_raster::ScreenVertex s;
    float iz = 1.0f / p.c.z;
    s.x = view.cx + p.c.x * iz * view.focal;
    // Subtracted because y points up in camera space while rows count downwards on the surface.
    s.y = view.cy - p.c.y * iz * view.focal;
    // Depth 0 at the near plane, 1 at the far plane, linear in 1/z (so linear on screen).
    s.z = (view.farPlane * (p.c.z - view.nearPlane)) / (p.c.z * (view.farPlane - view.nearPlane));
    s.u = p.u;
    s.v = p.v;
    s.argb = argb;
    return s;
}

// Clips the camera-space triangle against the near plane and fills what is left.
int64_t DrawCamTriangle(engine_raster::Surface& target, engine_raster::DepthStencil* ds, const PixelRect& clip,
                        const View& view, const CamPoint in[3], uint32_t argb, const engine_raster::TriangleMode& mode) {
    // Cutting a triangle with one plane leaves at most four corners. Two corners in front and one
    // behind give 2 kept + 2 crossing points = 4; one in front gives 3; none gives 0.
    CamPoint poly[4];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        const CamPoint& a = in[i];
        const CamPoint& b = in[(i + 1) % 3];
        // A corner exactly on the near plane counts as in front, so it is kept and projected at
        // depth 0.
        bool ain = a.c.z >= view.nearPlane, bin = b.c.z >= view.nearPlane;
        if (ain) poly[n++] = a;
        if (ain != bin && n < 4) {
            // One end is in front and the other behind, so the two z values differ and the
            // division is by a nonzero number. With the near plane at 1, a at z 3 and b at z 0.5,
            // t = -2 / -2.5 = 0.8.
            float t = (view.nearPlane - a.c.z) / (b.c.z - a.c.z);
            CamPoint m;
            m.c = vx::Add(a.c, vx::Scale(vx::Sub(b.c, a.c), t));
            // Rounding in the interpolation could leave z slightly off the plane. Setting it
            // exactly makes Project return depth 0 here, never a value below it.
            m.c.z = view.nearPlane;
            m.u = a.u + (b.u - a.u) * t;
            m.v = a.v + (b.v - a.v) * t;
            poly[n++] = m;
        }
    }
    int64_t drawn = 0;
    // Splits the polygon into a fan around corner 0; fewer than three corners draw nothing. The
    // count is of triangles that wrote at least one pixel, so one clipped input triangle can add
    // two.
    for (int i = 1; i + 1 < n; ++i) {
        if (engine_raster::FillTriangle(target, ds, clip, Project(view, poly[0], argb), Project(view, poly[i], argb),
                                        Project(view, poly[i + 1], argb), mode) > 0)
            ++drawn;
    }
    return drawn;
}

// Returns a surface with its own copy of the pixels. An image whose pixel count does not match its
// size gives an empty surface, which DrawSprite3D takes as having no texture.
engine_raster::Surface SurfaceOf(const EngineImage& img) {
    engine_raster::Surface s;
    if (img.width > 0 && img.height > 0 && img.pixels.size() == static_cast<size_t>(img.width) * img.height) {
        s.width = img.width;
        s.height = img.height;
        s.pixels = img.pixels;
    }
    return s;
}

}  // namespace

// ---- making and sizing --------------------------------------------------------------------------

std::unique_ptr<CKRenderContext> engine_render::NewRenderContext() {
    return std::unique_ptr<CKRenderContext>(new CKRenderContext());
}

// With no factory, or when the rasterizer or its back buffer can't be made, the context keeps its
// size, options and log but has no rasterizer. Init returns nothing, so a caller learns of this
// through RenderContextGetRasterizerContext returning null.
void EngineRenderAccess::Init(CKRenderContext* rc, EngineRenderManager* rm, void* window, int driver, bool fullScreen,
                              EngineRasterizerContextFactory factory, int32_t w, int32_t h) {
    rc->context_ = rm->GetContext();
    rc->manager_ = rm;
    rc->window_ = window;
    rc->driver_ = driver;
    rc->fullScreen_ = fullScreen;
    rc->options_ = kDefaultOptions;
    rc->width_ = w;
    rc->height_ = h;
    rc->viewRect_ = {0, 0, static_cast<float>(w), static_cast<float>(h)};
    engine_render::ReadFrameDumpSettings(rc);
    if (factory) {
        rc->rasterizer_ = factory();
        // Set before ResizeBackBuffer, so the rasterizer already knows its context when its
        // buffers are made.
        if (rc->rasterizer_) rc->rasterizer_->owner = rc;
        if (!rc->rasterizer_ || !rc->rasterizer_->ResizeBackBuffer(w, h)) {
            rc->rasterizer_.reset();
            return;
        }
        // Sized to match the back buffer before the presenter is made, because Present copies one
        // into the other and shows the copy.
        rc->window_surface_.Resize(w, h);
        rc->presenter_ = engine_render::MakePresenter(rc);
    }
}

CKRenderContext::~CKRenderContext() = default;

bool CKRenderContext::IsFullScreen() const { return fullScreen_ || engine_render::ForceFullScreen(); }

// The camera is stored as an id and looked up on each call, so the context holds no pointer that
// could outlive it.
CKCamera* CKRenderContext::GetAttachedCamera() const {
    return context_ ? context_->FindAs<CKCamera>(camera_, CKCID_CAMERA) : nullptr;
}

// Takes effect at the next RenderContextPrepareCameras: drawing uses the snapshot in shot_, not
// the attached camera. Null detaches, stored as id 0.
void CKRenderContext::AttachViewpointToCamera(CKCamera* camera) { camera_ = camera ? camera->GetID() : 0; }

int32_t RenderContextGetWidth(const CKRenderContext* rc) { return rc ? rc->width_ : 0; }
int32_t RenderContextGetHeight(const CKRenderContext* rc) { return rc ? rc->height_ : 0; }

// The position and flags have no effect. The size is checked before anything changes, so a refused
// resize leaves the old size and view rectangle in place.
CKERROR RenderContextResize(CKRenderContext* rc, int x, int y, int w, int h, uint32_t flags) {
    (void)x, (void)y, (void)flags;
    if (!rc || w < 1 || h < 1 || w > engine_raster::kMaxSurfaceSide || h > engine_raster::kMaxSurfaceSide)
        return ENGINE_ERR_INVALID_ARGUMENT;
    if (rc->rasterizer_) {
        // Goes first because it can still fail. The window surface's own Resize then can't be
        // refused, as the range check above uses the same limits.
        if (!rc->rasterizer_->ResizeBackBuffer(w, h)) return ENGINE_ERR_INVALID_ARGUMENT;
        rc->window_surface_.Resize(w, h);
    }
    rc->width_ = w;
    rc->height_ = h;
    // The view rectangle goes back to the full new size, so a caller with a smaller one must set
    // it again after a resize.
    rc->viewRect_ = {0, 0, static_cast<float>(w), static_cast<float>(h)};
    return ENGINE_OK;
}

uint32_t RenderContextGetRenderOptions(const CKRenderContext* rc) { return rc ? rc->options_ : 0; }
// The stored value stands in when a clear, draw, present or render is called with options 0. If 0
// is stored too, nothing is cleared and no sprite pass runs, but the 3D pass still does, since
// only CK_RENDER_SKIP3D turns it off.
void RenderContextSetRenderOptions(CKRenderContext* rc, uint32_t options) {
    if (rc) rc->options_ = options;
}

// Stored unclipped: DrawClip limits the pixels on each draw, while MakeView centres on the full
// rectangle. A view from -32 to 768 therefore keeps its centre at x = 368 although drawing starts
// at column 0.
void RenderContextSetViewRect(CKRenderContext* rc, const VxRect* rect) {
    // A rectangle that is not finite is skipped.
    if (rc && rect && Finite(*rect)) rc->viewRect_ = *rect;
}

void RenderContextGetViewRect(const CKRenderContext* rc, VxRect* out) {
    if (rc && out) *out = rc->viewRect_;
}

// Unlike the view rectangle, this is rounded to pixels and clipped to the current target at the
// time of the call. The 2D and 3D passes clip to the view rectangle instead; Entry copies the
// viewport into the log.
void RenderContextSetViewport(CKRenderContext* rc, const VxRect* rect) {
    if (!rc || !rect || !rc->rasterizer_ || !Finite(*rect)) return;
    engine_raster::Surface* t = rc->rasterizer_->Target();
    rc->rasterizer_->viewport = engine_raster::PixelsOf(rect->left, rect->top, rect->right, rect->bottom, t->Bounds());
}

EngineRasterizerContext* RenderContextGetRasterizerContext(CKRenderContext* rc) {
    return rc ? rc->rasterizer_.get() : nullptr;
}

void EngineRenderLog(CKRenderContext* rc, EngineDrawLogEntry entry) {
    if (rc) rc->log_.push_back(entry);
}

// ---- clears, cameras, presents ------------------------------------------------------------------

struct EngineRenderPass {
    // Copies the state as it is at the time of the call. The camera values come from the last
    // snapshot, so the clear logged by RenderContextRender still carries the camera of the frame
    // before.
    static EngineDrawLogEntry Entry(CKRenderContext* rc, EngineDrawLogEntry::Kind kind, uint32_t options) {
        EngineDrawLogEntry e;
        e.kind = kind;
        e.options = options;
        e.camera = rc->shot_.camera;
        e.position = rc->shot_.position;
        e.dir = rc->shot_.dir;
        e.up = rc->shot_.up;
        e.right = rc->shot_.right;
        e.fov = rc->shot_.fov;
        e.viewRect = rc->viewRect_;
        if (rc->rasterizer_) {
            e.viewport = rc->rasterizer_->viewport;
            e.target = rc->rasterizer_->TargetId();
            e.scissorTest = rc->rasterizer_->scissorTest;
            e.scissor = rc->rasterizer_->scissor;
        }
        return e;
    }
    // View rectangle ∩ target ∩ scissor (when its test is on).
    static PixelRect DrawClip(CKRenderContext* rc) {
        // Not checked for null: DrawScene runs the passes that call this only when there is a
        // rasterizer.
        EngineRasterizerContext* r = rc->rasterizer_.get();
        const VxRect& v = rc->viewRect_;
        PixelRect clip = engine_raster::PixelsOf(v.left, v.top, v.right, v.bottom, r->Target()->Bounds());
        if (r->scissorTest) clip = engine_raster::Intersect(clip, r->scissor);
        return clip;
    }
    static int64_t Draw3D(CKRenderContext* rc, EngineScene* scene);
    static int64_t Draw2D(CKRenderContext* rc, EngineScene* scene, bool background);
};

CKERROR RenderContextClear(CKRenderContext* rc, uint32_t options, uint32_t stencil) {
    if (!rc) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!options) options = rc->options_;
    // Logged before the rasterizer is looked at, so a context without one still records its clears
    // and reports success.
    rc->log_.push_back(EngineRenderPass::Entry(rc, EngineDrawLogEntry::Clear, options));
    EngineRasterizerContext* r = rc->rasterizer_.get();
    if (!r) return ENGINE_OK;
    engine_raster::Surface* t = r->Target();
    PixelRect area = t->Bounds();
    // Only this option narrows the clear, and it narrows it to the view rectangle. The scissor and
    // the rasterizer's viewport play no part.
    if (options & CK_RENDER_CLEARVIEWPORT) {
        const VxRect& v = rc->viewRect_;
        area = engine_raster::PixelsOf(v.left, v.top, v.right, v.bottom, area);
    }
    if (options & CK_RENDER_CLEARBACK) engine_raster::FillRect(*t, area, rc->backgroundColor);
    // Depth is reset to 1, the far plane; the depth test passes on z < stored, so geometry nearer
    // than that shows. Only the low 8 bits of the stencil argument are kept: 0x1FF stores 0xFF.
    if (options & (CK_RENDER_CLEARZ | CK_RENDER_CLEARSTENCIL))
        engine_raster::ClearDepthStencil(*r->Depth(), area, options & CK_RENDER_CLEARZ, 1.0f,
                                         options & CK_RENDER_CLEARSTENCIL, static_cast<uint8_t>(stencil));
    return ENGINE_OK;
}

CKERROR RenderContextPrepareCameras(CKRenderContext* rc, int flags) {
    (void)flags;
    if (!rc) return ENGINE_ERR_INVALID_ARGUMENT;
    CKCamera* cam = rc->GetAttachedCamera();
    // Cleared first, so that without a camera the snapshot holds its defaults and not the values
    // of an earlier camera.
    rc->shot_ = {};
    if (!cam) return ENGINE_OK;
    // From here on drawing depends on these copies. A camera moved after this call shows its new
    // place only after the next one.
    rc->shot_.valid = true;
    rc->shot_.camera = cam->GetID();
    cam->GetPosition(&rc->shot_.position);
    cam->GetOrientation(&rc->shot_.dir, &rc->shot_.up, &rc->shot_.right);
    rc->shot_.fov = cam->GetFov();
    rc->shot_.nearPlane = cam->nearPlane;
    rc->shot_.farPlane = cam->farPlane;
    return ENGINE_OK;
}

CKERROR RenderContextPresent(CKRenderContext* rc, uint32_t options) {
    if (!rc) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!options) options = rc->options_;
    rc->log_.push_back(EngineRenderPass::Entry(rc, EngineDrawLogEntry::Present, options));
    ++rc->presents_;
    if (rc->rasterizer_) {
        // Copies the back buffer, not the current target, so a picture drawn into another target
        // is not what gets shown.
        engine_raster::CopySurface(rc->window_surface_, *rc->rasterizer_->BackBuffer());
        // Runs after the count has gone up and the copy is made, so both already describe this
        // present.
        engine_render::DumpPresent(rc);
        if (rc->presenter_) {
            rc->presenter_->Show(rc->window_surface_);
            // Tested after Show, so a display lost during this present is dropped at once. Later
            // presents find no presenter, skip this block and go on copying and dumping; the
            // message is therefore printed once per loss.
            if (rc->presenter_->Lost()) {
                if (rc->context_) rc->context_->Console("VELMORA_DISPLAY=x11: the X display went away; running headless");
                rc->presenter_.reset();
            }
        }
    }
    return ENGINE_OK;
}

CKERROR RenderContextDrawScene(CKRenderContext* rc, uint32_t options) {
    if (!rc) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!options) options = rc->options_;
    // Taken before the passes run and pushed after them, once the sprite and triangle counts are
    // filled in. Without a rasterizer or scene it is still logged, with nothing added to the
    // counts.
    EngineDrawLogEntry e = EngineRenderPass::Entry(rc, EngineDrawLogEntry::DrawScene, options);
    EngineScene* scene = rc->context_ ? rc->context_->CurrentScene() : nullptr;
    if (rc->rasterizer_ && scene && Finite(rc->viewRect_)) {
        // The 2D passes neither test nor write depth, so this order alone puts background sprites
        // behind the 3D scene and foreground sprites over it.
        if (options & CK_RENDER_BACKGROUNDSPRITES) e.sprites += EngineRenderPass::Draw2D(rc, scene, true);
        if (!(options & CK_RENDER_SKIP3D)) e.triangles += EngineRenderPass::Draw3D(rc, scene);
        if (options & CK_RENDER_FOREGROUNDSPRITES) e.sprites += EngineRenderPass::Draw2D(rc, scene, false);
    }
    rc->log_.push_back(e);
    return ENGINE_OK;
}

CKERROR RenderContextRender(CKRenderContext* rc, uint32_t options) {
    if (!rc) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!options) options = rc->options_;
    RenderContextClear(rc, options, 0);
    // Must come before DrawScene, which projects with the snapshot taken here.
    RenderContextPrepareCameras(rc, 0);
    RenderContextDrawScene(rc, options);
    return RenderContextPresent(rc, options);
}

// ---- the 3D pass --------------------------------------------------------------------------------

namespace {

View MakeView(const VxVector& pos, const VxVector& dir, const VxVector& up, const VxVector& right, float fov,
              float nearPlane, float farPlane, const VxRect& vr) {
    View v;
    v.pos = pos;
    v.dir = dir;
    v.up = up;
    v.right = right;
    float w = vr.Width();
    // fov is the full horizontal angle in radians. The clamp keeps the tangent above 0, as it is a
    // divisor below, and short of the blow-up at pi.
    float half = std::tan(std::clamp(fov, 0.01f, 3.1f) * 0.5f);
    // One focal length serves both axes, so the vertical angle follows from the height. A 90
    // degree fov on a view 800 wide gives tan = 1 and focal 400; at a height of 600 the vertical
    // angle is about 74 degrees.
    v.focal = (w * 0.5f) / half;
    v.cx = vr.left + w * 0.5f;
    v.cy = vr.top + vr.Height() * 0.5f;
    // Written as a test for > 0 so that NaN also falls back to 0.1. The next line likewise
    // replaces a far plane that is not beyond the near one: near 0.1 with far 0 becomes 0.2.
    v.nearPlane = nearPlane > 0 ? nearPlane : 0.1f;
    v.farPlane = farPlane > v.nearPlane ? farPlane : v.nearPlane * 2;
    return v;
}

// Measures the offset from the camera along each of its axes. From a camera at (0, 0, -10) looking
// along +z with x to the right, the point (1, 2, 0) becomes (1, 2, 10).
CamPoint ToCamera(const View& view, const VxVector& world, float u, float v) {
    VxVector d = vx::Sub(world, view.pos);
    return {{vx::Dot(d, view.right), vx::Dot(d, view.up), vx::Dot(d, view.dir)}, u, v};
}

int64_t DrawMesh(engine_raster::Surface& target, engine_raster::DepthStencil* ds, const PixelRect& clip,
                 const View& view, CK3dEntity* e) {
    EngineMesh* m = e->GetCurrentMesh();
    if (!m || !m->IsVisible()) return 0;
    VxMatrix w = e->WorldMatrix();
    // Rows 0 to 2 of the world matrix are the entity's axes and row 3 its position. The axes are
    // not normalized, so a scale in the matrix carries over to the vertices.
    VxVector axes[3] = {{w.m[0][0], w.m[0][1], w.m[0][2]}, {w.m[1][0], w.m[1][1], w.m[1][2]}, {w.m[2][0], w.m[2][1], w.m[2][2]}};
    VxVector origin{w.m[3][0], w.m[3][1], w.m[3][2]};
    // Read through the const side, so drawing leaves the mesh's cached box and triangles (and
    // what Pick keeps) as they are.
    const EngineMesh& mesh = *m;
    const auto& verts = mesh.Vertices();
    const int n = static_cast<int>(verts.size());
    // Alpha is forced to 255 because this mode does not blend: the colour is written as it stands,
    // and the target should stay opaque.
    uint32_t base = EngineColorToArgb(m->color) | 0xFF000000u;
    engine_raster::TriangleMode mode;
    mode.depthTest = true;
    int64_t drawn = 0;
    for (const auto& f : mesh.Faces()) {
        // A face with an index outside the vertex list is skipped on its own; the rest of the mesh
        // is still drawn.
        if (f.a < 0 || f.b < 0 || f.c < 0 || f.a >= n || f.b >= n || f.c >= n) continue;
        VxVector p[3];
        const int idx[3] = {f.a, f.b, f.c};
        CamPoint cp[3];
        for (int i = 0; i < 3; ++i) {
            // The world position is kept next to the camera-space one because the shading below
            // works in world space.
            p[i] = vx::Add(origin, vx::Combine(verts[static_cast<size_t>(idx[i])].position, axes));
            cp[i] = ToCamera(view, p[i], 0, 0);
        }
        // Flat shading: ambient plus diffuse toward the camera, two-sided.
        VxVector nrm = vx::Normalize(vx::Cross(vx::Sub(p[1], p[0]), vx::Sub(p[2], p[0])));
        VxVector centre = vx::Scale(vx::Add(vx::Add(p[0], p[1]), p[2]), 1.0f / 3);
        VxVector toCam = vx::Normalize(vx::Sub(view.pos, centre));
        // A face turned straight at the camera gets 1.0 and one seen edge-on 0.35, so a channel of
        // 200 ranges from 200 down to 70. The absolute value makes front and back equally bright.
        float k = 0.35f + 0.65f * std::fabs(vx::Dot(nrm, toCam));
        drawn += DrawCamTriangle(target, ds, clip, view, cp, Shade(base, k), mode);
    }
    return drawn;
}

int64_t DrawSprite3D(engine_raster::Surface& target, engine_raster::DepthStencil* ds, const PixelRect& clip,
                     const View& view, EngineSprite3D* s) {
    VxMatrix w = s->WorldMatrix();
    VxVector axes[3] = {{w.m[0][0], w.m[0][1], w.m[0][2]}, {w.m[1][0], w.m[1][1], w.m[1][2]}, {w.m[2][0], w.m[2][1], w.m[2][2]}};
    VxVector origin{w.m[3][0], w.m[3][1], w.m[3][2]};
    float hw = s->size.x * 0.5f, hh = s->size.y * 0.5f;
    // Each row is x, y, u, v, going round from the top left corner. The upper corners take v = 0
    // because row 0 of an image is its top.
    const float corner[4][4] = {{-hw, hh, 0, 0}, {hw, hh, 1, 0}, {hw, -hh, 1, 1}, {-hw, -hh, 0, 1}};
    CamPoint cp[4];
    for (int i = 0; i < 4; ++i)
        cp[i] = ToCamera(view, vx::Add(origin, vx::Combine({corner[i][0], corner[i][1], 0}, axes)), corner[i][2], corner[i][3]);
    engine_raster::TriangleMode mode;
    mode.depthTest = true;
    // Holds the copy that mode.texture points to, so it has to live until both triangles are
    // drawn. If it stays empty, the quad is filled in plain white.
    engine_raster::Surface tex;
    auto* t = s->GetContext()->FindAs<EngineTexture>(s->texture, CKCID_TEXTURE);
    if (t && !t->slots.empty()) tex = SurfaceOf(t->slots[0]);
    if (!tex.pixels.empty()) {
        mode.texture = &tex;
        // The alpha test needs the image's own alpha, which an opaque texture would report as 255.
        // With a reference of 1 only fully transparent pixels are dropped; the others are written
        // without blending.
        mode.textureOpaque = false;
        mode.alphaTest = true;
        mode.alphaRef = 1;
    }
    CamPoint a[3] = {cp[0], cp[1], cp[2]}, b[3] = {cp[0], cp[2], cp[3]};
    return DrawCamTriangle(target, ds, clip, view, a, 0xFFFFFFFFu, mode) +
           DrawCamTriangle(target, ds, clip, view, b, 0xFFFFFFFFu, mode);
}

}  // namespace

int64_t EngineRenderPass::Draw3D(CKRenderContext* rc, EngineScene* scene) {
    EngineRasterizerContext* r = rc->rasterizer_.get();
    engine_raster::Surface& target = *r->Target();
    engine_raster::DepthStencil* ds = r->Depth();
    PixelRect clip = DrawClip(rc);
    if (clip.Empty()) return 0;
    const auto& s = rc->shot_;
    // Without a camera: from the origin along +z.
    View view = MakeView(s.position, s.dir, s.up, s.right, s.fov, s.nearPlane, s.farPlane, rc->viewRect_);
    int64_t drawn = 0;
    // The depth test settles what hides what, so member order matters only at equal depth, where
    // the triangle drawn first stays.
    for (EngineObjectId id : scene->Members()) {
        CKObject* o = rc->context_->Find(id);
        if (!o || !o->IsVisible() || !EngineIsKindOf(o, CKCID_3DENTITY)) continue;
        // Cameras count as 3D entities as well; without this line a camera's mesh would be drawn.
        if (EngineIsKindOf(o, CKCID_CAMERA)) continue;
        if (o->GetClassID() == CKCID_SPRITE3D) {
            drawn += DrawSprite3D(target, ds, clip, view, static_cast<EngineSprite3D*>(o));
            continue;
        }
        auto* e = static_cast<CK3dEntity*>(o);
        drawn += DrawMesh(target, ds, clip, view, e);
        if (o->GetClassID() == CKCID_CHARACTER) {
            // Parts that are not scene members themselves are drawn with their character.
            auto* ch = static_cast<CKCharacter*>(o);
            for (int i = 0; i < ch->GetBodyPartCount(); ++i) {
                EngineBodyPart* part = ch->GetBodyPart(i);
                // A part that is a scene member gets its own turn in the outer loop, so drawing it
                // here too would repeat the work and count it twice.
                if (part && part->IsVisible() && !scene->HasMember(part->GetID()))
                    drawn += DrawMesh(target, ds, clip, view, part);
            }
        }
    }
    return drawn;
}

// ---- the 2D passes ------------------------------------------------------------------------------

VxRect engine_render::PixelRectOf(const CK2dEntity* e, const VxRect& view) {
    VxRect r;
    e->GetRect(&r);
    // Homogeneous coordinates are fractions of the view's size: 0.25 of a view 800 wide is 200.
    // The result is relative to the view's top left corner, so callers add view.left and view.top.
    if (e->IsHomogeneousCoordinates()) {
        float w = view.Width(), h = view.Height();
        r = {r.left * w, r.top * h, r.right * w, r.bottom * h};
    }
    return r;
}

// Lowest Z comes first, so painting in list order puts higher entities on top. The pointers are
// borrowed and hold only while the objects exist.
std::vector<CK2dEntity*> engine_render::Visible2dEntities(EngineContext* context, EngineScene* scene) {
    std::vector<CK2dEntity*> out;
    for (EngineObjectId id : scene->Members()) {
        CKObject* o = context->Find(id);
        if (o && o->IsVisible() && EngineIsKindOf(o, CKCID_2DENTITY)) out.push_back(static_cast<CK2dEntity*>(o));
    }
    // Ascending Z order; ids grow with creation, so a tie keeps creation order.
    std::stable_sort(out.begin(), out.end(), [](const CK2dEntity* a, const CK2dEntity* b) {
        return a->GetZOrder() != b->GetZOrder() ? a->GetZOrder() < b->GetZOrder() : a->GetID() < b->GetID();
    });
    return out;
}

int64_t EngineRenderPass::Draw2D(CKRenderContext* rc, EngineScene* scene, bool background) {
    EngineRasterizerContext* r = rc->rasterizer_.get();
    engine_raster::Surface& target = *r->Target();
    PixelRect clip = DrawClip(rc);
    if (clip.Empty()) return 0;
    const VxRect& view = rc->viewRect_;
    int64_t drawn = 0;
    for (CK2dEntity* e : engine_render::Visible2dEntities(rc->context_, scene)) {
        if (e->background != background) continue;
        VxRect pr = engine_render::PixelRectOf(e, view);
        VxRect d{pr.left + view.left, pr.top + view.top, pr.right + view.left, pr.bottom + view.top};
        // Scaling and shifting very large coordinates can overflow to infinity, so the final
        // rectangle is tested here; such an entity is skipped and not counted.
        if (!Finite(d)) continue;
        PixelRect c = clip;
        // Only the direct parent narrows the clip, and it does so even when that parent is hidden.
        // The intersection can shrink the area but never widen it.
        if (e->clipToParent) {
            if (CK2dEntity* parent = e->GetParent()) {
                VxRect pp = engine_render::PixelRectOf(parent, view);
                c = engine_raster::Intersect(
                    c, engine_raster::PixelsOf(pp.left + view.left, pp.top + view.top, pp.right + view.left,
                                               pp.bottom + view.top, target.Bounds()));
            }
        }
        if (e->GetClassID() == CKCID_SPRITETEXT) {
            engine_render::DrawSpriteText(target, c, d, static_cast<EngineSpriteText*>(e));
        } else if (EngineIsKindOf(e, CKCID_SPRITE)) {
            auto* s = static_cast<CKSprite*>(e);
            if (s->slots.empty()) continue;
            const EngineImage& img = s->slots[0];
            // DrawImage gets a bare pointer and reads width x height pixels through it, so a size
            // that disagrees with the pixel count must not get that far.
            if (img.width <= 0 || img.height <= 0 ||
                img.pixels.size() != static_cast<size_t>(img.width) * img.height)
                continue;
            // The source rectangle is in pixels of the image.
            float sl = 0, st = 0, sr = 1, sb = 1;
            if (s->IsUsingSourceRect()) {
                VxRect src;
                s->GetSourceRect(&src);
                // DrawImage expects fractions of the image: columns 16 to 48 of an image 64 wide
                // become 0.25 to 0.75.
                sl = src.left / img.width;
                st = src.top / img.height;
                sr = src.right / img.width;
                sb = src.bottom / img.height;
            }
            engine_raster::DrawImage(target, c, d.left, d.top, d.right, d.bottom, img.pixels.data(), img.width,
                                     img.height, sl, st, sr, sb);
        } else {
            // An entity that is neither text nor sprite is a plain rectangle of its colour,
            // blended by that colour's alpha. Intersecting with the target's bounds keeps the
            // pixel index below inside the surface.
            PixelRect px = engine_raster::Intersect(engine_raster::PixelsOf(d.left, d.top, d.right, d.bottom, target.Bounds()), c);
            uint32_t argb = EngineColorToArgb(e->color);
            for (int32_t y = px.y0; y < px.y1; ++y)
                for (int32_t x = px.x0; x < px.x1; ++x) {
                    uint32_t& p = target.pixels[static_cast<size_t>(y) * target.width + x];
                    p = engine_raster::BlendOver(argb, p);
                }
        }
        // Counts entities handed to a drawing routine, even if clipping left no pixel of them,
        // whereas the 3D pass counts only triangles that wrote pixels.
        ++drawn;
    }
    return drawn;
}

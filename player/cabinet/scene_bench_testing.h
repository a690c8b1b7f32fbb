// Test support for the 2D and ray blocks: the engine's block test bench with the plug-in's
// declarations, a render context of known size and view rectangle attached to the bench's
// level, and small builders for frames, sprites, boxes, triangles and characters.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/engine/engine_render.h"
#include "player/cabinet/plugin.h"

// How GoogleTest prints the engine's records in a failure.
inline void PrintTo(const VxRect& r, std::ostream* os) {
    *os << "(" << r.left << ", " << r.top << ")-(" << r.right << ", " << r.bottom << ")";
}
inline void PrintTo(const VxVector& v, std::ostream* os) { *os << "(" << v.x << ", " << v.y << ", " << v.z << ")"; }

namespace cabinet::testing {

class SceneBench : public ::testing::Test {
protected:
    static constexpr int32_t kWidth = 640, kHeight = 480;
    // The view rectangle: not at the origin, so absolute and relative placements differ.
    static constexpr VxRect kView{10, 20, 650, 500};

    void SetUp() override { MakeBench(false); }
    void TearDown() override { bench_.reset(); }

    // A fresh bench; with `drawing` its render context draws (software driver), else it is on the
    // NULL Rasterizer. Extra declaration functions come after the plug-in's.
    void MakeBench(bool drawing, std::vector<EngineDeclarationFunction> extra = {}) {
        bench_.reset();
        EngineStartUp();
        if (drawing) PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
        std::vector<EngineDeclarationFunction> functions{PlatformPluginRegisterBehaviors};
        functions.insert(functions.end(), extra.begin(), extra.end());
        bench_ = std::make_unique<EngineTestBench>(functions);
        EngineRenderManager* rm = EngineContextGetRenderManager(Context());
        const int driver = drawing ? 0 : RenderManagerGetDriverCount(rm) - 1;
        const VxRect size{0, 0, static_cast<float>(kWidth), static_cast<float>(kHeight)};
        rc_ = RenderManagerCreateRenderContext(rm, nullptr, driver, &size, false, -1, -1, -1, 0);
        ASSERT_NE(rc_, nullptr);
        RenderContextSetViewRect(rc_, &kView);
        ASSERT_EQ(LevelAddRenderContext(bench_->Level(), rc_, 1), ENGINE_OK);
    }

    EngineContext* Context() const { return bench_->Context(); }

    EngineDeclaration* Find(const std::string& name) {
        for (EngineDeclaration* d : EngineControlDeclarations(Context()))
            if (d->name == name) return d;
        return nullptr;
    }
    // A behaviour of block `name` on `owner` (message 7 sent).
    EngineBehavior* Place(const std::string& name, CKObject* owner) {
        EngineDeclaration* d = Find(name);
        EXPECT_NE(d, nullptr) << name;
        if (!d) return nullptr;
        CKERROR result = 0;
        EngineBehavior* b = bench_->CreateBehavior(d->guid, d->compatibleClass, &result, owner);
        EXPECT_NE(b, nullptr) << name << ": " << result;
        return b;
    }
    EngineParameter* TargetPin(EngineBehavior* b) {
        return static_cast<EngineParameter*>(EngineContextGetObject(Context(), b->target));
    }
    void SetTarget(EngineBehavior* b, CKObject* target) { ASSERT_EQ(ParameterSetObject(TargetPin(b), target), ENGINE_OK); }
    EngineParameter* In(EngineBehavior* b, const char* name) {
        for (int i = 0; i < BehaviorGetInputParameterCount(b); ++i)
            if (BehaviorGetInputParameter(b, i)->Name() == name) return BehaviorGetInputParameter(b, i);
        ADD_FAILURE() << "no input parameter " << name;
        return nullptr;
    }
    EngineParameter* Out(EngineBehavior* b, const char* name) {
        for (int i = 0; i < BehaviorGetOutputParameterCount(b); ++i)
            if (BehaviorGetOutputParameter(b, i)->Name() == name) return BehaviorGetOutputParameter(b, i);
        ADD_FAILURE() << "no output parameter " << name;
        return nullptr;
    }
    void Set(EngineBehavior* b, const char* name, const char* text) {
        ASSERT_TRUE(bench_->SetInput(b, name, text)) << name << " = " << text;
    }
    void Setting(EngineBehavior* b, const char* name, const char* text) {
        ASSERT_TRUE(bench_->SetSetting(b, name, text)) << name << " = " << text;
    }

    // ---- 2D
    CK2dEntity* Frame(const VxRect& r, CK_CLASSID cid = CKCID_2DENTITY) {
        auto* e = static_cast<CK2dEntity*>(bench_->CreateObject(cid, "Frame"));
        e->SetRect(r);
        return e;
    }
    CKSprite* Sprite(const VxRect& r, int32_t imageW, int32_t imageH) {
        auto* s = static_cast<CKSprite*>(Frame(r, CKCID_SPRITE));
        EngineImage img;
        img.width = imageW;
        img.height = imageH;
        img.pixels.assign(static_cast<size_t>(imageW) * imageH, 0xFF00FF00u);
        s->slots.push_back(img);
        return s;
    }

    // ---- 3D
    EngineMesh* Mesh(const std::vector<EngineMesh::Vertex>& vertices, const std::vector<EngineMesh::Face>& faces,
                     bool inScene = true) {
        auto* m = static_cast<EngineMesh*>(inScene ? bench_->CreateObject(CKCID_MESH, "Mesh")
                                                   : EngineContextCreateObject(Context(), CKCID_MESH, "Mesh", 0));
        m->Vertices() = vertices;
        m->Faces() = faces;
        return m;
    }
    // A box mesh of half sizes (hx, hy, hz) centred on the local origin, 12 faces.
    EngineMesh* BoxMesh(float hx, float hy, float hz) {
        std::vector<EngineMesh::Vertex> v;
        for (int i = 0; i < 8; ++i)
            v.push_back({{i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz}, float(i & 1), float((i >> 1) & 1)});
        const std::vector<EngineMesh::Face> f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
        return Mesh(v, f);
    }
    // A 3D entity of class `cid` at `at` (in the level and its scene unless `inScene` is false).
    CK3dEntity* Entity(CK_CLASSID cid, const VxVector& at, EngineMesh* mesh = nullptr, bool inScene = true) {
        auto* e = static_cast<CK3dEntity*>(inScene ? bench_->CreateObject(cid, "Entity")
                                                   : EngineContextCreateObject(Context(), cid, "Entity", 0));
        e->SetPosition(&at);
        if (mesh) e->SetCurrentMesh(mesh);
        return e;
    }
    CK3dEntity* Box(const VxVector& at, float half = 1) { return Entity(CKCID_3DOBJECT, at, BoxMesh(half, half, half)); }

    std::unique_ptr<EngineTestBench> bench_;
    CKRenderContext* rc_ = nullptr;
};

}  // namespace cabinet::testing

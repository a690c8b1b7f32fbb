// Test support for the object blocks: a block bench with the plug-in's blocks and "Object
// Load", a private data folder registered as the engine's data path, compositions written into
// it, frames that let the pool's work items finish first (never a sleep), the trace lines of the
// viewer, and snapshots of the context that a failed or cancelled load must leave as they were.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/engine/engine_managers.h"
#include "platform/win32/work_item.h"
#include "player/cabinet/motion_testing.h"
#include "player/cabinet/object_blocks.h"
#include "player/cabinet/plugin.h"

namespace cabinet::testing {

// The context as a failed load must leave it: every object with its class and name, the
// members of every scene, the scenes of every level, the variables.
struct ContextSnapshot {
    std::vector<std::tuple<EngineObjectId, CK_CLASSID, std::string>> objects;
    std::map<EngineObjectId, std::vector<EngineObjectId>> sceneMembers;
    std::map<EngineObjectId, std::vector<EngineObjectId>> levelScenes;
    std::map<std::string, int32_t> variables;
    bool operator==(const ContextSnapshot&) const = default;
};

inline ContextSnapshot Snapshot(EngineContext* c) {
    ContextSnapshot s;
    std::unique_ptr<EngineObjectArray, void (*)(EngineObjectArray*)> all(
        EngineContextGetObjectListByClass(c, CKCID_OBJECT, 1), EngineDeleteObjectArray);
    for (int i = 0; i < ObjectArrayGetCount(all.get()); ++i) {
        CKObject* o = ObjectArrayGetObject(all.get(), c, i);
        if (!o) continue;
        s.objects.emplace_back(o->GetID(), o->GetClassID(), o->Name());
        if (EngineIsKindOf(o, CKCID_SCENE)) s.sceneMembers[o->GetID()] = static_cast<EngineScene*>(o)->Members();
        if (EngineIsKindOf(o, CKCID_LEVEL)) s.levelScenes[o->GetID()] = static_cast<EngineLevel*>(o)->scenes;
    }
    EngineVariableManager* vm = EngineContextGetVariableManager(c);
    std::lock_guard<std::mutex> lock(vm->mutex);
    s.variables = vm->values;
    return s;
}

template <class F>
void SpinUntil(F done) {
    ASSERT_TRUE(Eventually(done)) << "the condition never held";
}

class ObjectBench : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        OpenViewer();
        char pattern[] = "/tmp/object-blocks-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        data_ = pattern;
        EngineControlResetHooks();
        bench_ = std::make_unique<EngineTestBench>(
            std::vector<EngineDeclarationFunction>{PlatformPluginRegisterBehaviors, RegisterObjectLoadBlock});
        ASSERT_GE(PathManagerAddPath(EngineContextGetPathManager(Ctx()), 1, data_.c_str()), 0);
        Lines().clear();
    }
    void TearDown() override {
        EngineControlHoldLoads(false);
        WaitForItems();
        bench_.reset();
        plat::testing::SetWorkItemQueueFails(false);
        EngineControlResetHooks();
        EXPECT_FALSE(object_blocks::LoaderBusy()) << "a load's end never freed the slot";
        EXPECT_FALSE(object_blocks::CopierBusy()) << "a copy's end never freed the slot";
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
        LinkTest::TearDown();
    }

    EngineContext* Ctx() const { return bench_->Context(); }

    // Writes `text` as `name` in the data folder and returns its full path.
    std::string Write(const std::string& name, const std::string& text) {
        const std::filesystem::path p = std::filesystem::path(data_) / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    EngineDeclaration* Find(const std::string& name) {
        for (EngineDeclaration* d : EngineControlDeclarations(Ctx()))
            if (d->name == name) return d;
        return nullptr;
    }
    // A behaviour of the block `name` on the bench level (which is in every current scene).
    EngineBehavior* Place(const std::string& name, CKObject* owner = nullptr) {
        EngineDeclaration* d = Find(name);
        EXPECT_NE(d, nullptr) << name;
        if (!d) return nullptr;
        CKERROR r = 0;
        EngineBehavior* b = bench_->CreateBehavior(d->guid, CKCID_3DENTITY, &r, owner ? owner : bench_->Level());
        EXPECT_NE(b, nullptr) << name << ": " << r;
        return b;
    }

    // Waits until the pool's items have all returned. A pool thread's trace line waits for this
    // thread's viewer window, so the wait handles its messages meanwhile.
    void WaitForItems() {
        SpinUntil([&] {
            Pump();
            return plat::PendingWorkItems() == 0;
        });
    }
    // One frame after the pool's items have all returned.
    void Frame() {
        WaitForItems();
        bench_->Process();
        Pump();
    }
    // Waits until a load is held at its start (its first trace line is in by then).
    void WaitHeld() {
        SpinUntil([&] {
            Pump();
            return EngineControlHeldLoads() == 1;
        });
    }
    // One frame while a load is held at its start.
    void HeldFrame() {
        WaitHeld();
        bench_->Process();
        Pump();
    }
    // The trace lines since the last call, each without its terminating 0.
    std::vector<std::string> TakeLines() {
        Pump();
        std::vector<std::string> out;
        for (std::string& l : Lines()) {
            if (!l.empty() && l.back() == '\0') l.pop_back();
            out.push_back(l);
        }
        Lines().clear();
        return out;
    }
    static std::string Line(const char* source, int line, int level, const std::string& text) {
        return "$$@@" + std::string(source) + "(" + std::to_string(line) + ")$$@@" + std::to_string(level) + "$$@@" + text;
    }

    std::vector<int> Fired(EngineBehavior* b) const {
        std::vector<int> out;
        for (int i = 0; i < BehaviorGetOutputCount(b); ++i)
            if (bench_->Fired(b, i)) out.push_back(i);
        return out;
    }
    static std::vector<EngineObjectId> Listed(EngineBehavior* b, int output = 0) {
        EngineObjectArray* a = ParameterGetArray(BehaviorGetOutputParameter(b, output));
        return a ? a->ids : std::vector<EngineObjectId>();
    }
    // The id of the first object named `name` of class `cid` (or derived), 0 without one.
    EngineObjectId IdOf(const char* name, CK_CLASSID cid = CKCID_OBJECT) {
        std::unique_ptr<EngineObjectArray, void (*)(EngineObjectArray*)> all(
            EngineContextGetObjectListByClass(Ctx(), cid, 1), EngineDeleteObjectArray);
        for (int i = 0; i < ObjectArrayGetCount(all.get()); ++i) {
            CKObject* o = ObjectArrayGetObject(all.get(), Ctx(), i);
            if (o && o->Name() == name) return o->GetID();
        }
        return 0;
    }
    int32_t KeepSas() {
        int32_t v = -1;
        VariableManagerGetValue(EngineContextGetVariableManager(Ctx()), "Compatibility/KeepSAS", &v);
        return v;
    }
    void SetKeepSas(int32_t v) {
        ASSERT_EQ(VariableManagerSetValue(EngineContextGetVariableManager(Ctx()), "Compatibility/KeepSAS", v), ENGINE_OK);
    }

    std::unique_ptr<EngineTestBench> bench_;
    std::string data_;
};

// Compositions of the tests, in file order.
// A mesh, a parent 3D object with a child, and a 2D entity.
inline const char kFamily[] =
    "VMCOMP 1\n"
    "mesh @m \"Box Mesh\"\n"
    "  vertex 0 0 0 0 0\n  vertex 1 0 0 1 0\n  vertex 0 1 0 0 1\n  triangle 0 1 2\n"
    "object @p 3d-object \"Parent\"\n"
    "  mesh @m\n"
    "object @c 3d-object \"Child\"\n"
    "  parent @p\n"
    "object @s 2d-entity \"Panel\"\n"
    "  rect 0 0 10 10\n";
// A level of its own with an extra scene and one object.
inline const char kWithLevel[] =
    "VMCOMP 1\n"
    "level @l \"Other Level\"\n"
    "scene @x \"Extra Scene\"\n"
    "  member @o\n"
    "object @o 3d-object \"Visitor\"\n";

}  // namespace cabinet::testing

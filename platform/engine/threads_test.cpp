/*
 * Checks that objects can be loaded on a second thread while the owning thread keeps processing,
 * and that the sample games load and replay identically. In the thread tests a loader fills an
 * object array, and the objects can be looked up only after a later Process on the owning thread.
 * Those tests therefore join the loader and call Process once more before they count or follow
 * objects. The sample tests build their own benches, clear them and read files instead of text.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

// Three objects, which land in the array in this order: the mesh at 0, A at 1 and its child B at
// 2. Two of them are 3d objects, and the counts in the tests rest on that.
const char kObjects[] =
    "VMCOMP 1\nmesh @m \"Mesh\"\n  vertex 0 0 0 0 0\nobject @a 3d-object \"A\"\n  mesh @m\n"
    "object @b 3d-object \"B\"\n  parent @a\n";

class Threads : public ::testing::Test {
protected:
    // The hooks take no context, so a hold or a forced failure set by one test could reach the
    // next. TearDown also runs when an ASSERT has left the test early.
    void SetUp() override { EngineControlResetHooks(); }
    void TearDown() override { EngineControlResetHooks(); }
    // A new fixture, and so a new context, is made for each test, on the thread that runs the
    // test.
    EngineTestBench bench{{}};
    EngineContext* c() { return bench.Context(); }
    CKERROR Load(EngineObjectArray* a) {
        // The size leaves out the literal's closing zero byte.
        return EngineContextLoadFromMemory(c(), sizeof kObjects - 1, kObjects, a, 0x23);
    }
};

// A load on another thread: its objects have ids and fill the array, but nothing sees them
// until the owning thread publishes them at the start of a Process.
TEST_F(Threads, LoadOnAnotherThreadIsPublishedByProcess) {
    EngineObjectArray* a = EngineCreateObjectArray();
    // Set before the thread starts, so that the load is sure to stop at the hold and the wait
    // below can end.
    EngineControlHoldLoads(true);
    CKERROR result = 1;
    std::thread loader([&] { result = Load(a); });
    while (EngineControlHeldLoads() == 0) sched_yield();
    // Several rounds while the load is held show that processing does not wait for it and
    // publishes nothing of it.
    for (int i = 0; i < 3; ++i) bench.Process();
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_3DOBJECT), 0);
    // Must come before the join, which would otherwise wait for a load that is still held.
    EngineControlHoldLoads(false);
    loader.join();
    ASSERT_EQ(result, ENGINE_OK);
    ASSERT_EQ(ObjectArrayGetCount(a), 3);
    // The load has finished and its ids are in the array, yet they lead to no object until the
    // next Process.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ObjectArrayGetObject(a, c(), i), nullptr);
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_3DOBJECT), 0);
    bench.Process();
    for (int i = 0; i < 3; ++i) EXPECT_NE(ObjectArrayGetObject(a, c(), i), nullptr);
    auto* child = static_cast<CK3dEntity*>(ObjectArrayGetObject(a, c(), 2));
    EXPECT_EQ(child->GetParent(), ObjectArrayGetObject(a, c(), 1));
    EngineDeleteObjectArray(a);
}

// The owning thread keeps processing while another thread loads and posts calls; the calls
// run on the owning thread in posting order. (Run under the ThreadSanitizer build too.)
TEST_F(Threads, ProcessAndLoadsRunSideBySide) {
    constexpr int kLoads = 20;
    std::vector<EngineObjectArray*> arrays(kLoads);
    for (auto& a : arrays) a = EngineCreateObjectArray();
    // Plain variables are enough here: only the posted calls change them, and those are expected
    // on the owning thread, which also reads them. The done flag is shared by both threads and so
    // is atomic.
    std::vector<int> order;
    const std::thread::id owner = std::this_thread::get_id();
    bool allOnOwner = true;
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int i = 0; i < kLoads; ++i) {
            EXPECT_EQ(Load(arrays[static_cast<size_t>(i)]), ENGINE_OK);
            // The index is captured by value because the call runs later, when the loop has moved
            // on or ended.
            EngineContextPostCall(c(), [&, i] {
                order.push_back(i);
                allOnOwner = allOnOwner && std::this_thread::get_id() == owner;
            });
        }
        done = true;
    });
    while (!done) bench.Process();
    loader.join();
    // The last load and its call may arrive after the loop's final Process but before done is
    // seen, so one more round is needed.
    bench.Process();
    // Each load adds A and B, so 20 loads give 40; the meshes are not counted.
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_3DOBJECT), 2 * kLoads);
    ASSERT_EQ(order.size(), static_cast<size_t>(kLoads));
    for (int i = 0; i < kLoads; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_TRUE(allOnOwner);
    for (auto* a : arrays) EngineDeleteObjectArray(a);
}

// Parent chains made by a load on another thread are set up without reading the live object
// table, which the owning thread changes at the same time as it publishes earlier loads. (The
// ThreadSanitizer build reports the race when the chain is walked through the table.)
TEST_F(Threads, LoadedParentChainsStayOffTheLiveTable) {
    // Each object is the child of the one before it, so the array holds A, B, C and D at 0 to 3.
    static const char kChain[] =
        "VMCOMP 1\nobject @a 3d-object \"A\"\nobject @b 3d-object \"B\"\n  parent @a\n"
        "object @c 3d-object \"C\"\n  parent @b\nobject @d 3d-object \"D\"\n  parent @c\n";
    constexpr int kLoads = 40;
    std::vector<EngineObjectArray*> arrays(kLoads);
    for (auto& a : arrays) a = EngineCreateObjectArray();
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (auto* a : arrays) EXPECT_EQ(EngineContextLoadFromMemory(c(), sizeof kChain - 1, kChain, a, 0x23), ENGINE_OK);
        done = true;
    });
    while (!done) bench.Process();
    loader.join();
    bench.Process();
    // Four objects from each of 40 loads make 160.
    ASSERT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_3DOBJECT), 4 * kLoads);
    for (auto* a : arrays) {
        ASSERT_EQ(ObjectArrayGetCount(a), 4);
        // Starts at 1 because A has no parent; at 3, for example, D must have C, at index 2, as
        // its parent.
        for (int i = 1; i < 4; ++i) {
            auto* e = static_cast<CK3dEntity*>(ObjectArrayGetObject(a, c(), i));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->GetParent(), ObjectArrayGetObject(a, c(), i - 1)) << i;
        }
        EngineDeleteObjectArray(a);
    }
}

TEST_F(Threads, FailedLoadsLeaveNothing) {
    EngineObjectArray* a = EngineCreateObjectArray();
    // The failure stays armed after it has struck, so the later load on the owning thread fails as
    // well. It is set to -1 before the missing file is tried, so that the error there comes from
    // the path alone.
    EngineControlFailLoadAfter(1);
    CKERROR result = 0;
    std::thread loader([&] { result = Load(a); });
    loader.join();
    EXPECT_NE(result, ENGINE_OK);
    EXPECT_EQ(ObjectArrayGetCount(a), 0);
    bench.Process();
    // The mesh comes first in the text, so an object left over from a load that broke off early
    // would show here.
    EXPECT_EQ(EngineContextGetObjectCountByClass(c(), CKCID_MESH), 0);
    EXPECT_EQ(Load(a), ENGINE_ERR_BAD_COMPOSITION);  // on the owning thread too
    EngineControlFailLoadAfter(-1);
    EXPECT_EQ(EngineContextLoadFile(c(), "/no/such/file.vmo", a, 0x23), ENGINE_ERR_FILE_NOT_FOUND);
    EngineDeleteObjectArray(a);
}

// Both calls must report the wrong thread, and the refused destroy must leave the object in place.
// The results are read only after the join.
TEST_F(Threads, ContextCallsFromAnotherThreadAreRefused) {
    CKObject* o = bench.CreateObject(CKCID_3DOBJECT, "x");
    CKERROR process = 0, destroy = 0;
    std::thread other([&] {
        process = EngineContextProcess(c());
        destroy = EngineContextDestroyObject(c(), o, 0, nullptr);
    });
    other.join();
    EXPECT_EQ(process, ENGINE_ERR_WRONG_THREAD);
    EXPECT_EQ(destroy, ENGINE_ERR_WRONG_THREAD);
    EXPECT_NE(EngineContextGetObject(c(), o->GetID()), nullptr);
}

// ---- the sample games ----------------------------------------------------------------------------

std::string Sample(const char* name) { return std::string(ENGINE_SAMPLES_DIR) + "/demo-game/" + name; }

TEST(Samples, EachSampleLoads) {
    struct Case {
        const char* file;
        // The result expected from opening the file. For main.vmo it reports missing plugins, yet
        // FileLoadData must still succeed and bring in objects.
        CKERROR open;
        bool level;
    };
    const Case cases[] = {
        {"main.vmo", ENGINE_ERR_PLUGINS_MISSING, true},
        {"1.vmo", ENGINE_OK, true},
        {"objects.vmo", ENGINE_OK, false},
        {"level-objects.vmo", ENGINE_OK, true},
    };
    for (const Case& k : cases) {
        EngineTestBench bench{{}};
        // Removes the bench's own level; otherwise objects.vmo, which brings none, would still
        // seem to have one.
        EngineContextClearAll(bench.Context());
        EngineFile* f = EngineContextCreateFile(bench.Context());
        EXPECT_EQ(FileOpenFile(f, Sample(k.file).c_str(), 0x83), k.open) << k.file << ": " << EngineControlFileLastError(f);
        EngineObjectArray* a = EngineCreateObjectArray();
        EXPECT_EQ(FileLoadData(f, a), ENGINE_OK) << k.file;
        EXPECT_GT(ObjectArrayGetCount(a), 0) << k.file;
        EXPECT_EQ(EngineContextGetCurrentLevel(bench.Context()) != nullptr, k.level) << k.file;
        EngineDeleteObjectArray(a);
        EngineContextDeleteFile(bench.Context(), f);
    }
}

// The demo game run twice for 300 frames on the manual clock gives identical logs.
std::vector<std::string> RunDemo(int launches = 1) {
    // Directives already run once are remembered beyond the life of a bench. Without this, a
    // second run in the same process would lack their lines and its log would differ.
    EngineControlForgetOnceDirectives();
    EngineTestBench bench{{}};
    EngineContext* c = bench.Context();
    c->time->processPeriodMs = 1000.0 / 60;
    EngineContextClearAll(c);
    EngineFile* f = EngineContextCreateFile(c);
    FileOpenFile(f, Sample("main.vmo").c_str(), 0x83);
    EngineObjectArray* a = EngineCreateObjectArray();
    FileLoadData(f, a);
    EngineDeleteObjectArray(a);
    EngineContextDeleteFile(c, f);
    // The launches share one context, so the log returned covers them all.
    for (int launch = 0; launch < launches; ++launch) {
        LevelLaunchScene(EngineContextGetCurrentLevel(c), nullptr, 0, 1);
        EngineContextReset(c, 0);
        EngineContextPlay(c);
        for (int i = 0; i < 300; ++i) {
            // The manual clock moves only when told to, so each frame advances it by one period
            // before processing.
            bench.AdvanceMs(1000.0 / 60);
            EngineContextProcess(c);
        }
    }
    // The timeline lines are added after all the console lines, so the result is not in order of
    // time. It is a copy and outlives the bench.
    std::vector<std::string> log = EngineControlConsole(c);
    for (const auto& line : EngineControlTimelineLog(c)) log.push_back(line);
    return log;
}

TEST(Samples, DemoRunsAreDeterministic) {
    const auto first = RunDemo();
    const auto second = RunDemo();
    EXPECT_EQ(first, second);
    // Two empty logs would also be equal, so this makes sure that the demo really wrote something.
    EXPECT_GE(first.size(), 8u);
    // Launched again in the same process, the "once" directive does not repeat; the others do.
    const auto twice = RunDemo(2);
    // Counts the lines that contain the text. The quotes are part of it, so a longer name that
    // merely begins the same way does not match.
    auto count = [&](const char* what) {
        return std::count_if(twice.begin(), twice.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_EQ(count("\"ReInitCK\""), 1);
    EXPECT_EQ(count("\"CamFOV\""), 2);
}

}  // namespace

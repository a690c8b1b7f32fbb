// The engine stand-in against plain references in the same run: loading N boxes with meshes from
// memory against a loop that splits the same bytes into lines and fields and converts the
// numbers with std::from_chars (building nothing); saving them against an snprintf loop writing
// the same fields; one Process of 10,000 behaviours with an active input each against a loop
// calling the same function through a std::vector of function pointers; EngineContextGetObject
// against std::unordered_map::find; the class list with subclasses against a std::vector scan.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_data.h"
#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"

namespace {

// N boxes, each a mesh of four vertices and two triangles and a 3D object using it.
std::string Boxes(int n) {
    // The header line comes once, before the boxes; each AppendBox call then extends the same
    // string.
    std::string s = "VMCOMP 1\n";
    for (int i = 0; i < n; ++i) bench_data::AppendBox(&s, i);
    return s;
}

// The reference: lines, fields and numbers, nothing built.
double SplitAndConvert(const std::string& text) {
    double sum = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then becomes size + 1 and
        // the outer loop stops.
        if (nl == std::string::npos) nl = text.size();
        size_t i = pos;
        while (i < nl) {
            while (i < nl && text[i] == ' ') ++i;
            size_t j = i;
            while (j < nl && text[j] != ' ') ++j;
            double d;
            // d is read only when the conversion succeeds, so words and the empty field after
            // trailing spaces add nothing. A numeric prefix is enough: "vertex 0.5 0.25" adds
            // 0.75, and "3d-object" adds 3.
            auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, d);
            if (ec == std::errc()) sum += d;
            i = j;
        }
        pos = nl + 1;
    }
    return sum;
}

// An engine context with no extra declarations, which is enough for benchmarks that run no
// behaviours.
struct Engine {
    EngineTestBench bench{{}};
    EngineContext* c() { return bench.Context(); }
};

void BM_LoadBoxes(benchmark::State& state) {
    const std::string text = Boxes(static_cast<int>(state.range(0)));
    Engine e;
    for (auto _ : state) {
        EngineFile* f = EngineContextCreateFile(e.c());
        EngineObjectArray* a = EngineCreateObjectArray();
        FileOpenMemory(f, text.data(), static_cast<uint32_t>(text.size()), 3);
        FileLoadData(f, a);
        benchmark::DoNotOptimize(ObjectArrayGetCount(a));
        // Cleanup is left out of the time. The array and the file are deleted first, then the
        // context is emptied, so each load starts with no objects from the one before; otherwise
        // the table would grow with every iteration.
        state.PauseTiming();
        EngineDeleteObjectArray(a);
        EngineContextDeleteFile(e.c(), f);
        EngineContextClearAll(e.c());
        state.ResumeTiming();
    }
    // An item is one box, not one object, so the rate compares directly with the reference that
    // only splits text.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadBoxes)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadBoxes_SplitFromChars(benchmark::State& state) {
    const std::string text = Boxes(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(SplitAndConvert(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadBoxes_SplitFromChars)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SaveBoxes(benchmark::State& state) {
    const std::string text = Boxes(static_cast<int>(state.range(0)));
    Engine e;
    EngineFile* f = EngineContextCreateFile(e.c());
    FileOpenMemory(f, text.data(), static_cast<uint32_t>(text.size()), 3);
    // No array is passed because the save reads the loaded objects from the context. They have to
    // remain there after the file is deleted, and the loop saves the same set each time.
    FileLoadData(f, nullptr);
    EngineContextDeleteFile(e.c(), f);
    for (auto _ : state) benchmark::DoNotOptimize(EngineControlSaveComposition(e.c()).size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveBoxes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The reference writes the same fields with snprintf.
void BM_SaveBoxes_Snprintf(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::string s = "VMCOMP 1\n";
        char line[200];
        for (int i = 0; i < n; ++i) {
            // Each box takes two ids, the odd one for the mesh and the next even one for the
            // object. Box 3 writes mesh @o7 and object @o8, whose mesh line refers back to @o7.
            std::snprintf(line, sizeof line, "mesh @o%d \"Box Mesh %d\"\n", 2 * i + 1, i);
            s += line;
            for (int v = 0; v < 4; ++v) {
                // The remainder keeps the second coordinate between 0.25 and 96.25, so the length
                // of the numbers does not keep growing with the box count.
                std::snprintf(line, sizeof line, "  vertex %g %g %g %g %g\n", v + 0.5, (i % 97) + 0.25, -1.0 * v, 0.5, 1.0);
                s += line;
            }
            std::snprintf(line, sizeof line, "  triangle %d %d %d\n  triangle %d %d %d\n", 0, 1, 2, 0, 2, 3);
            s += line;
            std::snprintf(line, sizeof line, "object @o%d 3d-object \"Box %d\"\n  position %g %g %g\n  mesh @o%d\n", 2 * i + 2, i,
                          static_cast<double>(i), 0.5, -2.0, 2 * i + 1);
            s += line;
        }
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveBoxes_Snprintf)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A block that consumes its input and activates it again, so it runs in every Process.
int Spin(const EngineBehaviorContext& ctx) {
    // The order matters: switching the input off after switching it on would leave the block idle,
    // and later Process calls would measure nothing.
    BehaviorActivateInput(ctx.behavior, 0, false);
    BehaviorActivateInput(ctx.behavior, 0, true);
    return 0;
}
// Declares the single input that Spin addresses as index 0, and hands the prototype to the caller
// through out.
CKERROR MakeSpin(EnginePrototype** out) {
    EnginePrototype* p = CreateBehaviorPrototype("Spin");
    PrototypeDeclareInput(p, "In");
    PrototypeSetFunction(p, Spin);
    *out = p;
    return 0;
}
// The same value registers the declaration and is passed to CreateBehavior, so the two must agree.
constexpr EngineGuid kSpin{0x5350494E, 1};
void DeclareSpin(EngineDeclarationList* list) {
    EngineDeclaration* d = CreateObjectDeclaration("Spin");
    DeclarationSetGuid(d, kSpin);
    DeclarationSetCreationFunction(d, MakeSpin);
    DeclarationListAdd(list, d);
}

void BM_Process10000Behaviors(benchmark::State& state) {
    EngineTestBench bench{{DeclareSpin}};
    CKObject* owner = bench.CreateObject(CKCID_3DOBJECT, "owner");
    // One activation is enough to start: Spin activates its own input again on each run, so every
    // timed Process finds all 10,000 blocks active.
    for (int i = 0; i < 10000; ++i) bench.Activate(bench.CreateBehavior(kSpin, 0, nullptr, owner), 0);
    for (auto _ : state) EngineContextProcess(bench.Context());
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Process10000Behaviors)->Unit(benchmark::kMicrosecond);

// Uses real behaviours, so Spin makes the same two input calls as under Process.
// EngineContextProcess is not called here, so the difference between the two results is the
// engine's cost of finding and dispatching the active blocks.
void BM_Process10000Behaviors_FunctionPointers(benchmark::State& state) {
    EngineTestBench bench{{DeclareSpin}};
    CKObject* owner = bench.CreateObject(CKCID_3DOBJECT, "owner");
    std::vector<EngineBehavior*> behaviors;
    for (int i = 0; i < 10000; ++i) {
        behaviors.push_back(bench.CreateBehavior(kSpin, 0, nullptr, owner));
        bench.Activate(behaviors.back(), 0);
    }
    std::vector<EngineBehaviorFunction> functions(behaviors.size(), Spin);
    for (auto _ : state) {
        for (size_t i = 0; i < functions.size(); ++i) {
            // A new context is filled in for each call, so that setup is part of the reference's
            // time.
            EngineBehaviorContext ctx;
            ctx.behavior = behaviors[i];
            ctx.context = bench.Context();
            benchmark::DoNotOptimize(functions[i](ctx));
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Process10000Behaviors_FunctionPointers)->Unit(benchmark::kMicrosecond);

// Lookups by id in random order over 10,000 objects.
void BM_GetObject(benchmark::State& state) {
    EngineTestBench bench{{}};
    std::vector<EngineObjectId> ids;
    for (int i = 0; i < 10000; ++i) ids.push_back(bench.CreateObject(CKCID_3DOBJECT, "o")->GetID());
    // The fixed seed repeats the same order in every run, and the map reference shuffles as many
    // ids with the same seed. The random order keeps lookups from simply walking the objects in
    // creation order.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EngineContextGetObject(bench.Context(), ids[i]));
        // Wraps to the first id after the last, since the iteration count can exceed 10,000. The
        // reference pays for the same remainder, so it does not skew the comparison.
        i = (i + 1) % ids.size();
    }
}
BENCHMARK(BM_GetObject);

void BM_GetObject_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<uint32_t, void*> map;
    std::vector<uint32_t> ids;
    std::vector<int> storage(10000);
    for (int i = 0; i < 10000; ++i) {
        // storage has its full size before the loop and is not resized, so the pointers kept in
        // the map stay valid.
        map.emplace(static_cast<uint32_t>(i + 1000), &storage[static_cast<size_t>(i)]);
        ids.push_back(static_cast<uint32_t>(i + 1000));
    }
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(ids[i]);
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        i = (i + 1) % ids.size();
    }
}
BENCHMARK(BM_GetObject_UnorderedMapFind);

// 10,000 objects of mixed classes; the list of 3D entities with subclasses.
void BM_ListByClassDerived(benchmark::State& state) {
    EngineTestBench bench{{}};
    // The remainder by 5 gives each class 2,000 objects. The reference uses the same positions as
    // class numbers and accepts 0, 1 and 4, the 3D object, camera and character, so it collects
    // 6,000 ids.
    const CK_CLASSID classes[] = {CKCID_3DOBJECT, CKCID_CAMERA, CKCID_2DENTITY, CKCID_MESH, CKCID_CHARACTER};
    for (int i = 0; i < 10000; ++i) bench.CreateObject(classes[i % 5], "o");
    for (auto _ : state) {
        EngineObjectArray* a = EngineContextGetObjectListByClass(bench.Context(), CKCID_3DENTITY, 1);
        benchmark::DoNotOptimize(ObjectArrayGetCount(a));
        // Each call returns a new array that the caller must delete. This is timed, and the
        // reference likewise allocates and deletes its vector in every iteration.
        EngineDeleteObjectArray(a);
    }
}
BENCHMARK(BM_ListByClassDerived)->Unit(benchmark::kMicrosecond);

void BM_ListByClassDerived_VectorScan(benchmark::State& state) {
    struct Item {
        uint32_t id;
        int cls;
    };
    std::vector<Item> items;
    for (int i = 0; i < 10000; ++i) items.push_back({static_cast<uint32_t>(i + 1), i % 5});
    for (auto _ : state) {
        auto* out = new std::vector<uint32_t>;
        for (const Item& it : items)
            if (it.cls == 0 || it.cls == 1 || it.cls == 4) out->push_back(it.id);
        benchmark::DoNotOptimize(out->size());
        delete out;
    }
}
BENCHMARK(BM_ListByClassDerived_VectorScan)->Unit(benchmark::kMicrosecond);

// N scene objects (every fourth one the parent of the next) destroyed in one call, as an
// unload or a dropped load does.
void FillForDestroy(EngineTestBench& bench, int n, std::vector<EngineObjectId>* ids) {
    // The vector is reused between rounds, so ids of objects already destroyed must go first.
    ids->clear();
    CK3dEntity* parent = nullptr;
    for (int i = 0; i < n; ++i) {
        auto* e = static_cast<CK3dEntity*>(bench.CreateObject(CKCID_3DOBJECT, "o"));
        // Index 0 sets the parent before any child needs it. With n = 8, object 0 is the parent of
        // 1, 2 and 3, and object 4 of 5, 6 and 7.
        if (i % 4 == 0) parent = e;
        else e->SetParent(parent);
        ids->push_back(e->GetID());
    }
}

// Fills the context afresh before each timed round of `destroy`.
template <class Destroy>
void TimeDestroy(benchmark::State& state, Destroy destroy) {
    // One context serves all rounds, so destroy has to remove every object it is given; leftovers
    // would pile up and slow the later rounds.
    EngineTestBench bench{{}};
    std::vector<EngineObjectId> ids;
    for (auto _ : state) {
        state.PauseTiming();
        FillForDestroy(bench, static_cast<int>(state.range(0)), &ids);
        state.ResumeTiming();
        destroy(bench.Context(), ids);
    }
}

void BM_DestroyObjects(benchmark::State& state) {
    TimeDestroy(state, [](EngineContext* c, const std::vector<EngineObjectId>& ids) {
        // Parents and children are in the same list, so whole hierarchies go in a single call.
        EngineContextDestroyObjects(c, ids.data(), static_cast<int>(ids.size()), 0, nullptr);
    });
}
BENCHMARK(BM_DestroyObjects)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same objects destroyed one call each: every call scans the table once.
void BM_DestroyObjects_OneCallEach(benchmark::State& state) {
    TimeDestroy(state, [](EngineContext* c, const std::vector<EngineObjectId>& ids) {
        // Each object is looked up by id when its turn comes, so the timing includes one lookup
        // per object as well as the destruction.
        for (EngineObjectId id : ids) EngineContextDestroyObject(c, EngineContextGetObject(c, id), 0, nullptr);
    });
}
// Runs with 1,000 objects only: with one table scan per call the work grows with the square of the
// count, so 10,000 would take about a hundred times as long.
BENCHMARK(BM_DestroyObjects_OneCallEach)->Arg(1000)->Unit(benchmark::kMillisecond);

// The reference: as many heap objects erased from a map and removed from one member list.
void BM_DestroyObjects_MapEraseDelete(benchmark::State& state) {
    struct Plain {
        uint32_t id, parent;
        float pose[12];
    };
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::unordered_map<uint32_t, std::unique_ptr<Plain>> map;
        std::vector<uint32_t> members, ids;
        for (int i = 0; i < n; ++i) {
            const auto id = static_cast<uint32_t>(i + 1);
            // The parent is the first id of the group of four, or 0 for that first one. For i = 6
            // the id is 7 and the parent 7 - 2 = 5, the id made at i = 4.
            map.emplace(id, std::make_unique<Plain>(Plain{id, i % 4 ? id - static_cast<uint32_t>(i % 4) : 0, {}}));
            members.push_back(id);
            ids.push_back(id);
        }
        state.ResumeTiming();
        // Building the set is timed, since it is part of removing a batch: it lets the member list
        // be filtered in one pass instead of being searched once per id.
        std::unordered_set<uint32_t> gone(ids.begin(), ids.end());
        members.erase(std::remove_if(members.begin(), members.end(), [&](uint32_t id) { return gone.count(id) != 0; }),
                      members.end());
        // Erasing an entry also frees its Plain through the unique_ptr. The emptied map and the
        // vectors are destroyed at the end of the iteration, while the timer is still running.
        for (uint32_t id : ids) map.erase(id);
        benchmark::DoNotOptimize(members.size());
    }
}
BENCHMARK(BM_DestroyObjects_MapEraseDelete)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// The script binding against the engine's own natives in the same realm: a published method
// against a raw JSNative, a published property against a raw accessor, the start of a system.
// Each loop runs in a script's Local, as game scripts do; items are calls.
#include <benchmark/benchmark.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/PropertyAndElement.h>

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"

#include "framework/script/engine_host.h"
#include "framework/script/script.h"
#include "framework/script/script_object.h"
#include "framework/script/script_system.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

using velmora::script::CCoScript;
using velmora::script::CCoScriptSystem;

constexpr int kCalls = 100000;

struct NoSink : ICoScriptSink {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnConstruct(ICoScriptHandler*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE OnFinalize(ICoScriptHandler*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnAssign(ICoScriptHandler*) override { return S_OK; }
};

CoJSValue STDMETHODCALLTYPE AnswerOne(void*, ICoScriptHandler* handler) { return handler->IntValue(1); }

bool RawOne(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgsFromVp(argc, vp).rval().setInt32(1);
    return true;
}

// One system with "obj" (published method f, property p) and "raw" (raw native f, raw accessor p).
struct Fixture {
    NoSink sink;
    CCoScriptSystem* system = nullptr;
    CCoScript* script = nullptr;
    ICoScriptObject* object = nullptr;

    Fixture() {
        plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "0");
        if (CCoScriptSystem::Create(&system) != S_OK || CCoScript::Init(system, &script) != S_OK) return;
        system->CreateObject(&object, nullptr, &sink, "obj", 0, false);
        object->DefineMethod("f", nullptr, AnswerOne);
        object->DefineProperty("p", nullptr, AnswerOne);
        JSContext* cx = system->Context();
        JSAutoRealm realm(cx, system->GlobalObject());
        JS::Rooted<JSObject*> global(cx, system->GlobalObject());
        JS::Rooted<JSObject*> raw(cx, JS_NewPlainObject(cx));
        JS_DefineProperty(cx, global, "raw", raw, 0);
        js::DefineFunctionWithReserved(cx, raw, "f", RawOne, 0, 0);
        JS::Rooted<JSObject*> getter(cx, JS_GetFunctionObject(js::NewFunctionWithReserved(cx, RawOne, 0, 0, "p")));
        JS::Rooted<JSObject*> setter(cx, nullptr);
        JS_DefineProperty(cx, raw, "p", getter, setter, JSPROP_PERMANENT);
    }
    ~Fixture() {
        if (object != nullptr) object->Release();
        if (script != nullptr) script->Release();
        if (system != nullptr) system->Release();
        plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
    }
    bool Run(const std::string& text) {
        const std::u16string wide = plat::FromUtf8(text);
        return script->EvaluateText(wide.data(), wide.size(), "bench.js") == S_OK;
    }
};

std::string Script(const char* setup, const char* call) {
    return "(function() { " + std::string(setup) + " for (var i = 0; i < " + std::to_string(kCalls) + "; ++i) " + call +
           "; })();";
}

void Run(benchmark::State& state, const std::string& text) {
    Fixture fixture;
    for (auto _ : state) {
        if (!fixture.Run(text)) state.SkipWithError("script failed");
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

// (a) through a local variable
void BM_MethodLocal_Published(benchmark::State& state) { Run(state, Script("var o = obj;", "o.f()")); }
void BM_MethodLocal_RawNative(benchmark::State& state) { Run(state, Script("var o = raw;", "o.f()")); }
// (b) by the published name at each call (free-name lookups through the Local)
void BM_MethodByName_Published(benchmark::State& state) { Run(state, Script("", "obj.f()")); }
void BM_MethodByName_RawNative(benchmark::State& state) { Run(state, Script("", "raw.f()")); }
// a property read of the "log".Capacity kind
void BM_PropertyRead_Published(benchmark::State& state) { Run(state, Script("var o = obj, s = 0;", "s += o.p")); }
void BM_PropertyRead_RawAccessor(benchmark::State& state) { Run(state, Script("var o = raw, s = 0;", "s += o.p")); }

BENCHMARK(BM_MethodLocal_Published);
BENCHMARK(BM_MethodLocal_RawNative);
BENCHMARK(BM_MethodByName_Published);
BENCHMARK(BM_MethodByName_RawNative);
BENCHMARK(BM_PropertyRead_Published);
BENCHMARK(BM_PropertyRead_RawAccessor);

// Engine start: a further system on a thread that has one (the context exists) against the first
// one on a fresh thread (context and self-hosted code). Reported, no goal.
void BM_SystemStart_FurtherOnThread(benchmark::State& state) {
    CCoScriptSystem* keep = nullptr;
    CCoScriptSystem::Create(&keep);
    for (auto _ : state) {
        CCoScriptSystem* system = nullptr;
        if (CCoScriptSystem::Create(&system) != S_OK) state.SkipWithError("start failed");
        if (system != nullptr) system->Release();
    }
    if (keep != nullptr) keep->Release();
}
BENCHMARK(BM_SystemStart_FurtherOnThread)->Unit(benchmark::kMillisecond);

void BM_SystemStart_FirstOnThread(benchmark::State& state) {
    for (auto _ : state) {
        CCoScriptSystem* system = nullptr;
        if (CCoScriptSystem::Create(&system) != S_OK) state.SkipWithError("start failed");
        if (system != nullptr) system->Release();  // the context ends with its last system
    }
}
BENCHMARK(BM_SystemStart_FirstOnThread)->Unit(benchmark::kMillisecond);

// The collector on a small heap and with 200,000 live objects. Reported, no goal.
void Collect(benchmark::State& state, int live) {
    Fixture fixture;
    fixture.Run("var live = []; for (var i = 0; i < " + std::to_string(live) + "; ++i) live.push({i: i});");
    for (auto _ : state) JS_GC(fixture.system->Context());
}
void BM_Collect_SmallHeap(benchmark::State& state) { Collect(state, 0); }
void BM_Collect_200000Live(benchmark::State& state) { Collect(state, 200000); }
BENCHMARK(BM_Collect_SmallHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collect_200000Live)->Unit(benchmark::kMillisecond);

// CompileFile of a 1 MB script of many functions (read through the framework file system,
// widened, compiled) against JS::Compile of the same text already widened in memory.
struct CompileFixture {
    plat::com::ComPtr<IVelmora> framework;
    CCoScriptSystem* system = nullptr;
    std::string text;
    std::string path;
    std::u16string widePath;

    CompileFixture() {
        VelmoraCreate(framework.ReleaseAndGetAddressOf());
        CCoScriptSystem::Create(&system);
        while (text.size() < (1u << 20)) {
            const std::string n = std::to_string(text.size());
            text += "function f" + n + "(a, b) { var s = 0; for (var i = 0; i < a; ++i) s += b * i; return s; }\n";
        }
        char dir[] = "/tmp/velmora_script_bench_XXXXXX";
        if (mkdtemp(dir) != nullptr) path = std::string(dir) + "/big.js";
        std::ofstream(path, std::ios::binary) << text;
        widePath = u"com:" + plat::FromUtf8(path);
    }
    ~CompileFixture() {
        if (system != nullptr) system->Release();
        framework.Reset();
        if (!path.empty()) {
            unlink(path.c_str());
            rmdir(path.substr(0, path.rfind('/')).c_str());
        }
    }
};

void BM_Compile1MB_CompileFile(benchmark::State& state) {
    CompileFixture fixture;
    for (auto _ : state) {
        CoJSScript* script = nullptr;
        if (fixture.system->CompileFile(&script, fixture.widePath.c_str()) != S_OK) state.SkipWithError("compile failed");
        fixture.system->DestroyScript(script);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}

void BM_Compile1MB_JSCompileInMemory(benchmark::State& state) {
    CompileFixture fixture;
    const std::u16string wide(fixture.text.begin(), fixture.text.end());
    JSContext* cx = fixture.system->Context();
    JSAutoRealm realm(cx, fixture.system->GlobalObject());
    for (auto _ : state) {
        JS::CompileOptions options(cx);
        options.setFileAndLine(nullptr, 1).setNonSyntacticScope(true);
        JS::SourceText<char16_t> source;
        if (!source.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed)) state.SkipWithError("source");
        JS::Rooted<JSScript*> script(cx, JS::Compile(cx, options, source));
        if (script == nullptr) state.SkipWithError("compile failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}

BENCHMARK(BM_Compile1MB_CompileFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile1MB_JSCompileInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

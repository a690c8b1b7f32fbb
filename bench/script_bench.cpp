// The script binding against the engine's own natives in the same realm: a published method
// against a raw JSNative, a published property against a raw accessor, the start of a system,
// value conversion in native calls, native-to-script calls, the value readers, native fields and
// loading a script file. Each loop runs in a script's Local, as game scripts do; items are calls.
#include <benchmark/benchmark.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <stdlib.h>
#include <unistd.h>

#include <js/CallAndConstruct.h>
#include <js/friend/JSMEnvironment.h>

#include <js/GlobalObject.h>
#include <js/Initialization.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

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

// Script writes this number into the loop of the script text, and the runners multiply it into the
// item count, so both must come from the same constant. At 100000 turns, the one evaluation of the
// text in each pass adds little to the cost of a call.
constexpr int kCalls = 100000;

// The sink is a plain member of Fixture, not a heap object, so AddRef and Release answer a
// constant 1 and nothing here frees it. Whoever embeds it must keep it alive as long as objects
// made with it can call back.
struct NoSink : ICoScriptSink {
    // Clears the out pointer before refusing, as COM asks, so a caller that ignores the result
    // does not go on with a stale pointer.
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

// Serves both as the method f and as the getter of p. It does no more than RawOne does, so what
// differs between a pair of timings is the way in and out, not the body.
CoJSValue STDMETHODCALLTYPE AnswerOne(void*, ICoScriptHandler* handler) { return handler->IntValue(1); }

// The raw counterpart of AnswerOne, used for the function f and the getter of p alike. It reads no
// arguments, and the result goes through rval, which must be set before true is returned.
bool RawOne(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgsFromVp(argc, vp).rval().setInt32(1);
    return true;
}

// One system with "obj" (published method f, property p) and "raw" (raw native f, raw accessor p).
struct Fixture {
    // Declared first and therefore destroyed last. The destructor body has released the object,
    // the script and the system by then, so the sink is still there if a release calls back into
    // it.
    NoSink sink;
    CCoScriptSystem* system = nullptr;
    CCoScript* script = nullptr;
    ICoScriptObject* object = nullptr;

    // Leaves the remaining pointers null when the system or the script does not start, which is
    // why the destructor and the derived fixtures test pointers before they use them.
    Fixture() {
        // Set before Create so that the override is already in place when the system starts. It is
        // removed again in the destructor and so lasts no longer than the fixture.
        plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "0");
        if (CCoScriptSystem::Create(&system) != S_OK || CCoScript::Init(system, &script) != S_OK) return;
        system->CreateObject(&object, nullptr, &sink, "obj", 0, false);
        object->DefineMethod("f", nullptr, AnswerOne);
        object->DefineProperty("p", nullptr, AnswerOne);
        JSContext* cx = system->Context();
        // New objects and functions belong to the realm entered at that moment, so this must come
        // before "raw" and its functions are made. The Rooted handles below keep them alive
        // through a collection that a later allocation may start.
        JSAutoRealm realm(cx, system->GlobalObject());
        JS::Rooted<JSObject*> global(cx, system->GlobalObject());
        JS::Rooted<JSObject*> raw(cx, JS_NewPlainObject(cx));
        JS_DefineProperty(cx, global, "raw", raw, 0);
        // The function is made with extra reserved slots, which RawOne does not read. It takes the
        // same three steps as a plain native: read vp, set the result, return true.
        js::DefineFunctionWithReserved(cx, raw, "f", RawOne, 0, 0);
        JS::Rooted<JSObject*> getter(cx, JS_GetFunctionObject(js::NewFunctionWithReserved(cx, RawOne, 0, 0, "p")));
        // A null setter makes p an accessor that can only be read. JSPROP_PERMANENT also stops a
        // script from deleting or redefining it.
        JS::Rooted<JSObject*> setter(cx, nullptr);
        JS_DefineProperty(cx, raw, "p", getter, setter, JSPROP_PERMANENT);
    }
    // Releases in the reverse order of creation, with the system last because the script and the
    // object were made from it. Destructors of derived fixtures run before this one, so what they
    // release still finds a live system.
    ~Fixture() {
        if (object != nullptr) object->Release();
        if (script != nullptr) script->Release();
        if (system != nullptr) system->Release();
        plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
    }
    // Widens the text on every call, so that step lies inside the timed part of the loops that
    // call this. The buffer lives until EvaluateText returns, and its length is passed explicitly.
    // Any result but S_OK counts as a failure.
    bool Run(const std::string& text) {
        const std::u16string wide = plat::FromUtf8(text);
        return script->EvaluateText(wide.data(), wide.size(), "bench.js") == S_OK;
    }
};

// Wraps the loop in a function so that o, s and i are its local variables and not names in the
// script's Local. Script("var o = obj;", "o.f()") gives (function() { var o = obj; for (var i = 0;
// i < 100000; ++i) o.f(); })(); and each evaluation starts with fresh variables.
std::string Script(const char* setup, const char* call) {
    return "(function() { " + std::string(setup) + " for (var i = 0; i < " + std::to_string(kCalls) + "; ++i) " + call +
           "; })();";
}

// Builds the fixture once, before the loop, so starting the system is not timed. One iteration is
// one evaluation of the text, so 50 iterations are reported as 50 * 100000 = 5000000 items.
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
// Both getters answer 1, so s ends a pass at 100000. That stays within int32, and the addition
// therefore costs the same on either side of the pair.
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
    // This system is held across the loop so that the release in each turn is not the last one on
    // the thread. Without it the context would end every time, and the loop would measure the
    // first start instead of a further one.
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

// No system is kept here, so each Release ends the context and the next Create has to build it
// again. Both the start and the teardown are inside the timed part.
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
    // The array is declared at the top level and not inside a function, so the Local keeps it
    // reachable after the script ends. Each collection in the loop then has to mark all its
    // objects; a live count of 0 leaves an empty array.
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
    // Held for the life of the fixture, because the scripts are read through the framework's file
    // system. The destructor resets it only after the system has been released.
    plat::com::ComPtr<IVelmora> framework;
    CCoScriptSystem* system = nullptr;
    std::string text;
    std::string path;
    std::u16string widePath;

    CompileFixture() {
        VelmoraCreate(framework.ReleaseAndGetAddressOf());
        CCoScriptSystem::Create(&system);
        // The current length serves as a suffix, which keeps the function names unique because the
        // text only grows: the first is f0, its line is 83 characters long, and so the next is
        // f83. The loop stops at the first length of 1048576 or more, so the text ends slightly
        // above 1 MB.
        while (text.size() < (1u << 20)) {
            const std::string n = std::to_string(text.size());
            text += "function f" + n + "(a, b) { var s = 0; for (var i = 0; i < a; ++i) s += b * i; return s; }\n";
        }
        // mkdtemp writes the directory's final name over the X characters, so this has to be a
        // writable array and not a pointer to a literal. When it fails, path stays empty, and the
        // destructor then removes nothing.
        char dir[] = "/tmp/velmora_script_bench_XXXXXX";
        if (mkdtemp(dir) != nullptr) path = std::string(dir) + "/big.js";
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file. CompileFile and LoadScript therefore find the whole text on disk.
        std::ofstream(path, std::ios::binary) << text;
        widePath = u"com:" + plat::FromUtf8(path);
    }
    // The file goes before its directory, since rmdir removes only an empty one. The directory is
    // the part of the path before the last slash: /tmp/some_dir/big.js gives /tmp/some_dir.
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
        // Gives the compiled script back in each turn so that scripts of this size do not pile up
        // over the iterations. Its cost is part of the timed pass.
        fixture.system->DestroyScript(script);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}

void BM_Compile1MB_JSCompileInMemory(benchmark::State& state) {
    CompileFixture fixture;
    // Widens byte by byte, which is correct only because the generated text is pure ASCII. The
    // same fact makes the byte count and the character count equal, so both compile benchmarks
    // report the same amount of work.
    const std::u16string wide(fixture.text.begin(), fixture.text.end());
    JSContext* cx = fixture.system->Context();
    JSAutoRealm realm(cx, fixture.system->GlobalObject());
    for (auto _ : state) {
        JS::CompileOptions options(cx);
        // A non-syntactic scope tells the compiler that the script may run under an environment
        // object other than the global, so it cannot bind free names straight to the global. The
        // script is compiled here but not run.
        options.setFileAndLine(nullptr, 1).setNonSyntacticScope(true);
        JS::SourceText<char16_t> source;
        // Borrowed means the source does not take over the buffer, so wide must outlive the
        // compilation. It is made once before the loop, and the widening is therefore not timed.
        if (!source.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed)) state.SkipWithError("source");
        JS::Rooted<JSScript*> script(cx, JS::Compile(cx, options, source));
        if (script == nullptr) state.SkipWithError("compile failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}

BENCHMARK(BM_Compile1MB_CompileFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile1MB_JSCompileInMemory)->Unit(benchmark::kMillisecond);

// --- Value conversion in a native call --------------------------------------------------------

// f(int, double, string) answering its string: the getters and NewUCString against a raw JSNative
// reading the same values and answering a copy.
CoJSValue STDMETHODCALLTYPE ReadThree(void*, ICoScriptHandler* handler) {
    INT i = 0;
    double d = 0;
    const WCHAR* text = nullptr;
    // The getters run in argument order and stop at the first that fails; the call then answers
    // the void value instead of a string. In the benchmark the arguments are i, 1.5 and t, so all
    // three are read.
    if (!handler->GetArgInt(0, &i) || !handler->GetArgDouble(1, &d) || !handler->GetArgUCString(2, &text)) {
        return handler->VoidValue();
    }
    benchmark::DoNotOptimize(i);
    benchmark::DoNotOptimize(d);
    // Makes a new script string from the argument's characters, which matches the copy that
    // RawReadThree returns.
    return handler->NewUCString(text);
}

bool RawReadThree(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The length test comes first because args[2] may only be read when three arguments were
    // passed. Returning false with no exception pending ends the script without a chance to catch
    // it.
    if (args.length() < 3 || !args[2].isString()) return false;
    // Tests the stored kind and converts nothing: a number held as a double counts as 0 here, as
    // does one held as an int32 on the next line. The benchmark passes the loop counter as the
    // integer and 1.5 as the double, so both real reads are taken.
    const int32_t i = args[0].isInt32() ? args[0].toInt32() : 0;
    const double d = args[1].isDouble() ? args[1].toDouble() : 0;
    benchmark::DoNotOptimize(i);
    benchmark::DoNotOptimize(d);
    // Copies the characters into a buffer of its own, and the string made below copies them a
    // second time. The buffer is freed on every way out, and because both calls work with a
    // terminating zero, text behind an embedded zero would be lost.
    JS::UniqueTwoByteChars text = JS_CopyStringCharsZ(cx, args[2].toString());
    if (!text) return false;
    JSString* copy = JS_NewUCStringCopyZ(cx, text.get());
    if (copy == nullptr) return false;
    args.rval().setString(copy);
    return true;
}

// GetArgString against JS_EncodeStringToLatin1 on the same string.
CoJSValue STDMETHODCALLTYPE NarrowText(void*, ICoScriptHandler* handler) {
    const char* text = nullptr;
    // The result is not tested: text starts as null, and only the pointer is handed on. Nothing is
    // freed here, unlike in RawNarrowText, which owns its buffer.
    handler->GetArgString(0, &text);
    benchmark::DoNotOptimize(text);
    return handler->VoidValue();
}

bool RawNarrowText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 1 || !args[0].isString()) return false;
    // Rooted because encoding may have to allocate, for instance to flatten a string built from
    // parts, and a collection could start then. The encoded copy is freed when the native returns.
    JS::Rooted<JSString*> string(cx, args[0].toString());
    JS::UniqueChars text = JS_EncodeStringToLatin1(cx, string);
    benchmark::DoNotOptimize(text.get());
    args.rval().setUndefined();
    return true;
}

// "obj" and "raw" gain g (three arguments) and n (narrow text).
struct ConversionFixture : Fixture {
    ConversionFixture() {
        // A null object means the base fixture did not start, so there is no system or script to
        // add to.
        if (object == nullptr) return;
        object->DefineMethod("g", nullptr, ReadThree);
        object->DefineMethod("n", nullptr, NarrowText);
        JSContext* cx = system->Context();
        JSAutoRealm realm(cx, system->GlobalObject());
        JS::Rooted<JSObject*> global(cx, system->GlobalObject());
        JS::Rooted<JS::Value> rawValue(cx);
        // Fixture keeps no pointer to "raw", so it is fetched from the global by name. toObject
        // requires an object, which holds because the base constructor defined it as one.
        JS_GetProperty(cx, global, "raw", &rawValue);
        JS::Rooted<JSObject*> raw(cx, &rawValue.toObject());
        // The 3 is only the function's length property as scripts see it. The engine does not
        // enforce it, so RawReadThree still has to count its arguments itself.
        JS_DefineFunction(cx, raw, "g", RawReadThree, 3, 0);
        JS_DefineFunction(cx, raw, "n", RawNarrowText, 1, 0);
    }
};

// The same loop as Run, but on the fixture that adds g and n; a script that calls them on a plain
// Fixture would fail.
void RunConversion(benchmark::State& state, const std::string& text) {
    ConversionFixture fixture;
    for (auto _ : state) {
        if (!fixture.Run(text)) state.SkipWithError("script failed");
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_ArgsIntDoubleText_Getters(benchmark::State& state) {
    RunConversion(state, Script("var o = obj, t = 'some text here';", "o.g(i, 1.5, t)"));
}
void BM_ArgsIntDoubleText_RawNative(benchmark::State& state) {
    RunConversion(state, Script("var o = raw, t = 'some text here';", "o.g(i, 1.5, t)"));
}
// The string is built once in the setup, so repeat is not part of the cost per call. Comparing 16
// with 4096 characters separates the fixed price of a call from the part that grows with the
// length.
void BM_NarrowText16_GetArgString(benchmark::State& state) {
    RunConversion(state, Script("var o = obj, t = 'x'.repeat(16);", "o.n(t)"));
}
void BM_NarrowText16_EncodeToLatin1(benchmark::State& state) {
    RunConversion(state, Script("var o = raw, t = 'x'.repeat(16);", "o.n(t)"));
}
void BM_NarrowText4096_GetArgString(benchmark::State& state) {
    RunConversion(state, Script("var o = obj, t = 'x'.repeat(4096);", "o.n(t)"));
}
void BM_NarrowText4096_EncodeToLatin1(benchmark::State& state) {
    RunConversion(state, Script("var o = raw, t = 'x'.repeat(4096);", "o.n(t)"));
}
BENCHMARK(BM_ArgsIntDoubleText_Getters);
BENCHMARK(BM_ArgsIntDoubleText_RawNative);
BENCHMARK(BM_NarrowText16_GetArgString);
BENCHMARK(BM_NarrowText16_EncodeToLatin1);
BENCHMARK(BM_NarrowText4096_GetArgString);
BENCHMARK(BM_NarrowText4096_EncodeToLatin1);

// --- Native to script -------------------------------------------------------------------------------

constexpr int kNativeCalls = 10000;
// An array and not a pointer, so that RawCallFixture can take its length with sizeof. Both sides
// run this same text, once through EvaluateText and once through the engine's own compile and
// execute calls.
const char kAddOne[] = "function addOne(x) { return x + 1; }";

// CallFunctionInt and InvokeInt inside one bracket (one collection at its end, in the loop).
void BM_NativeToScript_CallFunctionInt(benchmark::State& state) {
    Fixture fixture;
    fixture.Run(kAddOne);
    for (auto _ : state) {
        fixture.script->BeginCall();
        INT sum = 0;
        // Passes the name each time, so finding the function is part of each call. For i from 0 to
        // 9999 the answers are 1 to 10000, and their sum of 50005000 fits an INT.
        for (int i = 0; i < kNativeCalls; ++i) sum += fixture.script->ValueToInt(fixture.script->CallFunctionInt("addOne", i));
        fixture.script->EndCall();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNativeCalls);
}

void BM_NativeToScript_InvokeInt(benchmark::State& state) {
    Fixture fixture;
    fixture.Run(kAddOne);
    // Fetched once before the loop, so the loop measures the call without the lookup by name. The
    // Local still holds addOne, which keeps the function alive through the collection at the end
    // of each bracket.
    CoJSObject* function = fixture.script->GetFunction("addOne");
    for (auto _ : state) {
        fixture.script->BeginCall();
        INT sum = 0;
        for (int i = 0; i < kNativeCalls; ++i) sum += fixture.script->ValueToInt(fixture.script->InvokeInt(function, i));
        fixture.script->EndCall();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNativeCalls);
}

// The references: the engine's calls on a module environment holding the same function.
struct RawCallFixture : Fixture {
    // A persistent root must be gone before its context is. As a member of the derived class it is
    // destroyed before ~Fixture releases the system, and with it the context.
    JS::PersistentRooted<JSObject*> local;
    RawCallFixture() : local(system->Context()) {
        JSContext* cx = system->Context();
        JSAutoRealm realm(cx, system->GlobalObject());
        local = JS::NewJSMEnvironment(cx);
        // The - 1 leaves out the terminating zero, which sizeof counts but which is not part of
        // the script.
        const std::u16string text(kAddOne, kAddOne + sizeof kAddOne - 1);
        JS::CompileOptions options(cx);
        options.setNonSyntacticScope(true);
        JS::SourceText<char16_t> source;
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return;
        JS::Rooted<JSScript*> script(cx, JS::Compile(cx, options, source));
        // Running the script defines addOne on the environment object, where the two reference
        // benchmarks find it by name. If compiling fails, the environment stays empty.
        if (script != nullptr) JS::ExecuteInJSMEnvironment(cx, script, local);
    }
};

void BM_NativeToScript_JSCallFunctionName(benchmark::State& state) {
    RawCallFixture fixture;
    JSContext* cx = fixture.system->Context();
    JSAutoRealm realm(cx, fixture.system->GlobalObject());
    // The argument and result roots are made once and reused, so the loop does not pay for rooting
    // on each call.
    JS::RootedValueArray<1> args(cx);
    JS::Rooted<JS::Value> result(cx);
    for (auto _ : state) {
        int32_t sum = 0;
        for (int i = 0; i < kNativeCalls; ++i) {
            args[0].setInt32(i);
            if (!JS_CallFunctionName(cx, fixture.local, "addOne", args, &result)) state.SkipWithError("call failed");
            // toInt32 requires a value stored as int32. It is one here because i + 1 is at most
            // 10000.
            sum += result.toInt32();
        }
        // One collection per pass, to match the one that EndCall makes at the end of the bracket
        // in the benchmarks through the binding.
        JS_GC(cx);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNativeCalls);
}

void BM_NativeToScript_JSCallFunctionValue(benchmark::State& state) {
    RawCallFixture fixture;
    JSContext* cx = fixture.system->Context();
    JSAutoRealm realm(cx, fixture.system->GlobalObject());
    JS::RootedValueArray<1> args(cx);
    JS::Rooted<JS::Value> result(cx);
    JS::Rooted<JS::Value> function(cx);
    // The counterpart of GetFunction: the property is read once, and the loop then calls the
    // rooted value directly.
    JS_GetProperty(cx, fixture.local, "addOne", &function);
    for (auto _ : state) {
        int32_t sum = 0;
        for (int i = 0; i < kNativeCalls; ++i) {
            args[0].setInt32(i);
            if (!JS_CallFunctionValue(cx, fixture.local, function, args, &result)) state.SkipWithError("call failed");
            sum += result.toInt32();
        }
        JS_GC(cx);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNativeCalls);
}
BENCHMARK(BM_NativeToScript_CallFunctionInt);
BENCHMARK(BM_NativeToScript_JSCallFunctionName);
BENCHMARK(BM_NativeToScript_InvokeInt);
BENCHMARK(BM_NativeToScript_JSCallFunctionValue);

// The collection at nesting 0 on its own: an empty bracket. Reported, no goal.
void BM_CollectionAtNestingZero(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        fixture.script->BeginCall();
        fixture.script->EndCall();
    }
}
BENCHMARK(BM_CollectionAtNestingZero)->Unit(benchmark::kMillisecond);

// --- Readers ----------------------------------------------------------------------------------------

constexpr int kValues = 4096;

// An array of kValues values of one kind, kept by the Local as `values`.
struct ReaderFixture : Fixture {
    // The collector does not know this vector, so the stored bits stay valid only while the
    // Local's array holds the same values and nothing moves them. The host's collector settings,
    // without nursery or compacting, provide the second condition.
    std::vector<CoJSValue> values;
    // The argument is a script expression in i, evaluated once for each element: "i + 0.5" fills
    // the array with 0.5, 1.5 and so on up to 4095.5.
    explicit ReaderFixture(const char* make) {
        Run(std::string("var values = []; for (var i = 0; i < ") + std::to_string(kValues) + "; ++i) values.push(" + make +
            ");");
        // A separate script in the same Local, so it sees the array made by the one before. It
        // gives native code a function through which to fetch one element by index.
        Run("function get(i) { return values[i]; }");
        // The bracket turns the 4096 calls into one outermost call, so the collection runs once at
        // the end and not after each element.
        script->BeginCall();
        for (int i = 0; i < kValues; ++i) values.push_back(script->CallFunctionInt("get", i));
        script->EndCall();  // the values stay alive: the Local's array holds them
    }
};

// The elements are the integers 0 to 4095. Their sum, 8386560, fits an INT, so the accumulator
// does not overflow.
void BM_ReadInts_ValueToInt(benchmark::State& state) {
    ReaderFixture fixture("i");
    for (auto _ : state) {
        INT sum = 0;
        for (const CoJSValue& v : fixture.values) sum += fixture.script->ValueToInt(v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
void BM_ReadInts_RawValue(benchmark::State& state) {
    ReaderFixture fixture("i");
    for (auto _ : state) {
        INT sum = 0;
        for (const CoJSValue& v : fixture.values) {
            // The bits are taken as the engine's own encoding of a value, so this is a
            // reinterpretation and not a conversion. It leaves only a test of the kind and a read,
            // the least work a reader can do.
            const JS::Value value = JS::Value::fromRawBits(v.bits);
            sum += value.isInt32() ? value.toInt32() : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
// The half makes each element a real double; a whole number could be stored as an int32 and take
// another path. The sum is exact: 8386560 + 4096 * 0.5 = 8388608.
void BM_ReadDoubles_ValueToDouble(benchmark::State& state) {
    ReaderFixture fixture("i + 0.5");
    for (auto _ : state) {
        double sum = 0;
        for (const CoJSValue& v : fixture.values) sum += fixture.script->ValueToDouble(v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
void BM_ReadDoubles_RawValue(benchmark::State& state) {
    ReaderFixture fixture("i + 0.5");
    for (auto _ : state) {
        double sum = 0;
        for (const CoJSValue& v : fixture.values) {
            const JS::Value value = JS::Value::fromRawBits(v.bits);
            sum += value.isDouble() ? value.toDouble() : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
void BM_ReadTexts_ValueToUCString(benchmark::State& state) {
    ReaderFixture fixture("'text number ' + i");
    for (auto _ : state) {
        size_t sum = 0;
        fixture.script->BeginCall();  // the copies go with the end of the outermost call
        // Reading the first character makes the loop use the returned text. The elements all begin
        // with "text number ", so there is always a character to read.
        for (const CoJSValue& v : fixture.values) sum += fixture.script->ValueToUCString(v)[0];
        fixture.script->EndCall();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
void BM_ReadTexts_JSCopyStringCharsZ(benchmark::State& state) {
    ReaderFixture fixture("'text number ' + i");
    JSContext* cx = fixture.system->Context();
    JSAutoRealm realm(cx, fixture.system->GlobalObject());
    for (auto _ : state) {
        size_t sum = 0;
        for (const CoJSValue& v : fixture.values) {
            // The buffer is freed at the end of each turn, while the copies made by
            // ValueToUCString stay until the bracket closes.
            JS::UniqueTwoByteChars text = JS_CopyStringCharsZ(cx, JS::Value::fromRawBits(v.bits).toString());
            sum += text[0];
        }
        // Matches the collection that EndCall makes in the benchmark above, so each pass of the
        // pair contains one.
        JS_GC(cx);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
// The same readers as a plug-in calls them: through the ICoScript interface (a virtual call each).
ICoScript* Opaque(CCoScript* script) {
    ICoScript* face = script;
    benchmark::DoNotOptimize(face);  // no devirtualisation from the known class
    return face;
}
// Sum is given by the caller and sets the accumulator's type, so integers are not added up as
// doubles. Read is deduced from the lambda, which lets the compiler inline the wrapper and leave
// only the virtual call.
template <class Sum, class Read>
void ReadThroughInterface(benchmark::State& state, const char* make, Read read) {
    ReaderFixture fixture(make);
    ICoScript* script = Opaque(fixture.script);
    for (auto _ : state) {
        Sum sum = 0;
        for (const CoJSValue& v : fixture.values) sum += read(script, v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
void BM_ReadInts_ValueToIntThroughInterface(benchmark::State& state) {
    ReadThroughInterface<INT>(state, "i", [](ICoScript* script, CoJSValue v) { return script->ValueToInt(v); });
}
void BM_ReadDoubles_ValueToDoubleThroughInterface(benchmark::State& state) {
    ReadThroughInterface<double>(state, "i + 0.5",
                                 [](ICoScript* script, CoJSValue v) { return script->ValueToDouble(v); });
}
// The floor of any reader a plug-in calls: a virtual call of the same shape, through an
// interface of external linkage whose object the compiler cannot see (as ICoScript here), whose
// body is the raw read. (An interface the compiler could see every implementation of would be
// called directly.)
}  // namespace
namespace script_bench_floor {
struct DoubleReader {
    virtual double Read(CoJSValue given) = 0;
};
}  // namespace script_bench_floor
namespace {
using script_bench_floor::DoubleReader;
// The body is the same test and read as in BM_ReadDoubles_RawValue, so the difference between
// those two timings is the cost of the virtual call.
struct RawDoubleReader final : DoubleReader {
    double Read(CoJSValue given) override {
        const JS::Value value = JS::Value::fromRawBits(given.bits);
        return value.isDouble() ? value.toDouble() : 0;
    }
};
// noipa keeps the compiler from inlining this function or using what it knows of its body, so the
// caller cannot learn the object's real class and call Read directly. The reader is static: it
// lasts until the program ends, and nobody has to free it.
__attribute__((noipa)) DoubleReader* MakeRawDoubleReader() {
    static RawDoubleReader reader;
    return &reader;
}
void BM_ReadDoubles_BareVirtualCall(benchmark::State& state) {
    ReaderFixture fixture("i + 0.5");
    DoubleReader* reader = MakeRawDoubleReader();
    for (auto _ : state) {
        double sum = 0;
        for (const CoJSValue& v : fixture.values) sum += reader->Read(v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadInts_ValueToInt);
BENCHMARK(BM_ReadInts_ValueToIntThroughInterface);
BENCHMARK(BM_ReadInts_RawValue);
BENCHMARK(BM_ReadDoubles_ValueToDouble);
BENCHMARK(BM_ReadDoubles_ValueToDoubleThroughInterface);
BENCHMARK(BM_ReadDoubles_BareVirtualCall);
BENCHMARK(BM_ReadDoubles_RawValue);
BENCHMARK(BM_ReadTexts_ValueToUCString);
BENCHMARK(BM_ReadTexts_JSCopyStringCharsZ);

// --- Native fields ----------------------------------------------------------------------------------

struct Record {
    // The framework side reaches these members by offset and the raw side by name. With a double
    // and a pointer aligned to 8 bytes, the offsets are 0 for count, 8 for level and 16 for name.
    int32_t count = 0;
    double level = 0;
    const WCHAR* name = u"name";
};

// Reads the native pointer that the object carries in reserved slot 0. It requires this to be an
// object of the raw class with the slot filled; the accessors use the result without a test, so
// they must be called on "rawRec" and not on its prototype.
Record* RecordOfThis(JSContext* cx, const JS::CallArgs& args) {
    JS::Rooted<JSObject*> self(cx, &args.thisv().toObject());
    return static_cast<Record*>(JS::GetMaybePtrFromReservedSlot<Record>(self, 0));
}

bool RawGetCount(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setInt32(RecordOfThis(cx, args)->count);
    return true;
}
bool RawSetCount(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // An assignment calls the setter with exactly one argument, the new value. A value of another
    // kind is ignored without an error, and count keeps what it had.
    if (args[0].isInt32()) RecordOfThis(cx, args)->count = args[0].toInt32();
    return true;
}
bool RawGetLevel(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The engine stores the kind of a value in the bit patterns of NaN, so a NaN from native
    // memory with unusual bits could be taken for another kind of value. This replaces any NaN
    // with the one standard pattern.
    args.rval().setDouble(JS::CanonicalizeNaN(RecordOfThis(cx, args)->level));
    return true;
}
bool RawSetLevel(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Accepts both number kinds, because a whole result may arrive as an int32: 0.5 + 0.5 can come
    // in as the integer 1. toNumber widens it to a double.
    if (args[0].isNumber()) RecordOfThis(cx, args)->level = args[0].toNumber();
    return true;
}
bool RawGetName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Creates a new script string on every read, since the record holds only a native pointer. It
    // can fail for lack of memory, and false then passes the pending exception on.
    JSString* text = JS_NewUCStringCopyZ(cx, RecordOfThis(cx, args)->name);
    if (text == nullptr) return false;
    args.rval().setString(text);
    return true;
}

// The one reserved slot holds the pointer to the Record. The class has no hooks, so nothing is
// freed when the object is collected; the record belongs to the fixture.
const JSClass kRawRecordClass = {"RawRecord", JSCLASS_HAS_RESERVED_SLOTS(1), nullptr, nullptr, nullptr, nullptr};

// "rec": a framework object over `published` with fields count (0), level (4) and name (8);
// "rawRec": an object of a raw class over `raw` with raw accessors of the same three.
struct FieldFixture : Fixture {
    // Two separate records, so that writes through one side do not change what the other reads.
    // The script objects hold only their addresses.
    Record published, raw;
    ICoScriptObject* cls = nullptr;
    FieldFixture() {
        if (system == nullptr) return;
        system->CreateObject(&cls, nullptr, &sink, "Rec", 1, true);
        cls->DefineField("count", 0, offsetof(Record, count), true);
        cls->DefineField("level", 4, offsetof(Record, level), true);
        // The last argument is false here and true for the two fields that the scripts assign. The
        // raw side matches this by giving name no setter.
        cls->DefineField("name", 8, offsetof(Record, name), false);
        JSContext* cx = system->Context();
        JSAutoRealm realm(cx, system->GlobalObject());
        JS::Rooted<JSObject*> global(cx, system->GlobalObject());
        JS::Rooted<JSObject*> proto(cx, JS_NewPlainObject(cx));
        // Builds a getter and, when one is given, a setter on the prototype. Reading o.count on
        // the object therefore goes through the prototype, where one pair of functions serves any
        // object made with it.
        const auto accessor = [&](const char* name, JSNative get, JSNative set) {
            JS::Rooted<JSObject*> getter(cx, JS_GetFunctionObject(JS_NewFunction(cx, get, 0, 0, name)));
            JS::Rooted<JSObject*> setter(cx, set != nullptr ? JS_GetFunctionObject(JS_NewFunction(cx, set, 1, 0, name))
                                                            : nullptr);
            JS_DefineProperty(cx, proto, name, getter, setter, JSPROP_PERMANENT);
        };
        accessor("count", RawGetCount, RawSetCount);
        accessor("level", RawGetLevel, RawSetLevel);
        accessor("name", RawGetName, nullptr);
        JS::Rooted<JSObject*> object(cx, JS_NewObjectWithGivenProto(cx, &kRawRecordClass, proto));
        // The slot holds the address as a private value, which the collector does not follow. It
        // must be set before a script can reach the object, because the accessors read it without
        // a test.
        JS::SetReservedSlot(object, 0, JS::PrivateValue(&raw));
        JS_DefineProperty(cx, global, "rawRec", object, 0);
        CoJSObject* made = script->CreateObject(cls, reinterpret_cast<DWORD_PTR>(&published), 0, false);
        // The framework's object handle is taken as the engine's own pointer. It is rooted at
        // once, because defining the property below may allocate and so start a collection.
        JS::Rooted<JSObject*> madeObject(cx, reinterpret_cast<JSObject*>(made));
        JS_DefineProperty(cx, global, "rec", madeObject, 0);
    }
    // Runs before ~Fixture, so the class object is released while the system that made it still
    // exists.
    ~FieldFixture() {
        if (cls != nullptr) cls->Release();
    }
};

void RunFields(benchmark::State& state, const std::string& text) {
    FieldFixture fixture;
    for (auto _ : state) {
        if (!fixture.Run(text)) state.SkipWithError("script failed");
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

// One item is a read and a write together. The record lives in the fixture and not in the script,
// so the value carries over from pass to pass: count is 100000 after the first and 200000 after
// the second.
void BM_FieldInt_GetSet_Published(benchmark::State& state) { RunFields(state, Script("var o = rec;", "o.count = o.count + 1")); }
void BM_FieldInt_GetSet_RawAccessor(benchmark::State& state) {
    RunFields(state, Script("var o = rawRec;", "o.count = o.count + 1"));
}
void BM_FieldDouble_GetSet_Published(benchmark::State& state) {
    RunFields(state, Script("var o = rec;", "o.level = o.level + 0.5"));
}
void BM_FieldDouble_GetSet_RawAccessor(benchmark::State& state) {
    RunFields(state, Script("var o = rawRec;", "o.level = o.level + 0.5"));
}
// Uses the length so that the text that was read matters to the script. The name has 4 characters,
// so n ends a pass at 400000.
void BM_FieldText_Get_Published(benchmark::State& state) { RunFields(state, Script("var o = rec, n = 0;", "n += o.name.length")); }
void BM_FieldText_Get_RawAccessor(benchmark::State& state) {
    RunFields(state, Script("var o = rawRec, n = 0;", "n += o.name.length"));
}
BENCHMARK(BM_FieldInt_GetSet_Published);
BENCHMARK(BM_FieldInt_GetSet_RawAccessor);
BENCHMARK(BM_FieldDouble_GetSet_Published);
BENCHMARK(BM_FieldDouble_GetSet_RawAccessor);
BENCHMARK(BM_FieldText_Get_Published);
BENCHMARK(BM_FieldText_Get_RawAccessor);

// --- Loading ----------------------------------------------------------------------------------------

// LoadScript of the 1 MB file as UTF-8 with its mark (loader, decoding, compile, run) against
// JS::Compile and ExecuteInJSMEnvironment of the same text already in memory as UTF-16 in a new
// environment. The teardown of each is outside the timed part.
void BM_Load1MB_LoadScript(benchmark::State& state) {
    CompileFixture fixture;
    // Opening the file again truncates it, so the mark and the text replace what the fixture
    // wrote. The bytes reported below are those of the text alone, without the three of the mark.
    std::ofstream(fixture.path, std::ios::binary) << "\xEF\xBB\xBF" << fixture.text;
    for (auto _ : state) {
        ICoScript* script = nullptr;
        if (fixture.system->LoadScript(&script, fixture.widePath.c_str(), 0) != S_OK) state.SkipWithError("load failed");
        // The script is released while the clock is stopped, and before the next turn, so at most
        // one loaded script is held at a time.
        state.PauseTiming();
        if (script != nullptr) script->Release();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}

void BM_Load1MB_CompileAndExecuteInMemory(benchmark::State& state) {
    CompileFixture fixture;
    const std::u16string wide(fixture.text.begin(), fixture.text.end());
    JSContext* cx = fixture.system->Context();
    JSAutoRealm realm(cx, fixture.system->GlobalObject());
    for (auto _ : state) {
        // A new environment for each pass, so the functions are defined from scratch every time
        // and not over those of the pass before.
        JS::Rooted<JSObject*> local(cx, JS::NewJSMEnvironment(cx));
        JS::CompileOptions options(cx);
        options.setFileAndLine(nullptr, 1).setNonSyntacticScope(true);
        JS::SourceText<char16_t> source;
        if (!source.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed)) state.SkipWithError("source");
        JS::Rooted<JSScript*> script(cx, JS::Compile(cx, options, source));
        if (script == nullptr || !JS::ExecuteInJSMEnvironment(cx, script, local)) state.SkipWithError("run failed");
        state.PauseTiming();
        // Clears the root first, since an environment that is still rooted would survive the
        // collection on the next line.
        local = nullptr;
        JS_GC(cx);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_Load1MB_LoadScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load1MB_CompileAndExecuteInMemory)->Unit(benchmark::kMillisecond);

// --- Collector settings -------------------------------------------------------------------------

// Allocation under the host's collector settings (no nursery, no compacting, no incremental
// collection) against a context with the engine's defaults, which runs on a thread of its own
// (one context per thread). Short-lived objects that escape, strings, and long-lived objects
// (every one kept until the script ends).
const char kEscapingObjects[] = "(function() { var keep = []; for (var i = 0; i < 100000; ++i) keep[i & 7] = {i: i}; })();";
// The index i & 7 runs through 0 to 7, so i = 8 overwrites the string from i = 0. At most eight
// are reachable at a time, and the rest become garbage almost as soon as they are made.
const char kEscapingStrings[] = "(function() { var keep = []; for (var i = 0; i < 100000; ++i) keep[i & 7] = 'n' + i; })();";
// Here push keeps each object, so a collection during the loop finds a growing set to mark, up to
// 100000. The array is local to the function, and they all become garbage once it returns.
const char kLongLivedObjects[] = "(function() { var keep = []; for (var i = 0; i < 100000; ++i) keep.push({i: i}); })();";

void Allocate_HostSettings(benchmark::State& state, const char* text) {
    Fixture fixture;
    for (auto _ : state) {
        if (!fixture.Run(text)) state.SkipWithError("script failed");
    }
    // The 100000 repeats the loop bound written in the three script texts; if one changes, the
    // others must follow.
    state.SetItemsProcessed(state.iterations() * 100000);
}

// A global object needs these flags, which reserve the slots the engine uses for its realm, and
// the default class hooks.
const JSClass kPlainGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                                   nullptr};

void Allocate_EngineDefaults(benchmark::State& state, const char* text) {
    {
        Fixture started;  // the engine is started by the host first, as in every program of ours
    }
    // The benchmark state is used from the worker although it belongs to the calling thread. The
    // two do not overlap, because the caller does nothing but wait in join until the worker is
    // done.
    std::thread worker([&] {
        JSContext* cx = JS_NewContext(64u << 20);
        // Self-hosted code must be initialised on a new context before a global is made or a
        // script runs, because parts of the standard library are written in it.
        if (cx == nullptr || !JS::InitSelfHostedCode(cx)) {
            state.SkipWithError("no context");
            return;
        }
        {
            // The roots and the entered realm live in this inner block so that they are gone
            // before JS_DestroyContext below, which needs a context that nothing uses any more.
            JS::RealmOptions options;
            JS::Rooted<JSObject*> global(
                cx, JS_NewGlobalObject(cx, &kPlainGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
            JSAutoRealm realm(cx, global);
            JS::InitRealmStandardClasses(cx);
            const std::u16string wide(text, text + std::strlen(text));
            for (auto _ : state) {
                // Default options: the text runs directly against the global and not in an
                // environment of its own. It is compiled anew in each pass, as it is through
                // EvaluateText on the host side.
                JS::CompileOptions compile(cx);
                JS::SourceText<char16_t> source;
                JS::Rooted<JS::Value> result(cx);
                if (!source.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed) ||
                    !JS::Evaluate(cx, compile, source, &result)) {
                    state.SkipWithError("script failed");
                }
            }
        }
        JS_DestroyContext(cx);
    });
    // Must come before the count below, which reads the iterations the worker has run, and before
    // the captured variables go out of scope.
    worker.join();
    state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_AllocateObjects_HostSettings(benchmark::State& state) { Allocate_HostSettings(state, kEscapingObjects); }
void BM_AllocateObjects_EngineDefaults(benchmark::State& state) { Allocate_EngineDefaults(state, kEscapingObjects); }
void BM_AllocateStrings_HostSettings(benchmark::State& state) { Allocate_HostSettings(state, kEscapingStrings); }
void BM_AllocateStrings_EngineDefaults(benchmark::State& state) { Allocate_EngineDefaults(state, kEscapingStrings); }
// Wall time is the basis for both members of a pair, because the engine-defaults side does its
// work on a thread of its own and the two should be read on the same clock.
BENCHMARK(BM_AllocateObjects_HostSettings)->UseRealTime();
BENCHMARK(BM_AllocateObjects_EngineDefaults)->UseRealTime();
BENCHMARK(BM_AllocateStrings_HostSettings)->UseRealTime();
BENCHMARK(BM_AllocateStrings_EngineDefaults)->UseRealTime();
void BM_AllocateLongLived_HostSettings(benchmark::State& state) { Allocate_HostSettings(state, kLongLivedObjects); }
void BM_AllocateLongLived_EngineDefaults(benchmark::State& state) { Allocate_EngineDefaults(state, kLongLivedObjects); }
BENCHMARK(BM_AllocateLongLived_HostSettings)->UseRealTime();
BENCHMARK(BM_AllocateLongLived_EngineDefaults)->UseRealTime();

}  // namespace

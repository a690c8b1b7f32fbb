/*
 * Tests the script system from publishing and finding objects to compiling files, stopping runaway
 * scripts and crossing threads. A case usually runs script text through the fixture's script and
 * then takes the log, because a failing engine call shows both in its result code and as one error
 * line. Taking the log also empties the slate for the next step. After a failure many cases
 * evaluate a harmless line to show that the system still works. The thread cases rest on one rule:
 * engine work belongs to the thread that made the system, and what others release waits for that
 * thread's next entry.
 */
#include "framework/script/script_system.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <thread>

#include "framework/script/script_test_support.h"
#include "platform/win32/clock.h"
#include "platform/win32/settings.h"

namespace velmora::script {
namespace {

using testing::CountingSink;

class ScriptSystem : public testing::ScriptFixture {};

TEST_F(ScriptSystem, PublishingFindingAndTheRecordsOfObjects) {
    CountingSink sink;
    ICoScriptObject* log = Publish("log", &sink, 2, false);
    ASSERT_NE(log, nullptr);
    // A non-null dummy, so the null check afterwards proves that the refused call wrote the out
    // pointer.
    ICoScriptObject* twice = reinterpret_cast<ICoScriptObject*>(1);
    EXPECT_EQ(system_->CreateObject(&twice, nullptr, &sink, "log", 2, false), E_FAIL);
    EXPECT_EQ(twice, nullptr);
    EXPECT_EQ(system_->CreateObject(&twice, nullptr, &sink, nullptr, 2, false), E_FAIL);
    ICoScriptObject* upper = Publish("Log", &sink, 3, false);
    ASSERT_NE(upper, nullptr) << "another letter case is another name";

    ICoScriptObject* found = nullptr;
    ASSERT_EQ(system_->FindObject(&found, "Log"), S_OK);
    EXPECT_EQ(found, upper);
    found->Release();
    upper->Release();
    // Releasing the last reference freed the name, while "log", which differs only in case, stays
    // published.
    EXPECT_EQ(system_->FindObject(&found, "Log"), E_NOINTERFACE) << "released";
    EXPECT_EQ(system_->FindObject(&found, nullptr), E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);

    // Tags: a framework object, "Global", an array, null.
    CoJSObject* logObject = log->GetJSObject();
    EXPECT_EQ(system_->GetObjectTag(logObject), 2);
    EXPECT_EQ(system_->GetObjectTag(nullptr), -1);
    ICoScriptObject* global = nullptr;
    ASSERT_EQ(system_->QueryInterface(IID_ICoScriptObject, reinterpret_cast<void**>(&global)), S_OK);
    EXPECT_EQ(system_->GetObjectTag(global->GetJSObject()), kGlobalTag);
    EXPECT_STREQ(global->GetName(), "Global");

    // A method that hands its argument back to native code reads the array's record.
    struct Seen {
        CCoScriptSystem* system;
        INT tag = 0;
        HRESULT set = S_OK;
        // The start values are the opposite of what is expected later, so a callback that never
        // ran would be noticed.
        DWORD_PTR instance = 1;
    } seen{system_};
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // test's data through self.
    ASSERT_EQ(log->DefineMethod(
                  "probe", &seen,
                  [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                      auto* s = static_cast<Seen*>(self);
                      CoJSObject* object = nullptr;
                      EXPECT_TRUE(handler->GetArgObject(0, &object));
                      s->tag = handler->GetObjectTag(object);
                      s->set = handler->SetObjectInstance(object, 99);
                      s->instance = handler->GetObjectInstance(object);
                      return handler->VoidValue();
                  }),
              S_OK);
    Check("log.probe([1, 2]);");
    EXPECT_EQ(seen.tag, -1);
    EXPECT_EQ(seen.set, E_FAIL) << "a plain script object has no record";
    EXPECT_EQ(seen.instance, 0u);
    EXPECT_EQ(system_->SetObjectItem(logObject, 5), S_OK);
    EXPECT_EQ(system_->GetObjectItem(logObject), 5u);
    // The system and the object read the same record, so an item set through one is seen through
    // the other.
    EXPECT_EQ(log->GetItem(), 5u);
    // A null object is accepted because only the name is looked up.
    EXPECT_EQ(system_->OnObjectDestroyed(nullptr, "nothing"), E_NOINTERFACE);
    global->Release();
    log->Release();
}

TEST_F(ScriptSystem, ErrorLinesNameTheFileAndLine) {
    // One row per source of the file and line: a throw on the second line gives (2), two leading
    // newlines give (3), and a null path gives "(null)". The path with UTF-8 bytes must come back
    // unchanged after its trip through UTF-16.
    struct Case {
        const char* path;
        const char* text;
        const char* line;
    } cases[] = {
        {"game/a.js", "var x = 1;\nthrow new Error('boom');", "Script: game/a.js(2) : Error: boom\r\n"},
        {"t.js", "throw 5;", "Script: t.js(1) : uncaught exception: 5\r\n"},
        {"\xE4\xB8\xAD.js", "\n\nnull.x;", "Script: \xE4\xB8\xAD.js(3) : TypeError: null has no properties\r\n"},
        {nullptr, "throw new Error('x');", "Script: (null)(1) : Error: x\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Eval(c.text, c.path), E_FAIL) << c.text;
        // Compares the entire log, so a second line or a missing line ending fails too.
        EXPECT_EQ(TakeLog(), c.line) << c.text;
    }
    // A syntax error, then the system goes on.
    EXPECT_EQ(Eval("var = ;", "s.js"), E_FAIL);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The rest of the message is the engine's own wording and is left open.
    EXPECT_EQ(TakeLog().rfind("Script: s.js(1) : SyntaxError: ", 0), 0u);
    Check("var fine = 1;");
}

TEST_F(ScriptSystem, CompileFileAndDestroyScript) {
    plat::testing::WriteHostFile(Host("good.js"), "function f() { return 1; }\n");
    plat::testing::WriteHostFile(Host("bad.js"), "var a = 1;\n\nvar = ;\n");
    // UTF-16 with its mark: every byte is one character, so the zero bytes do not compile.
    plat::testing::WriteHostFile(Host("wide.js"), std::string("\xFF\xFE" "v\0a\0r\0 \0x\0;\0", 14));
    auto path = [&](const char* name) { return u"com:" + plat::FromUtf8(Host(name)); };

    CoJSScript* script = reinterpret_cast<CoJSScript*>(1);
    ASSERT_EQ(system_->CompileFile(&script, path("good.js").c_str()), S_OK);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(TakeLog(), "");
    EXPECT_EQ(system_->DestroyScript(script), S_OK);
    // The handle is stale by now, which is fine to pass because DestroyScript only compares it
    // with its table.
    EXPECT_EQ(system_->DestroyScript(script), E_FAIL) << "already destroyed";
    EXPECT_EQ(system_->DestroyScript(nullptr), E_FAIL);

    EXPECT_EQ(system_->CompileFile(&script, path("bad.js").c_str()), E_FAIL);
    EXPECT_EQ(script, nullptr);
    // The compiler is given no file name, so the line shows "(null)", while the 3 is the real line
    // of the faulty statement.
    EXPECT_EQ(TakeLog().rfind("Script: (null)(3) : SyntaxError: ", 0), 0u);

    EXPECT_EQ(system_->CompileFile(&script, path("wide.js").c_str()), E_FAIL);
    const std::string wideLine = TakeLog();
    EXPECT_EQ(wideLine.rfind("Script: (null)(1) : SyntaxError: ", 0), 0u) << wideLine;
    // Counts line ends to show that the bad text gave a single line.
    EXPECT_EQ(std::count(wideLine.begin(), wideLine.end(), '\n'), 1);

    // The code comes from the file system and is not pinned down, except that it must not look
    // like a memory failure.
    const HRESULT missing = system_->CompileFile(&script, path("missing.js").c_str());
    EXPECT_TRUE(FAILED(missing));
    EXPECT_NE(missing, E_OUTOFMEMORY);
    EXPECT_EQ(TakeLog(), "") << "no engine call, no line";
}

TEST_F(ScriptSystem, CreateScriptAndLoadScriptHandOutScripts) {
    ICoScript* out = reinterpret_cast<ICoScript*>(1);
    ASSERT_EQ(system_->CreateScript(&out, 0), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Evaluate(u"var made = 1;"), S_OK);
    // The failed lookup gives a value that converts to 0, and it leaves the one error line checked
    // below.
    EXPECT_EQ(out->ValueToInt(out->CallFunction("Number")), 0) << "Number lives on Global, not on this Local";
    const std::string line = TakeLog();
    EXPECT_EQ(line.rfind("Script: ", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    out->Release();
    out = reinterpret_cast<ICoScript*>(1);
    ASSERT_EQ(system_->LoadScript(&out, nullptr, 65536), S_OK) << "no path: an empty script";
    ASSERT_NE(out, nullptr);
    out->Release();
    // The out pointer is tested before anything else, so even a null path beside it gives
    // E_POINTER.
    EXPECT_EQ(system_->CreateScript(nullptr, 0), E_POINTER);
    EXPECT_EQ(system_->LoadScript(nullptr, nullptr, 0), E_POINTER);
}

// Untrusted scripts: each is stopped with a line, and the system goes on.
TEST_F(ScriptSystem, RunawayScriptsStopOnTheManualClock) {
    // The script may run for 1000 ms of clock time, and the clock is manual, so the test need not
    // wait in real time.
    plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "1000");
    plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", "0");
    plat::ClockSetManual(true);
    // Each text keeps busy in a different place: a bare loop, a loop whose handlers try to swallow
    // the stop, backtracking inside the regular expression engine, and a callback called from the
    // built-in sort.
    const char* loops[] = {
        "for (;;) {}",
        "for (;;) { try { for (;;) {} } catch (e) {} finally { continue; } }",
        "/(a+)+b/.test('a'.repeat(40));",
        "[3, 2, 1].sort(function() { for (;;) {} });",
    };
    for (const char* text : loops) {
        std::atomic<bool> done{false};
        // Advances the clock once the watchdog waits for the deadline.
        std::thread advance([&] {
            while (!done.load()) {
                // Moves the clock by 2 seconds, past the 1000 ms limit, and only while somebody is
                // in a timed wait. An advance made before the deadline was set would not count
                // towards it.
                if (plat::PendingTimedWaits() > 0) plat::ClockAdvance(2 * plat::kClockTicksPerSecond);
                sched_yield();
            }
        });
        // EXPECT and not ASSERT: an early return here would destroy the helper thread while it is
        // still joinable, which ends the process.
        EXPECT_EQ(Eval(text, "loop.js"), E_FAIL) << text;
        // Has to come before the join, since the helper loops until it sees the flag.
        done = true;
        advance.join();
        const std::string line = TakeLog();
        EXPECT_EQ(line.rfind("Script: loop.js(1) : script stopped after ", 0), 0u) << line;
        EXPECT_NE(line.find(" ms (VELMORA_SCRIPT_TIMEOUT_MS)\r\n"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        Check("var after = 1;");
    }
    // The clock and the settings are shared by the whole process, so they are put back for the
    // tests that follow.
    plat::ClockSetManual(false);
    plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
    plat::ClearSettingOverride("VELMORA_SCRIPT_MEMORY_MB");
}

// The resident ceiling stops a script whose arrays grow outside the collected heap.
TEST_F(ScriptSystem, ResidentCeilingStopsGrowingArrays) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    unsigned long long pages = 0, resident = 0;
    // The second number of statm is the resident size, counted in pages.
    ASSERT_EQ(std::fscanf(f, "%llu %llu", &pages, &resident), 2);
    std::fclose(f);
    // The product is taken before the shift: 25600 pages of 4096 bytes are 104857600 bytes, and
    // shifting by 20 gives 100 MB.
    const unsigned long long residentMb = resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) >> 20;
    plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "0");
    // The limit is set relative to what the process already uses, 356 MB in that example, so a
    // large test binary does not trip it at once.
    plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", std::to_string(residentMb + 256));
    // Each array holds 1048576 doubles of 8 bytes, so 8 MB. Filling it makes the pages resident,
    // and `keep` stops the collector from freeing it, so a little over 30 rounds use up the 256
    // MB.
    EXPECT_EQ(Eval("var keep = []; for (;;) { var a = new Array(1 << 20); a.fill(1.5); keep.push(a); }", "grow.js"),
              E_FAIL);
    const std::string line = TakeLog();
    EXPECT_EQ(line.rfind("Script: grow.js(1) : out of memory (", 0), 0u) << line;
    EXPECT_NE(line.find(" MB resident, limit " + std::to_string(residentMb + 256) + " MB)\r\n"), std::string::npos) << line;
    plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
    plat::ClearSettingOverride("VELMORA_SCRIPT_MEMORY_MB");
    // Lets go of the arrays so that later work does not carry them along.
    Check("keep = null; var after = 1;");
}

TEST_F(ScriptSystem, EngineLimitsGiveCatchableErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"function r() { r(); } r();", "InternalError: too much recursion"},
        {"new ArrayBuffer(2 ** 31);", "RangeError: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Eval(c.text, "limit.js"), E_FAIL) << c.text;
        const std::string line = TakeLog();
        // Only the start is compared; for the array buffer just the error type is fixed, not the
        // engine's wording.
        EXPECT_EQ(line.rfind(std::string("Script: limit.js(1) : ") + c.message, 0), 0u) << line;
        Check("var after = 1;");
    }
}

// Deep recursion on a small thread stack ends with a line, not a crash, also when native code
// evaluates script again from inside a method.
TEST_F(ScriptSystem, RecursionOnASmallStackEndsWithALine) {
    struct Result {
        // Both begin as S_OK, so a thread that gives up before running its script fails the check
        // on `plain`.
        HRESULT plain = S_OK, nested = S_OK;
        std::string lines;
    } result;
    // Uses pthread directly because std::thread offers no way to choose the stack size. The lambda
    // captures nothing, so it converts to the function pointer needed.
    auto body = [](void* raw) -> void* {
        auto* r = static_cast<Result*>(raw);
        CCoScriptSystem* system = nullptr;
        // The system is made inside the thread, since engine work is allowed only on the thread
        // that created it.
        if (CCoScriptSystem::Create(&system) != S_OK) return nullptr;
        CCoScript* script = nullptr;
        if (CCoScript::Init(system, &script) == S_OK) {
            // Declared before the object so that it outlives it; the object calls its sink until
            // it is released below.
            CountingSink sink;
            ICoScriptObject* object = nullptr;
            system->CreateObject(&object, nullptr, &sink, "native", 0, false);
            // Self is the script, so each call starts another evaluation that calls this method
            // again. Script and native frames pile up in turn on the same small stack.
            object->DefineMethod("again", script, [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                ScriptFixture::Eval(static_cast<CCoScript*>(self), "native.again();", "inner.js");
                return handler->VoidValue();
            });
            r->plain = ScriptFixture::Eval(script, "function r() { r(); } r();", "deep.js");
            // This result is not checked: the innermost evaluation reports the error and the
            // method returns normally, so outer levels may succeed. The log gives the proof
            // instead.
            r->nested = ScriptFixture::Eval(script, "native.again();", "outer.js");
            object->Release();
            script->Release();
        }
        system->Release();
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result.plain, E_FAIL);
    const std::string lines = TakeLog();
    EXPECT_NE(lines.find("Script: deep.js(1) : InternalError: too much recursion\r\n"), std::string::npos) << lines;
    // The first and the last match lie at different places, so the text occurs at least twice.
    EXPECT_NE(lines.find("too much recursion"), lines.rfind("too much recursion")) << "the nested one too: " << lines;
}

TEST_F(ScriptSystem, OtherThreadsGetWrongThreadOrNothing) {
    CountingSink sink;
    ICoScriptObject* object = Publish("here", &sink, 4, false);
    // Fetched on the owner thread, because on another thread GetJSObject answers null.
    CoJSObject* engineObject = object->GetJSObject();
    std::thread([&] {
        ICoScriptObject* out = nullptr;
        EXPECT_EQ(system_->CreateObject(&out, nullptr, &sink, "there", 0, false), RPC_E_WRONG_THREAD);
        CoJSScript* compiled = nullptr;
        EXPECT_EQ(system_->CompileFile(&compiled, u"com:/x.js"), RPC_E_WRONG_THREAD);
        // The dummy handle is never looked at, as the thread check comes first.
        EXPECT_EQ(system_->DestroyScript(reinterpret_cast<CoJSScript*>(1)), RPC_E_WRONG_THREAD);
        // Methods that return a plain value have no room for an error code and give their nothing
        // value instead.
        EXPECT_EQ(system_->GetObjectTag(engineObject), -1);
        EXPECT_EQ(system_->GetObjectInstance(engineObject), 0u);
        EXPECT_EQ(system_->SetObjectItem(engineObject, 1), RPC_E_WRONG_THREAD);
        EXPECT_EQ(object->DefineInt("k", 1), RPC_E_WRONG_THREAD);
        EXPECT_EQ(object->SetInstance(1), RPC_E_WRONG_THREAD);
        EXPECT_EQ(object->GetJSObject(), nullptr);
        EXPECT_EQ(object->GetName(), nullptr);
        EXPECT_EQ(script_->EvaluateText(u"1", 1, nullptr), RPC_E_WRONG_THREAD);
        ASSERT_EQ(system_->FindObject(&out, "here"), S_OK) << "FindObject works anywhere";
        // The test still holds its own reference, so this is not the last one and leaves nothing
        // for the owner to close.
        out->Release();
    }).join();
    EXPECT_EQ(system_->GetObjectTag(engineObject), 4);

    // A last reference dropped on another thread: the owner closes it at its next safe point.
    std::thread([&] { object->Release(); }).join();
    ICoScriptObject* found = nullptr;
    // The object still waits to be closed, but its count is 0, and FindObject refuses to revive
    // it.
    EXPECT_EQ(system_->FindObject(&found, "here"), E_NOINTERFACE) << "no longer handed out";
    Check("var x = 1;");  // a safe point: the close runs
    EXPECT_EQ(Eval("if (typeof here.k !== 'undefined') throw 1;"), S_OK);
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(ScriptSystem, TwoThreadsEvaluateInTheirOwnSystems) {
    std::atomic<int> ok{0};
    // Each thread makes, uses and releases its own system. An ASSERT in here leaves only the
    // lambda, so an early stop shows up as a count below 2.
    auto run = [&] {
        CCoScriptSystem* system = nullptr;
        ASSERT_EQ(CCoScriptSystem::Create(&system), S_OK);
        CCoScript* script = nullptr;
        ASSERT_EQ(CCoScript::Init(system, &script), S_OK);
        // The sum is 100000 * 99999 / 2 = 4999950000, which no longer fits 32 bits, so the engine
        // has to leave its integer path and still be exact.
        if (ScriptFixture::Eval(script, "var s = 0; for (var i = 0; i < 100000; ++i) s += i; if (s !== 4999950000) throw 1;") ==
            S_OK) {
            ++ok;
        }
        script->Release();
        system->Release();
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2);
}

TEST_F(ScriptSystem, SystemReleasedOnAnotherThreadEndsAtTheOwnersSafePoint) {
    CCoScriptSystem* second = nullptr;
    ASSERT_EQ(CCoScriptSystem::Create(&second), S_OK);
    // Taken after the second system exists, so it includes that one and the final count must be
    // one lower.
    const int before = CCoScriptSystem::LiveSystems();
    std::thread([&] { second->Release(); }).join();
    EXPECT_EQ(CCoScriptSystem::LiveSystems(), before) << "left to the owner thread";
    // Runs in the fixture's own system, but both systems share this thread's host, so entering one
    // drains the queue that holds the other.
    Check("var x = 1;");
    EXPECT_EQ(CCoScriptSystem::LiveSystems(), before - 1);
}

}  // namespace
}  // namespace velmora::script

// The memory and stack bounds of untrusted scripts: the resident ceiling stops scripts whose
// memory grows outside the collected heap (typed arrays, long strings), also when the watchdog's
// sampling runs on the manual clock; recursion ends in the engine's catchable error wherever on
// a thread's stack the engine was started, and a thread with too little stack left refuses to
// start it. The system stays usable afterwards.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "framework/script/script_test_support.h"
#include "platform/win32/clock.h"
#include "platform/win32/settings.h"
#include "platform/win32/wait_testing.h"

namespace velmora::script {
namespace {

unsigned long long ResidentMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) >> 20;
}

class ScriptLimits : public testing::ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        limitMb_ = ResidentMb() + 256;
        plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "0");
        plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", std::to_string(limitMb_));
    }
    void TearDown() override {
        plat::ClockSetManual(false);
        plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
        plat::ClearSettingOverride("VELMORA_SCRIPT_MEMORY_MB");
        ScriptFixture::TearDown();
    }
    // Runs `text`, which must be stopped for memory, and checks the one line and that the
    // system goes on.
    void ExpectMemoryStop(const std::string& text) {
        EXPECT_EQ(Eval(text, "grow.js"), E_FAIL) << text;
        const std::string line = TakeLog();
        EXPECT_EQ(line.rfind("Script: grow.js(", 0), 0u) << line;
        EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        // What the script kept is still resident: lift the ceiling while it lets go of it.
        plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", "0");
        Check("keep = null; var after = 1;");
        system_->Host()->Collect();
    }
    unsigned long long limitMb_ = 0;
};

TEST_F(ScriptLimits, TypedArraysFilledPastTheCeilingAreStopped) {
    ExpectMemoryStop("var keep = []; for (;;) { var a = new Float64Array(1 << 22); a.fill(1.5); keep.push(a); }");
}

TEST_F(ScriptLimits, LongStringsEndInOutOfMemory) {
    // String characters live outside the collected heap: the ceiling ends them. charCodeAt makes
    // each string flat, so its characters are really there.
    ExpectMemoryStop("var keep = []; for (;;) { var s = 'x'.repeat(1 << 20) + keep.length; s.charCodeAt(7); "
                     "keep.push(s); }");
}

TEST_F(ScriptLimits, TheCeilingIsSampledOnTheManualClock) {
    plat::ClockSetManual(true);
    std::atomic<bool> done{false};
    // Each sampling wait of the watchdog is ended by advancing the clock past it.
    std::thread advance([&] {
        while (!done.load()) {
            if (plat::PendingTimedWaits() > 0) plat::ClockAdvance(plat::kClockTicksPerSecond / 50);
            sched_yield();
        }
    });
    ExpectMemoryStop("var keep = []; for (;;) { var a = new Array(1 << 20); a.fill(1.5); keep.push(a); }");
    done = true;
    advance.join();
}


// --- The stack ----------------------------------------------------------------------------------

// Runs `body` on a new thread of `stackSize` bytes, in a frame below which about `room` bytes of
// its stack are left (0: in the thread's first frame).
class StackRun {
public:
    StackRun(size_t stackSize, size_t room, void (*body)(void*), void* context)
        : room_(room), body_(body), context_(context) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackSize);
        pthread_t thread;
        started_ = pthread_create(&thread, &attr, &StackRun::Main, this) == 0;
        pthread_attr_destroy(&attr);
        if (started_) pthread_join(thread, nullptr);
    }
    bool Started() const { return started_; }

    // Runs `body` on the calling thread in a frame below which about `room` bytes are left.
    static void RunWithRoom(size_t room, void (*body)(void*), void* context) {
        pthread_attr_t attr;
        void* end = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &end, &size);
            pthread_attr_destroy(&attr);
        }
        if (room == 0 || end == nullptr) return body(context);
        Descend(static_cast<const char*>(end), room, body, context);
    }

private:
    static void* Main(void* raw) {
        auto* run = static_cast<StackRun*>(raw);
        RunWithRoom(run->room_, run->body_, run->context_);
        return nullptr;
    }
    // One kilobyte of stack a level until the room is reached (never a tail call).
    __attribute__((noinline)) static void Descend(const char* end, size_t room, void (*body)(void*), void* context) {
        volatile char pad[1024];
        pad[0] = 0;
        const auto* here = static_cast<const char*>(__builtin_frame_address(0));
        if (static_cast<size_t>(here - end) > room + sizeof pad) {
            Descend(end, room, body, context);
        } else {
            body(context);
        }
        asm volatile("" : : "r"(pad) : "memory");
    }

    size_t room_;
    void (*body_)(void*);
    void* context_;
    bool started_ = false;
};

// What a thread's first script system did: recursion in script and through a native that
// evaluates script again, then a plain evaluation.
struct RecursionOutcome {
    HRESULT create = E_UNEXPECTED, plain = E_UNEXPECTED, nested = E_UNEXPECTED, after = E_UNEXPECTED;
};

void RecurseInNewSystem(void* raw) {
    auto* outcome = static_cast<RecursionOutcome*>(raw);
    CCoScriptSystem* system = nullptr;
    outcome->create = CCoScriptSystem::Create(&system);
    if (outcome->create != S_OK) return;
    CCoScript* script = nullptr;
    if (CCoScript::Init(system, &script) == S_OK) {
        testing::CountingSink sink;
        ICoScriptObject* object = nullptr;
        if (system->CreateObject(&object, nullptr, &sink, "native", 0, false) == S_OK) {
            object->DefineMethod("again", script, [](void* self, ICoScriptHandler* handler) -> CoJSValue {
                testing::ScriptFixture::Eval(static_cast<CCoScript*>(self), "native.again();", "inner.js");
                return handler->VoidValue();
            });
            outcome->plain = testing::ScriptFixture::Eval(script, "function r() { r(); } r();", "deep.js");
            outcome->nested = testing::ScriptFixture::Eval(script, "native.again();", "outer.js");
            outcome->after = testing::ScriptFixture::Eval(script, "var after = 1;", "after.js");
            object->Release();
        }
        script->Release();
    }
    system->Release();
}

class ScriptStack : public testing::ScriptFixture {};

// The engine's recursion limit leaves native code its margin wherever the first system of a
// thread is made: at a thread's start, deep in a large stack (where a margin of an eighth of the
// whole stack would lie above the frame, and the engine's own start would fail and crash), and
// with little room left.
TEST_F(ScriptStack, RecursionEndsWithALineWhereverTheEngineStarts) {
    struct Case {
        size_t stack, room;
    } cases[] = {
        {256u << 10, 0},
        {1u << 20, 0},
        {4u << 20, 300u << 10},
        {256u << 10, 100u << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stack >> 10) + " KB stack, " + std::to_string(c.room >> 10) + " KB left");
        RecursionOutcome outcome;
        ASSERT_TRUE(StackRun(c.stack, c.room, RecurseInNewSystem, &outcome).Started());
        ASSERT_EQ(outcome.create, S_OK);
        EXPECT_EQ(outcome.plain, E_FAIL);
        // Each nested evaluation that fails writes its line and answers the native, which goes on.
        EXPECT_EQ(outcome.nested, S_OK);
        EXPECT_EQ(outcome.after, S_OK);
        const std::string lines = TakeLog();
        EXPECT_NE(lines.find("Script: deep.js(1) : InternalError: too much recursion\r\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Script: inner.js(1) : InternalError: too much recursion\r\n"), std::string::npos)
            << lines.substr(0, 400);
    }
}

// Too little stack left below the frame that would start the engine: the system is refused, not
// started into a crash, and the same thread starts it from a shallower frame.
TEST_F(ScriptStack, TooLittleStackLeftRefusesTheSystem) {
    struct Outcome {
        HRESULT deep = E_UNEXPECTED;
        RecursionOutcome shallow;
    } outcome;
    ASSERT_TRUE(StackRun(
                    256u << 10, 0,
                    [](void* raw) {
                        auto* o = static_cast<Outcome*>(raw);
                        StackRun::RunWithRoom(48u << 10, [](void* deep) {
                            CCoScriptSystem* system = nullptr;
                            *static_cast<HRESULT*>(deep) = CCoScriptSystem::Create(&system);
                            if (system != nullptr) system->Release();
                        }, &o->deep);
                        RecurseInNewSystem(&o->shallow);
                    },
                    &outcome)
                    .Started());
    EXPECT_EQ(outcome.deep, E_FAIL);
    EXPECT_EQ(outcome.shallow.create, S_OK);
    EXPECT_EQ(outcome.shallow.plain, E_FAIL);
    EXPECT_EQ(outcome.shallow.nested, S_OK);
    EXPECT_EQ(outcome.shallow.after, S_OK);
    EXPECT_NE(TakeLog().find("Script: deep.js(1) : InternalError: too much recursion\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::script

/*
 * Raises real faults in the test process and checks what the signal layer makes of them. RunFault
 * executes a faulting instruction; the filter or the earlier action then runs inside the signal
 * handler, leaves its findings in globals and moves the instruction pointer on, so the test
 * carries on and reads them. Filter and signal actions belong to the whole process, so a test that
 * installs them must also remove them before the next one starts. The last tests call
 * CaptureContext and the alternate stack functions directly, without a fault.
 */
#include "platform/win32/exception.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "platform/win32/handle.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"

namespace {

// Each fault below is one two-byte instruction, so a filter resumes after it by moving the
// instruction pointer on by 2.
enum class Fault { ReadZero, WriteLow, DivideByZero, Undefined };

// Runs `fault` with rax = 0 and ecx = 0 and returns rax afterwards (a filter may change it).
__attribute__((noinline)) DWORD64 RunFault(Fault fault, uintptr_t address) {
    // Tied to rax in both directions: it carries the address into the instruction and brings back
    // what the handler left in the saved Rax.
    DWORD64 rax = address;
    switch (fault) {
        case Fault::ReadZero:  // mov (%rax), %ecx
            // Written as bytes so that the length is fixed at the 2 the handlers skip. The skipped
            // load never completes, so ecx keeps its input value.
            asm volatile(".byte 0x8b, 0x08" : "+a"(rax) : "c"(0) : "memory");
            break;
        case Fault::WriteLow:  // mov %ecx, (%rax)
            asm volatile(".byte 0x89, 0x08" : "+a"(rax) : "c"(0) : "memory");
            break;
        case Fault::DivideByZero:  // div %ecx
            rax = 7;
            // The dividend is edx:eax, so edx is cleared first. The saved instruction pointer is
            // that of the div, not the xor, and adding 2 lands just behind it.
            asm volatile("xor %%edx, %%edx\n\t.byte 0xf7, 0xf1" : "+a"(rax) : "c"(0) : "rdx");
            break;
        case Fault::Undefined:  // ud2
            asm volatile(".byte 0x0f, 0x0b" : "+a"(rax));
            break;
    }
    return rax;
}

struct Seen {
    int calls = 0;
    EXCEPTION_RECORD record{};
    DWORD64 rip = 0;
    bool onAltStack = false;
    LONG answer = EXCEPTION_CONTINUE_EXECUTION;
};
Seen g_seen;

// Runs on the faulting thread, inside the signal handler. Changes to the context reach the thread
// only with the answer EXCEPTION_CONTINUE_EXECUTION; on any other answer Handler drops them.
LONG WINAPI ResumingFilter(EXCEPTION_POINTERS* exception) {
    ++g_seen.calls;
    g_seen.record = *exception->ExceptionRecord;
    g_seen.rip = exception->ContextRecord->Rip;
    stack_t stack;
    g_seen.onAltStack = sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK);
    // An abort signal does not stop at one of the two-byte instructions, so moving its instruction
    // pointer would resume in the middle of other code.
    if (g_seen.answer == EXCEPTION_CONTINUE_EXECUTION && exception->ExceptionRecord->ExceptionCode != STATUS_FATAL_APP_EXIT) {
        exception->ContextRecord->Rip += 2;
        exception->ContextRecord->Rax = 42;
    }
    return g_seen.answer;
}

// Installs ResumingFilter for one test and removes it again.
class ExceptionFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = Seen{};
        // A null return shows that no earlier test left its filter installed.
        ASSERT_EQ(SetUnhandledExceptionFilter(ResumingFilter), nullptr);
    }
    void TearDown() override { EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), ResumingFilter); }
};

TEST_F(ExceptionFilterTest, FaultsBecomeRecordsAndResumeWithTheContextWrittenBack) {
    struct Case {
        Fault fault;
        // WriteLow uses 0x10 rather than 0, so a record that merely left the address zeroed would
        // fail.
        uintptr_t address;
        DWORD code;
        DWORD parameters;
        ULONG_PTR kind;
    } cases[] = {
        {Fault::ReadZero, 0, EXCEPTION_ACCESS_VIOLATION, 2, 0},
        {Fault::WriteLow, 0x10, EXCEPTION_ACCESS_VIOLATION, 2, 1},
        {Fault::DivideByZero, 0, EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0},
        {Fault::Undefined, 0, EXCEPTION_ILLEGAL_INSTRUCTION, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        g_seen.calls = 0;
        // 42 is the filter's value; without the write-back the division, for one, would still hold
        // its 7.
        EXPECT_EQ(RunFault(c.fault, c.address), 42u);
        ASSERT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.record.ExceptionCode, c.code);
        EXPECT_EQ(g_seen.record.ExceptionFlags, 0u);
        EXPECT_EQ(reinterpret_cast<DWORD64>(g_seen.record.ExceptionAddress), g_seen.rip);
        ASSERT_EQ(g_seen.record.NumberParameters, c.parameters);
        if (c.parameters == 2) {
            EXPECT_EQ(g_seen.record.ExceptionInformation[0], c.kind);
            EXPECT_EQ(g_seen.record.ExceptionInformation[1], c.address);
        }
    }
}

TEST_F(ExceptionFilterTest, AbortIsNonContinuable) {
    // raise returns here because the filter answers with continue; abort() would end the process
    // even after its handler returned.
    raise(SIGABRT);
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.record.ExceptionCode, STATUS_FATAL_APP_EXIT);
    EXPECT_EQ(g_seen.record.ExceptionFlags, EXCEPTION_NONCONTINUABLE);
}

DWORD WINAPI FaultOnThread(LPVOID) { return static_cast<DWORD>(RunFault(Fault::Undefined, 0)); }

TEST_F(ExceptionFilterTest, PlatformThreadsRunTheFilterOnTheirAlternateStack) {
    HANDLE thread = CreateThread(nullptr, 0, FaultOnThread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // The exit code is the rax that RunFault returned, so 42 shows that this thread was resumed
    // after its fault.
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(g_seen.onAltStack);
}

int g_previousCalls = 0;
void PreviousHandler(int, siginfo_t*, void* raw) {
    ++g_previousCalls;
    // Edits the signal's own ucontext, which Handler passes on unchanged; without the step the
    // same instruction would fault again without end.
    static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP] += 2;
}

TEST(ExceptionFilter, ContinueSearchRunsThePreviousActionAndRemovingPutsItBack) {
    struct sigaction mine;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_sigaction = PreviousHandler;
    // SA_ONSTACK is left out, so finding it set below can only come from the filter's action.
    mine.sa_flags = SA_SIGINFO;
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGILL, &mine, &before), 0);

    g_seen = Seen{};
    g_seen.answer = EXCEPTION_CONTINUE_SEARCH;
    g_previousCalls = 0;
    ASSERT_EQ(SetUnhandledExceptionFilter(ResumingFilter), nullptr);
    struct sigaction installed;
    sigaction(SIGILL, nullptr, &installed);
    EXPECT_NE(installed.sa_sigaction, PreviousHandler);
    EXPECT_TRUE(installed.sa_flags & SA_ONSTACK);

    RunFault(Fault::Undefined, 0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_previousCalls, 1);

    // A second filter replaces the first without touching the actions.
    EXPECT_EQ(SetUnhandledExceptionFilter(ResumingFilter), ResumingFilter);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), ResumingFilter);
    struct sigaction after;
    sigaction(SIGILL, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, PreviousHandler);
    // With the filter gone the signal goes straight to PreviousHandler: its count rises to 2 while
    // the filter's stays at 1.
    RunFault(Fault::Undefined, 0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_previousCalls, 2);
    sigaction(SIGILL, &before, nullptr);
}

TEST(CaptureContext, RecordsTheCallersStack) {
    CONTEXT context;
    plat::CaptureContext(&context);
    int local = 0;
    const auto here = reinterpret_cast<uintptr_t>(&local);
    EXPECT_EQ(context.ContextFlags & CONTEXT_FULL, CONTEXT_FULL);
    // Rsp was taken inside CaptureContext, a deeper frame, so it normally lies below `here`; the
    // check allows from 64 KiB below to 4 KiB above.
    EXPECT_LT(context.Rsp, here + 4096);
    EXPECT_GT(context.Rsp + 65536, here);
    EXPECT_NE(context.Rip, 0u);
}

}  // namespace

namespace {

// Uses a thread of its own because the alternate stack and its bookkeeping are kept per thread.
TEST(SignalStack, ASmallerStackIsReplacedAndPutBack) {
    std::thread([] {
        // 64 KiB is below the 512 KiB minimum, so EnsureSignalStack replaces it and remembers it
        // for the release.
        static char small[64 * 1024];
        stack_t mine = {};
        mine.ss_sp = small;
        mine.ss_size = sizeof small;
        ASSERT_EQ(sigaltstack(&mine, nullptr), 0);
        EXPECT_TRUE(plat::EnsureSignalStack());
        stack_t now;
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_GE(now.ss_size, 512u * 1024);
        EXPECT_FALSE(plat::EnsureSignalStack()) << "a large enough stack is kept";
        plat::ReleaseSignalStack();
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_EQ(now.ss_sp, static_cast<void*>(small));
        EXPECT_EQ(now.ss_size, sizeof small);
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }).join();
}

}  // namespace

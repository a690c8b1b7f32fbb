// Unhandled exceptions over POSIX signals. A process-wide filter installed with
// SetUnhandledExceptionFilter is called for the faults SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// with an exception record and the thread's registers in the x86-64 CONTEXT layout (the record a
// minidump stores for a thread). Its answer decides what happens next: EXCEPTION_EXECUTE_HANDLER
// ends the process by the same signal, EXCEPTION_CONTINUE_SEARCH hands the signal to the action
// that was installed before the filter (or the default one), EXCEPTION_CONTINUE_EXECUTION resumes
// the thread with the context written back.
//
// The handler runs on the thread's alternate signal stack, so a stack overflow is reported too.
// Threads the platform starts get one at their start; the thread that installs a filter gets one
// if it has none. A thread started outside the platform without one has its faults handled on its
// own stack, which fails for a stack overflow (that fault then ends the process unreported).
//
// Faults are handled one at a time: a second thread that faults while the filter runs waits until
// it has returned; a fault inside the filter itself takes the default action at once.
#pragma once

#include "platform/win32/types.h"

// Exception codes the signal layer reports.
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
// What the C runtime reports for abort(); an uncaught C++ exception ends the same way.
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015;

constexpr DWORD EXCEPTION_NONCONTINUABLE = 1;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// Answers of an unhandled-exception filter.
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;  // a chained record; always null here
    PVOID ExceptionAddress;             // the instruction pointer of the fault
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
static_assert(sizeof(EXCEPTION_RECORD) == 152);
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;

// A 128-bit register.
struct alignas(16) M128A {
    ULONGLONG Low;
    LONGLONG High;
};
static_assert(sizeof(M128A) == 16);

// Which parts of a CONTEXT are valid.
constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

// The registers of an x86-64 thread. FltSave is the 512-byte FXSAVE image (x87, MXCSR, XMM0-15).
struct alignas(16) CONTEXT {
    DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
    DWORD ContextFlags;
    DWORD MxCsr;
    WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    DWORD EFlags;
    DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
    BYTE FltSave[512];
    M128A VectorRegister[26];
    DWORD64 VectorControl;
    DWORD64 DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232);
static_assert(offsetof(CONTEXT, Rax) == 0x78 && offsetof(CONTEXT, Rip) == 0xF8 &&
              offsetof(CONTEXT, FltSave) == 0x100);
typedef CONTEXT* PCONTEXT;

struct EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;

typedef LONG(WINAPI* LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exception);

extern "C" {
// Installs `filter` as the process's unhandled-exception filter and returns the one it replaced
// (null: none). The first filter installs the signal actions and keeps the actions found before;
// null removes them and puts those back. Not meant to race with itself: call it from one thread.
PLAT_API LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
}

namespace plat {

// Gives the calling thread an alternate signal stack of 512 KiB unless it has one at least that
// large (a smaller one is replaced and put back by ReleaseSignalStack). The stack is freed by
// ReleaseSignalStack on the same thread; true when one was made here.
PLAT_API bool EnsureSignalStack();
// Frees the stack EnsureSignalStack made on this thread, if any.
PLAT_API void ReleaseSignalStack();

// Fills *context from the calling thread's registers as they are now (for a dump written
// outside a crash).
PLAT_API void CaptureContext(CONTEXT* context);

}  // namespace plat

#include "platform/win32/exception.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = std::size(kSignals);

// The alternate stack is large enough for a dump writer that keeps its tables on the stack.
constexpr size_t kAltStackSize = 512 * 1024;
// How far below the lowest stack address a fault still counts as a stack overflow (the guard
// area of a thread stack, or the gap the kernel keeps below the main stack).
constexpr uintptr_t kGuardReach = 1024 * 1024;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
struct sigaction g_previous[kSignalCount];
bool g_installed = false;
// The thread now running the filter (0: none). Serialises the crash path.
std::atomic<pid_t> g_owner{0};

// Initial-exec TLS: reading it in a signal handler never allocates.
struct ThreadStack {
    void* altStack = nullptr;  // made by EnsureSignalStack
    stack_t replaced = {};     // the smaller stack it took the place of (ss_sp null: none)
    uintptr_t low = 0;         // the thread's stack bounds, when known
    uintptr_t high = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadStack t_stack;

void RecordStackBounds() {
    if (t_stack.low != 0) return;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        t_stack.low = reinterpret_cast<uintptr_t>(address);
        t_stack.high = t_stack.low + size;
    }
    pthread_attr_destroy(&attr);
}

int IndexOf(int sig) {
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return static_cast<int>(i);
    return -1;
}

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
    if (t_stack.low != 0)
        return address < t_stack.low + 4096 && address + kGuardReach >= t_stack.low;
    // Bounds unknown (a thread the platform did not start): a fault right around the stack
    // pointer is taken for one.
    return address + 65536 >= sp && address <= sp + 4096;
}

void FillRecord(int sig, const siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD* record) {
    std::memset(record, 0, sizeof *record);
    const greg_t* g = uc->uc_mcontext.gregs;
    record->ExceptionAddress = reinterpret_cast<PVOID>(g[REG_RIP]);
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const int code = info->si_code;
    switch (sig) {
        case SIGSEGV:
            if (IsStackOverflow(address, static_cast<uintptr_t>(g[REG_RSP]))) {
                record->ExceptionCode = EXCEPTION_STACK_OVERFLOW;
                record->NumberParameters = 2;
                record->ExceptionInformation[0] = 1;
                record->ExceptionInformation[1] = address;
            } else {
                // Bits of the page-fault error code: 2 = write, 16 = instruction fetch.
                const greg_t error = g[REG_ERR];
                ULONG_PTR kind = 0;
                if (error & 2) kind = 1;
                else if ((error & 16) && code == SEGV_ACCERR) kind = 8;
                record->ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
                record->NumberParameters = 2;
                record->ExceptionInformation[0] = kind;
                record->ExceptionInformation[1] = address;
            }
            break;
        case SIGBUS:
            record->ExceptionCode = code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
            if (record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
                record->NumberParameters = 2;
                record->ExceptionInformation[0] = (g[REG_ERR] & 2) ? 1 : 0;
                record->ExceptionInformation[1] = address;
            }
            break;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV: record->ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
                case FPE_INTOVF: record->ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
                case FPE_FLTDIV: record->ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
                case FPE_FLTOVF: record->ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
                case FPE_FLTUND: record->ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
                case FPE_FLTRES: record->ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
                case FPE_FLTSUB: record->ExceptionCode = EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
                default: record->ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
            }
            break;
        case SIGILL:
            record->ExceptionCode = (code == ILL_PRVOPC || code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                                : EXCEPTION_ILLEGAL_INSTRUCTION;
            break;
        default:  // SIGABRT
            record->ExceptionCode = STATUS_FATAL_APP_EXIT;
            record->ExceptionFlags = EXCEPTION_NONCONTINUABLE;
            break;
    }
}

void ContextFromUcontext(const ucontext_t* uc, CONTEXT* c) {
    std::memset(c, 0, sizeof *c);
    const greg_t* g = uc->uc_mcontext.gregs;
    c->ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    c->Rax = static_cast<DWORD64>(g[REG_RAX]);
    c->Rcx = static_cast<DWORD64>(g[REG_RCX]);
    c->Rdx = static_cast<DWORD64>(g[REG_RDX]);
    c->Rbx = static_cast<DWORD64>(g[REG_RBX]);
    c->Rsp = static_cast<DWORD64>(g[REG_RSP]);
    c->Rbp = static_cast<DWORD64>(g[REG_RBP]);
    c->Rsi = static_cast<DWORD64>(g[REG_RSI]);
    c->Rdi = static_cast<DWORD64>(g[REG_RDI]);
    c->R8 = static_cast<DWORD64>(g[REG_R8]);
    c->R9 = static_cast<DWORD64>(g[REG_R9]);
    c->R10 = static_cast<DWORD64>(g[REG_R10]);
    c->R11 = static_cast<DWORD64>(g[REG_R11]);
    c->R12 = static_cast<DWORD64>(g[REG_R12]);
    c->R13 = static_cast<DWORD64>(g[REG_R13]);
    c->R14 = static_cast<DWORD64>(g[REG_R14]);
    c->R15 = static_cast<DWORD64>(g[REG_R15]);
    c->Rip = static_cast<DWORD64>(g[REG_RIP]);
    c->EFlags = static_cast<DWORD>(g[REG_EFL]);
    const auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    c->SegCs = static_cast<WORD>(segments);
    c->SegGs = static_cast<WORD>(segments >> 16);
    c->SegFs = static_cast<WORD>(segments >> 32);
    c->SegSs = static_cast<WORD>(segments >> 48);
    if (uc->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof c->FltSave);
        std::memcpy(c->FltSave, uc->uc_mcontext.fpregs, sizeof c->FltSave);
        c->MxCsr = uc->uc_mcontext.fpregs->mxcsr;
    }
}

void ContextToUcontext(const CONTEXT* c, ucontext_t* uc) {
    greg_t* g = uc->uc_mcontext.gregs;
    g[REG_RAX] = static_cast<greg_t>(c->Rax);
    g[REG_RCX] = static_cast<greg_t>(c->Rcx);
    g[REG_RDX] = static_cast<greg_t>(c->Rdx);
    g[REG_RBX] = static_cast<greg_t>(c->Rbx);
    g[REG_RSP] = static_cast<greg_t>(c->Rsp);
    g[REG_RBP] = static_cast<greg_t>(c->Rbp);
    g[REG_RSI] = static_cast<greg_t>(c->Rsi);
    g[REG_RDI] = static_cast<greg_t>(c->Rdi);
    g[REG_R8] = static_cast<greg_t>(c->R8);
    g[REG_R9] = static_cast<greg_t>(c->R9);
    g[REG_R10] = static_cast<greg_t>(c->R10);
    g[REG_R11] = static_cast<greg_t>(c->R11);
    g[REG_R12] = static_cast<greg_t>(c->R12);
    g[REG_R13] = static_cast<greg_t>(c->R13);
    g[REG_R14] = static_cast<greg_t>(c->R14);
    g[REG_R15] = static_cast<greg_t>(c->R15);
    g[REG_RIP] = static_cast<greg_t>(c->Rip);
    g[REG_EFL] = static_cast<greg_t>(c->EFlags);
    if (uc->uc_mcontext.fpregs != nullptr) {
        std::memcpy(uc->uc_mcontext.fpregs, c->FltSave, sizeof c->FltSave);
        uc->uc_mcontext.fpregs->mxcsr = c->MxCsr;
    }
}

// Ends the process by `sig`: the default action, raised again. The signal is blocked while its
// handler runs, so it arrives as soon as the handler returns.
void DefaultAction(int sig) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
}

// Hands the signal to the action that was there before the filter.
void PreviousAction(int sig, siginfo_t* info, void* uc) {
    const int index = IndexOf(sig);
    const struct sigaction& previous = g_previous[index];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(sig, info, uc);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // Ignoring a fault would run it again forever: the default action.
    DefaultAction(sig);
}

void Handler(int sig, siginfo_t* info, void* raw) {
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(raw);
    const pid_t self = gettid();
    pid_t expected = 0;
    while (!g_owner.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault inside the filter: no second round.
            DefaultAction(sig);
            errno = savedErrno;
            return;
        }
        expected = 0;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }

    EXCEPTION_RECORD record;
    CONTEXT context;
    FillRecord(sig, info, uc, &record);
    ContextFromUcontext(uc, &context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    const LONG answer = filter != nullptr ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;

    if (answer == EXCEPTION_EXECUTE_HANDLER) {
        // The owner stays set: a thread waiting behind this one never runs before the end.
        DefaultAction(sig);
    } else if (answer == EXCEPTION_CONTINUE_EXECUTION) {
        ContextToUcontext(&context, uc);
        g_owner.store(0);
    } else {
        g_owner.store(0);
        PreviousAction(sig, info, raw);
    }
    errno = savedErrno;
}

}  // namespace

extern "C" LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    if (filter != nullptr && !g_installed) {
        plat::EnsureSignalStack();
        g_filter.store(filter);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = Handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
        g_installed = true;
        return nullptr;
    }
    if (filter == nullptr && g_installed) {
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed = false;
    }
    return g_filter.exchange(filter);
}

namespace plat {

bool EnsureSignalStack() {
    RecordStackBounds();
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) return false;
    // A stack of our size is kept; a smaller one (a sanitizer's runtime gives threads 32 KiB)
    // cannot hold the crash path and is replaced until the thread ends.
    const bool active = !(current.ss_flags & SS_DISABLE);
    if (active && current.ss_size >= kAltStackSize) return false;
    if (current.ss_flags & SS_ONSTACK) return false;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    stack_t stack;
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackSize);
        return false;
    }
    t_stack.altStack = memory;
    t_stack.replaced = active ? current : stack_t{};
    return true;
}

void ReleaseSignalStack() {
    if (t_stack.altStack == nullptr) return;
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_flags = SS_DISABLE;
    if (t_stack.replaced.ss_sp != nullptr) {
        stack = t_stack.replaced;
        stack.ss_flags = 0;
    }
    sigaltstack(&stack, nullptr);
    munmap(t_stack.altStack, kAltStackSize);
    t_stack.altStack = nullptr;
    t_stack.replaced = stack_t{};
}

void CaptureContext(CONTEXT* context) {
    ucontext_t uc;
    getcontext(&uc);
    ContextFromUcontext(&uc, context);
}

}  // namespace plat

// The crash tests' child: makes the utility, points the crash handler's dump at argv[2] ("-": no
// dump), enables it and faults the way argv[1] says. Before faulting it prints, on standard
// output, the facts the test compares with the dump: "base=<load base> tid=<thread id>" and, for
// a call into unmapped memory, "target=<address>". Exit status 2 means a wrong argument, 3 that
// the handler could not be enabled, 4 that the fault did not end the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "framework/core/utility.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"
#include "platform/win32/wstr.h"

namespace {

void Report(const char* key, uintptr_t value) {
    std::printf("%s=%llu\n", key, static_cast<unsigned long long>(value));
    std::fflush(stdout);
}

void ReportThread() { Report("tid", static_cast<uintptr_t>(gettid())); }

// The faults are raised in assembly, so the compiler's view of the program stays defined.
void ReadZero() { asm volatile("movl (%0), %%eax" : : "r"(uintptr_t{0}) : "eax", "memory"); }
void WriteLow() { asm volatile("movl $1, (%0)" : : "r"(uintptr_t{0x10}) : "memory"); }
void DivideByZero() { asm volatile("xorl %%edx, %%edx\n\tmovl $7, %%eax\n\tdivl %0" : : "r"(0) : "eax", "edx"); }
void Undefined() { asm volatile("ud2"); }

void CallUnmapped() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::exit(2);
    munmap(page, 4096);
    Report("target", reinterpret_cast<uintptr_t>(page));
    reinterpret_cast<void (*)()>(page)();
}

void ReadPastTruncatedFile(const std::string& dir) {
    const std::string path = dir + "/truncated";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 8192) != 0) std::exit(2);
    auto* bytes = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    if (bytes == MAP_FAILED || ftruncate(fd, 100) != 0) std::exit(2);
    (void)bytes[4096];
}

[[noreturn]] void Throw() { throw std::runtime_error("nobody catches this"); }

// The C library's abort. SpiderMonkey, which the framework links, exports an abort of its own
// that writes to address 0 instead, and it comes first in the symbol search order.
void CAbort() {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* abortIn = libc != nullptr ? dlsym(libc, "abort") : nullptr;
    if (abortIn == nullptr) std::exit(2);
    reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(abortIn))();
}

// Recursion the compiler cannot prove endless: the depth lives in volatile memory.
volatile int g_depth = 1;
__attribute__((noinline)) int Recurse(volatile char* previous) {
    volatile char frame[512];
    frame[0] = previous != nullptr ? previous[0] : 0;
    g_depth = g_depth + 1;
    if (g_depth > 0) return Recurse(frame) + frame[1];
    return frame[0];
}

DWORD WINAPI OverflowThread(LPVOID) {
    ReportThread();
    return static_cast<DWORD>(Recurse(nullptr));
}

std::atomic<int> g_ready{0};
DWORD WINAPI RacingThread(LPVOID) {
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
    ReadZero();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    const std::string dump = argv[2];
    ICoUtility* utility = nullptr;
    if (FAILED(velmora::CCoUtility::Create(&utility))) return 3;
    ICoSEH* seh = utility->GetSEH();
    const std::u16string path = plat::FromUtf8(dump);
    if (FAILED(seh->SetDumpFile(dump == "-" ? nullptr : path.c_str())) || FAILED(seh->Enable(true))) return 3;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&main), &info) == 0) return 2;
    Report("base", reinterpret_cast<uintptr_t>(info.dli_fbase));
    if (mode != "overflow" && mode != "race") ReportThread();

    if (mode == "read0") ReadZero();
    else if (mode == "write10") WriteLow();
    else if (mode == "call") CallUnmapped();
    else if (mode == "div0") DivideByZero();
    else if (mode == "ud2") Undefined();
    else if (mode == "bus") ReadPastTruncatedFile(dump == "-" ? "/tmp" : dump.substr(0, dump.rfind('/')));
    else if (mode == "abort") CAbort();
    else if (mode == "throw") Throw();
    else if (mode == "overflow" || mode == "race") {
        const int threads = mode == "race" ? 2 : 1;
        HANDLE handles[2] = {};
        for (int i = 0; i < threads; ++i)
            handles[i] = CreateThread(nullptr, 0, mode == "race" ? RacingThread : OverflowThread, nullptr, 0, nullptr);
        for (int i = 0; i < threads; ++i) WaitForSingleObject(handles[i], INFINITE);
    } else {
        return 2;
    }
    return 4;
}
